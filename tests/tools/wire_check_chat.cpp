/*
 * Runs the chat output parser on a request and raw model text from stdin, and prints either its
 * outcome or the prompt for repairing a rejected output. Both commands write one JSON line, errors
 * included, so a calling program can read stdout the same way in each case.
 */
#include <fmt/format.h>

#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <variant>

#include "src/tool_protocol/chat_output.hpp"
#include "src/tool_protocol/repair_prompt.hpp"
#include "tests/support/chat_output_check.hpp"
#include "tests/tools/wire_check.hpp"

namespace zarn::wire_check {
namespace {

void print_line(const nlohmann::ordered_json& line) {
  // Model text can hold broken UTF-8, on which a default dump throws; the replace handler
  // substitutes those bytes so the line still gets printed.
  fmt::print("{}\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

int print_error(std::string_view message, int status) {
  print_line(nlohmann::ordered_json{{"error", message}});
  return status;
}

}  // namespace

int parse_chat_output_command() {
  try {
    const auto input = test_support::read_chat_output_check_input(
        std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()));
    print_line(test_support::chat_output_outcome_json(
        tool_protocol::parse_chat_execution_output(input.output, input.request), false));
    return 0;
  } catch (const std::exception& e) {
    return print_error(e.what(), 2);
  }
}

int repair_prompt_command() {
  test_support::ChatOutputCheckInput input;
  try {
    input = test_support::read_chat_output_check_input(
        std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()));
  } catch (const std::exception& e) {
    return print_error(e.what(), 2);
  }
  const auto outcome = tool_protocol::parse_chat_execution_output(input.output, input.request);
  const auto* failure = std::get_if<models::JobExecutionFailure>(&outcome);
  // A repair prompt needs the parser's failure message, so accepted output ends with status 1,
  // distinct from the 2 for unreadable input.
  if (failure == nullptr) return print_error("the output is accepted: there is nothing to repair", 1);
  print_line(nlohmann::ordered_json{
      {"prompt", tool_protocol::render_tool_protocol_repair_prompt(input.prompt, input.request, failure->message,
                                                                   input.output)}});
  return 0;
}

}  // namespace zarn::wire_check
