/*
 * Turns a request into one string: the sections of each message in conversation order, then one
 * tail section, joined and closed with the cue. The tail is built here or by the tool-protocol
 * renderer, which calls back into render_response_format_guidance, so both kinds of tail word the
 * format alike. JSON members are read through helpers that give null or nothing when a member is
 * missing, so an incomplete response format gets default wording.
 */
#include "src/prompt/chat_prompt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/json/dynamic.hpp"
#include "core/text/text.hpp"
#include "src/prompt/assistant_cue.hpp"
#include "src/prompt/tool_protocol_tail.hpp"

namespace zarn::prompt {
namespace {

constexpr std::string_view kSectionSeparator = "\n\n";

constexpr std::string_view kAnswerStyle =
    "Reply directly with the final user-visible answer only. Do not include reasoning, analysis, scratch work, or "
    "<think> blocks.";

// The caller passes trimmed content, so a tool result of white space alone counts as empty too.
// The returned view points into `content` or a literal and owns nothing.
std::string_view tool_result_content(const models::ChatMessage& message, std::string_view content) {
  if (message.role == models::ChatRole::Tool && (content.empty() || content == "(no output)")) {
    return "Tool completed successfully with no output.";
  }
  return content;
}

bool uses_tool_protocol(const models::ChatExecutionRequest& request) {
  if (request.tools.empty()) return false;
  // `mode` is null both without a choice and for a named function; either way the protocol is
  // used. Only an explicit None turns it off while tools are offered.
  const auto* mode = request.tool_choice ? std::get_if<models::ChatToolChoiceMode>(&request.tool_choice->value) : nullptr;
  return mode == nullptr || *mode != models::ChatToolChoiceMode::None;
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string_view> text_member(const nlohmann::json& object, const char* name) {
  const nlohmann::json* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view points into the JSON string, so it holds only while that value lives unchanged.
  return std::string_view(value->get_ref<const std::string&>());
}

// Without a "json_schema" member the line still comes out whole: name 'response', schema {} and
// strict=false.
std::string json_schema_guidance(const nlohmann::json& response_format) {
  static const nlohmann::json kNoSchema = nlohmann::json::object();
  const nlohmann::json* schema_format = member(response_format, "json_schema");
  const nlohmann::json& format = schema_format ? *schema_format : kNoSchema;
  const std::optional<std::string_view> given_name = text_member(format, "name");
  // A blank name counts as missing; a usable one is inserted untrimmed.
  const std::string_view name = given_name && !text::trim(*given_name).empty() ? *given_name : "response";
  const nlohmann::json* schema = member(format, "schema");
  const nlohmann::json* strict = member(format, "strict");
  return fmt::format(
      "response_format: Output exactly one valid JSON object named '{}' that conforms to this JSON Schema: {}. Do not "
      "wrap it in markdown fences or explanatory text. strict={}.",
      name, schema ? json::to_compact_json(*schema) : "{}", strict && strict->is_boolean() && strict->get<bool>());
}

}  // namespace

std::vector<std::string> render_chat_message_prompt_sections(const models::ChatMessage& message) {
  std::vector<std::string> sections;
  const std::string_view content = tool_result_content(message, text::trim(message.content));
  const std::string_view role = wire_name(message.role);
  std::string& first = sections.emplace_back();
  // The 3 covers "[", "]" and the line feed. `first` must not be used after the push_back calls
  // below, which can reallocate the vector.
  first.reserve(role.size() + content.size() + 3);
  first.append("[").append(role).append("]\n").append(content);
  if (message.tool_calls) {
    for (const models::ChatToolCall& call : *message.tool_calls) {
      sections.push_back(
          fmt::format("[tool_call:{}]\n{}({})", call.id, call.function.name, call.function.arguments));
    }
  }
  if (message.tool_call_id) sections.push_back("[tool_result_for]\n" + *message.tool_call_id);
  return sections;
}

std::optional<std::string> render_response_format_guidance(const models::ChatExecutionRequest& request) {
  if (!request.response_format) return std::nullopt;
  const nlohmann::json& format = request.response_format->get();
  const std::optional<std::string_view> type = text_member(format, "type");
  // A missing or non-string type equals neither literal and ends at the general sentence below.
  if (type == "json_object") {
    return "response_format: Output exactly one valid JSON object. Do not wrap it in markdown fences or explanatory text.";
  }
  if (type == "json_schema") return json_schema_guidance(format);
  return "response_format: Follow the requested structured output format exactly. Do not wrap the answer in markdown "
         "fences or explanatory text.";
}

std::string render_chat_prompt_tail_section(const models::ChatExecutionRequest& request) {
  if (uses_tool_protocol(request)) return render_tool_protocol_tail(request);
  std::string section = "[response_style]\n";
  section += kAnswerStyle;
  if (const std::optional<std::string> guidance = render_response_format_guidance(request)) {
    section += '\n';
    section += *guidance;
  }
  return section;
}

std::string join_prompt_sections(const std::vector<std::string>& sections) {
  // The cue adds at most 14 bytes, "\n\n[assistant]\n", so appending it to the joined text fits
  // the reserved buffer without another allocation.
  constexpr std::size_t kCueRoom = 16;
  std::size_t size = kCueRoom;
  for (const std::string& section : sections) size += section.size() + kSectionSeparator.size();
  std::string text;
  text.reserve(size);
  for (const std::string& section : sections) {
    // Tests the text so far, not the position, so empty sections at the front bring no separator.
    if (!text.empty()) text += kSectionSeparator;
    text += section;
  }
  return text;
}

std::string render_chat_prompt(const models::ChatExecutionRequest& request) {
  std::vector<std::string> sections;
  for (const models::ChatMessage& message : request.messages) {
    std::vector<std::string> message_sections = render_chat_message_prompt_sections(message);
    std::move(message_sections.begin(), message_sections.end(), std::back_inserter(sections));
  }
  sections.push_back(render_chat_prompt_tail_section(request));
  std::string prompt = join_prompt_sections(sections);
  append_assistant_prompt_cue_to(prompt);
  return prompt;
}

}  // namespace zarn::prompt
