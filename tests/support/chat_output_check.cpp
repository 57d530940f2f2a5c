/*
 * Translates between JSON and the chat output parser's types. The reader checks the members of the
 * input one by one and turns each failure into a runtime_error that says which part is wrong; the
 * writer flattens the outcome variant into an ordered object whose "kind" tells the cases apart.
 */
#include "tests/support/chat_output_check.hpp"

#include <stdexcept>
#include <variant>

#include "core/wire/codec.hpp"

namespace zarn::test_support {

ChatOutputCheckInput read_chat_output_check_input(std::string_view json_text) {
  // With exceptions off, malformed text gives a discarded value, so it ends in the same error as
  // JSON that is no object.
  const auto input = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (input.is_discarded() || !input.is_object()) throw std::runtime_error("input must be one JSON object");
  const auto request = input.find("request");
  const auto output = input.find("output");
  if (request == input.end()) throw std::runtime_error("missing member \"request\"");
  if (output == input.end() || !output->is_string()) throw std::runtime_error("\"output\" must be a string");
  ChatOutputCheckInput read;
  try {
    // The request goes back to text to be read by the wire codec; its errors get the prefix
    // "request: ".
    read.request = wire::from_json<models::ChatExecutionRequest>(request->dump());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("request: ") + e.what());
  }
  read.output = output->get<std::string>();
  if (const auto prompt = input.find("prompt"); prompt != input.end()) {
    if (!prompt->is_string()) throw std::runtime_error("\"prompt\" must be a string");
    read.prompt = prompt->get<std::string>();
  }
  return read;
}

nlohmann::ordered_json chat_output_outcome_json(const tool_protocol::ChatOutputOutcome& outcome, bool with_ids) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  if (const auto* failure = std::get_if<models::JobExecutionFailure>(&outcome)) {
    line["kind"] = "failure";
    line["failure_class"] = std::string(wire_name(failure->failure_class));
    line["message"] = failure->message;
    return line;
  }
  const auto& result = std::get<models::ChatExecutionResult>(outcome);
  // A list of calls that is present but empty counts as a final answer.
  const bool calls = result.tool_calls && !result.tool_calls->empty();
  line["kind"] = calls ? "tool_calls" : "final";
  line["content"] = result.content ? nlohmann::ordered_json(*result.content) : nlohmann::ordered_json(nullptr);
  if (!calls) return line;
  line["tool_calls"] = nlohmann::ordered_json::array();
  for (const auto& call : *result.tool_calls) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (with_ids) entry["id"] = call.id;
    entry["name"] = call.function.name;
    const auto arguments = nlohmann::ordered_json::parse(call.function.arguments, nullptr, false);
    // Arguments arrive as text: {"a":1} is written as an object, while text that does not parse,
    // such as {"a":, is kept as a JSON string.
    entry["arguments"] = arguments.is_discarded() ? nlohmann::ordered_json(call.function.arguments) : arguments;
    line["tool_calls"].push_back(std::move(entry));
  }
  return line;
}

}  // namespace zarn::test_support
