/*
 * Turns a call that model text announces with a marker such as "<tool_call:ID>" into at most one
 * ChatToolCall. Three extractors read the text after the last marker, and each gives one of three
 * results: a candidate, an empty optional that hands over to the next extractor, or an error that
 * ends the search. When the whole text gives nothing, the same extractors run again on the inside
 * of a generic wrapper. Only then are the offered tools and the tool choice checked and a missing
 * id drawn. Intermediate views point into the caller's text, and candidates own their strings.
 */
#include "src/tool_protocol/tagged_forms.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "src/tool_protocol/function_style.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/text_search.hpp"
#include "src/tool_protocol/tool_call_values.hpp"
#include "src/tool_protocol/xml_arguments.hpp"

namespace zarn::tool_protocol {
namespace {

using nlohmann::json;

// The colon is part of each word, so a plain "<tool_call>" wrapper is no marker. Neither word
// occurs inside the other, which is why each needs its own search.
constexpr std::array<std::string_view, 2> kMarkerWords{"tool_call:", "tool_calls:"};

// `word` views one of the constants above, colon included. `word_end` is the index just past it,
// where the header begins, and `opener` decides which characters may close the header.
struct Marker {
  std::string_view word;
  std::size_t word_end = 0;
  char opener = '<';
};

// The marker that starts last in the text, each word searched on its own.
std::optional<Marker> find_tagged_marker(std::string_view text, bool angle_only) {
  std::optional<Marker> best;
  std::size_t best_start = 0;
  for (const std::string_view word : kMarkerWords) {
    std::size_t at = rfind_text(text, word);
    while (at != npos) {
      const char before = at > 0 ? text[at - 1] : '\0';
      if (before == '<' || (!angle_only && before == '[')) break;
      // An occurrence without a bracket before it is ordinary prose, so the search steps back. The
      // cut keeps just enough text for a start at `at - 1` or earlier: with "tool_call:" found at
      // 2, the next search sees 11 bytes and can match at 0 or 1 only. At 0 nothing can precede
      // the word, so the search ends.
      at = at == 0 ? npos : rfind_text(text.substr(0, at - 1 + word.size()), word);
    }
    if (at != npos && (!best || at > best_start)) {
      // A match at 0 never gets here, because the loop accepts only a bracket before the word; `at
      // - 1` is therefore a valid index.
      best = Marker{word, at + word.size(), text[at - 1]};
      best_start = at;
    }
  }
  return best;
}

// The marker with its header and what follows the header's closer.
struct MarkerParts {
  std::string_view header;  // trimmed
  std::string_view rest;    // after the closer, leading white space removed
};

std::optional<MarkerParts> split_marker(std::string_view text) {
  const auto marker = find_tagged_marker(text, false);
  if (!marker) return std::nullopt;
  // An angle marker may also be closed by "]", whichever comes first, while a square one needs
  // "]". For "<tool_call:7>bash({})" the header is "7" and the rest is "bash({})". Without a
  // closer there is no header and the marker is ignored.
  const std::size_t closer = text.find_first_of(marker->opener == '<' ? ">]" : "]", marker->word_end);
  if (closer == std::string_view::npos) return std::nullopt;
  return MarkerParts{text::trim(text.substr(marker->word_end, closer - marker->word_end)),
                     text::trim_start(text.substr(closer + 1))};
}

// An empty header becomes no id rather than an empty one, so that the synthesizer draws a fresh id
// for the call.
std::optional<std::string> id_of(std::string_view header) {
  if (header.empty()) return std::nullopt;
  return std::string(header);
}

ToolCallCandidate candidate(std::string_view name, std::optional<std::string> id, std::string arguments) {
  return ToolCallCandidate{std::string(name), std::move(id), std::move(arguments)};
}

// A tag that names an element: non-empty, not a closing tag, without white space.
bool is_element_tag(std::string_view tag) noexcept {
  // Refusing white space also refuses tags with attributes, since the whole text between the
  // brackets is compared with tool names.
  return !tag.empty() && !tag.starts_with('/') && !contains_unicode_whitespace(tag);
}

// Shapes 1 and 2 of the XML extractor: an element named after an offered tool. Nothing hands
// over to the next shape.
CandidateOutcome element_shapes(std::string_view r, std::string_view header,
                                std::span<const models::ChatToolDefinition> tools) {
  if (!r.starts_with('<')) return std::optional<ToolCallCandidate>();
  const std::size_t tag_end = r.find('>');
  if (tag_end == std::string_view::npos) return std::optional<ToolCallCandidate>();
  const std::string_view tag = text::trim(r.substr(1, tag_end - 1));
  if (!is_element_tag(tag)) return std::optional<ToolCallCandidate>();
  const auto* tool = find_offered_tool(tools, tag);
  if (tool == nullptr) return std::optional<ToolCallCandidate>();
  const std::string_view after = r.substr(tag_end + 1);

  // The body as the tool's arguments: nothing when it is JSON that does not fit the tool, an
  // error when it is argument elements that do not.
  const auto from_body = [&](std::string_view body, std::string_view missing) -> CandidateOutcome {
    // JSON is tried first, and only text that does not parse is read as argument elements. A
    // parsed value that is no object, or does not fit the tool, stays empty so that later shapes
    // may still try.
    const auto read = read_json(body);
    if (read.ok()) {
      if (!read.value().is_object()) return std::optional<ToolCallCandidate>();
      const auto normalized = normalize_tool_arguments(tool->function, read.value());
      if (!normalized) return std::optional<ToolCallCandidate>();
      return candidate(tool->function.name, id_of(header), compact_json(*normalized));
    }
    const auto built = build_specific_xml_tool_arguments(*tool, parse_xml_argument_fields(body));
    if (!built) return ProtocolError(std::string(missing));
    return candidate(tool->function.name, id_of(header), *built);
  };

  // Shape 1 ends at the element's own closing tag. An empty body or an empty result falls through
  // to shape 2, but an error is returned at once.
  if (const std::size_t end = find_text(after, closing_tag(tag)); end != npos) {
    if (const std::string_view body = text::trim(after.substr(0, end)); !body.empty()) {
      auto found = from_body(body, "direct xml tool call was missing required arguments");
      if (!found.ok() || found.value()) return found;
    }
  }
  // Shape 2 covers an element whose own closing tag is absent or gave no call: the body then runs
  // up to the closing tag of the surrounding wrapper.
  if (const auto end = find_tagged_wrapper_close_start(after)) {
    if (const std::string_view body = text::trim(after.substr(0, *end)); !body.empty()) {
      return from_body(body, "tagged xml tool call was missing required arguments");
    }
  }
  return std::optional<ToolCallCandidate>();
}

// Shape 3: the header names the tool, and a name element names the one argument whose value
// follows it.
std::optional<ToolCallCandidate> header_named_argument_shape(std::string_view r, std::string_view header,
                                                             std::span<const models::ChatToolDefinition> tools) {
  std::string_view tool_name = header;
  // The prefix is dropped only for the tool lookup. A header "call_bash" finds the tool "bash",
  // yet the whole "call_bash" remains the call's id.
  if (tool_name.size() > 4 && tool_name.starts_with("call_")) tool_name.remove_prefix(5);
  const auto* tool = find_offered_tool(tools, tool_name);
  if (tool == nullptr) return std::nullopt;
  const auto names = schema_argument_names(tool->function);
  const auto declares = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  for (const std::string_view wrapper : {std::string_view("tool_name"), std::string_view("name")}) {
    const std::string open = opening_tag(wrapper);
    if (!r.starts_with(open)) continue;
    const std::string close = closing_tag(wrapper);
    const std::size_t end = find_text(r, close, open.size());
    if (end == npos) continue;
    std::string_view argument = text::trim(r.substr(open.size(), end - open.size()));
    while (argument.ends_with('>')) argument.remove_suffix(1);
    argument = text::trim(argument);
    const std::string_view value = text::trim(r.substr(end + close.size()));
    // Each condition keeps this shape from claiming text meant for another: the argument must be
    // declared by the tool's schema, and a value beginning with "<" is more markup, not a plain
    // value. With the header "call_bash", "<name>command</name>ls" gives the argument "command"
    // with the value "ls".
    if (argument.empty() || value.empty() || value.starts_with('<') || !declares(argument)) continue;
    json arguments = json::object();
    arguments[std::string(argument)] = coerce_xml_tool_argument_value(*tool, argument, value);
    // This shape carries one argument only, so a shell tool that declares a description gets the
    // default one unless the description was that argument.
    if (tool->function.name == "bash" && declares("description") && !arguments.contains("description")) {
      arguments["description"] = kDefaultShellDescription;
    }
    return candidate(tool->function.name, id_of(header), compact_json(arguments));
  }
  return std::nullopt;
}

// Shape 5: the header is exactly the tool's name and the rest is its arguments.
CandidateOutcome header_named_body_shape(std::string_view r, std::string_view header,
                                         std::span<const models::ChatToolDefinition> tools) {
  const auto* tool = find_offered_tool(tools, header);
  if (tool == nullptr) return std::optional<ToolCallCandidate>();
  std::string_view body = r;
  // The suffix is 12 bytes long. It has to go before the JSON read, which would otherwise meet the
  // tag after the object.
  if (body.ends_with("</tool_call>")) body = text::trim(body.substr(0, body.size() - 12));
  if (body.empty()) return std::optional<ToolCallCandidate>();
  const auto read = read_json(body);
  if (read.ok()) {
    if (!read.value().is_object()) return std::optional<ToolCallCandidate>();
    // The header served as the tool's name here, so it is not reused as an id; the synthesizer
    // draws one. The object is passed on without being normalized against the tool's schema,
    // unlike in the element shapes.
    return candidate(tool->function.name, std::nullopt, compact_json(read.value()));
  }
  const auto fields = parse_xml_argument_fields(body);
  // No argument elements means plain text, which is no call. Elements that are present but do not
  // fit the tool are an error instead.
  if (fields.empty()) return std::optional<ToolCallCandidate>();
  const auto built = build_specific_xml_tool_arguments(*tool, fields);
  if (!built) return ProtocolError("tagged xml tool call did not match the requested tool");
  return candidate(tool->function.name, std::nullopt, *built);
}

// The three extractors in their order; the first candidate or error decides.
CandidateOutcome first_tagged_candidate(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  // The list needs one common element type. The lambda drops the unused tools parameter, and the
  // unary plus turns it into a function pointer like the other two.
  for (const auto& extract : {+[](std::string_view t, std::span<const models::ChatToolDefinition>) {
                                return extract_tagged_tool_call_candidate(t);
                              },
                              &extract_tagged_xml_tool_call_candidate, &extract_wrapped_tagged_tool_call_candidate}) {
    auto found = extract(text, tools);
    if (!found.ok() || found.value()) return found;
  }
  return std::optional<ToolCallCandidate>();
}

}  // namespace

std::optional<std::string_view> wrapper_inner_text(std::string_view text, std::string_view wrapper) {
  const std::string open = opening_tag(wrapper);
  // Searching backwards picks the last wrapper, and then the last closing tag after it. A missing
  // closing tag is accepted, so an answer cut off early still yields its inner text.
  const std::size_t start = rfind_text(text, open);
  if (start == npos) return std::nullopt;
  const std::string_view after = text.substr(start + open.size());
  const std::size_t end = rfind_text(after, closing_tag(wrapper));
  return text::trim(end == npos ? after : after.substr(0, end));
}

Outcome<std::optional<models::ChatToolCall>> synthesize_tagged_tool_call_from_text(
    std::string_view text, const models::ChatExecutionRequest& request, const CallIdSource& ids) {
  auto found = first_tagged_candidate(text, request.tools);
  if (!found.ok()) return found.error();
  if (!found.value()) {
    auto inner = wrapper_inner_text(text, "tool_calls");
    // An absent or empty "tool_calls" wrapper leads to the singular one. Only one inner text is
    // tried, so a non-empty "tool_calls" body without a call does not.
    if (!inner || inner->empty()) inner = wrapper_inner_text(text, "tool_call");
    if (!inner || inner->empty()) return std::optional<models::ChatToolCall>();
    found = first_tagged_candidate(*inner, request.tools);
    if (!found.ok()) return found.error();
  }
  // The function notation extractor never sees the tool list, so its name is checked here. Errors
  // have already been returned above, even when the tool choice is "none".
  if (!found.value() || find_offered_tool(request.tools, found.value()->name) == nullptr ||
      tool_choice_is_none(request)) {
    return std::optional<models::ChatToolCall>();
  }
  ToolCallCandidate& call = *found.value();
  // The id source is asked only for an accepted call without an id, so rejected candidates use up
  // none.
  std::string id = call.id ? std::move(*call.id) : ids.next();
  return std::optional<models::ChatToolCall>(make_tool_call(std::move(id), std::move(call.name), std::move(call.arguments)));
}

CandidateOutcome extract_tagged_tool_call_candidate(std::string_view text) {
  const auto parts = split_marker(text);
  // Text starting with "<" is left to the XML extractor; otherwise a parenthesis inside an
  // element's body could be taken for the start of a call.
  if (!parts || parts->rest.starts_with('<')) return std::optional<ToolCallCandidate>();
  const std::string_view rest = parts->rest;
  const std::size_t open = rest.find('(');
  if (open == std::string_view::npos) return std::optional<ToolCallCandidate>();
  std::string_view name = text::trim(rest.substr(0, open));
  while (name.starts_with('[') || name.starts_with('<')) name.remove_prefix(1);
  while (name.ends_with(']') || name.ends_with('>')) name.remove_suffix(1);
  name = text::trim(name);
  if (name.empty()) return std::optional<ToolCallCandidate>();

  const std::string_view after = text::trim(rest.substr(open + 1));
  std::string arguments;
  // A quote inside a JSON string is escaped, so this pattern of comma, bare quote and word does
  // not match within a well-formed string value.
  std::size_t next_marker = rfind_text(after, ",\"tool_call:");
  if (next_marker == npos) next_marker = rfind_text(after, ",\"tool_calls:");
  if (next_marker != npos) {
    // Several calls run together: this one ends where the next marker's member begins.
    arguments = std::string(text::trim_end(after.substr(0, next_marker)));
    // The cut can remove the object's closing brace along with the next member:
    // {"command":"ls","tool_call:2 is cut to {"command":"ls" and completed to {"command":"ls"}.
    if (!arguments.ends_with('}')) arguments += '}';
  } else {
    const auto close = balanced_close(rest, open, '(', ')');
    if (!close) return std::optional<ToolCallCandidate>();
    arguments = std::string(trim_trailing_json_closer_noise(text::trim(rest.substr(open + 1, *close - open - 1))));
  }
  const auto read = read_json(arguments);
  // Once a name and a parenthesis are found, bad arguments are an error and not an empty result,
  // so no other form gets to reinterpret the text.
  if (!read.ok()) {
    return ProtocolError(fmt::format("tool call '{}' arguments were not valid JSON", name), read.error().message());
  }
  if (!read.value().is_object()) return ProtocolError(fmt::format("tool call '{}' arguments must be a JSON object", name));
  return candidate(name, id_of(parts->header), compact_json(read.value()));
}

CandidateOutcome extract_tagged_xml_tool_call_candidate(std::string_view text,
                                                        std::span<const models::ChatToolDefinition> tools) {
  const auto parts = split_marker(text);
  if (!parts) return std::optional<ToolCallCandidate>();
  const std::string_view r = text::trim(parts->rest);
  // The order matters: the specific shapes go first, and the header-named body goes last because
  // it takes the whole rest as arguments.
  auto element = element_shapes(r, parts->header, tools);
  if (!element.ok() || element.value()) return element;
  if (auto named = header_named_argument_shape(r, parts->header, tools)) return named;
  if (auto invocation = extract_function_style_tool_call_candidate(parts->rest, tools)) {
    return candidate(invocation->name, id_of(parts->header), std::move(invocation->arguments));
  }
  return header_named_body_shape(r, parts->header, tools);
}

CandidateOutcome extract_wrapped_tagged_tool_call_candidate(std::string_view text,
                                                            std::span<const models::ChatToolDefinition> tools) {
  // Only angle markers qualify, because the closing marker rebuilt below begins with "</". The
  // stored word already holds the colon, so "<tool_call:7>" must be closed by "</tool_call:7>".
  const auto marker = find_tagged_marker(text, true);
  if (!marker) return std::optional<ToolCallCandidate>();
  const std::size_t tag_end = text.find('>', marker->word_end);
  if (tag_end == std::string_view::npos) return std::optional<ToolCallCandidate>();
  const std::string_view header = text::trim(text.substr(marker->word_end, tag_end - marker->word_end));
  const std::string closer = fmt::format("</{}{}>", marker->word, header);
  const std::string_view after = text.substr(tag_end + 1);
  const std::size_t end = rfind_text(after, closer);
  if (end == npos) return std::optional<ToolCallCandidate>();
  const std::string_view body = text::trim(after.substr(0, end));
  if (body.empty()) return std::optional<ToolCallCandidate>();
  // The header is just an id in this form and nothing names the tool, so the tool is chosen by
  // matching the argument fields against the offered ones.
  auto matched = match_wrapped_xml_tool_arguments(parse_xml_argument_fields(body), tools);
  if (!matched) return std::optional<ToolCallCandidate>();
  return candidate(matched->name, id_of(header), std::move(matched->arguments));
}

std::string_view trim_trailing_json_closer_noise(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  const std::size_t open = trimmed.find('{');
  if (open == std::string_view::npos) return trimmed;
  const auto close = balanced_close(trimmed, open, '{', '}');
  if (!close) return trimmed;
  std::string_view after = trimmed.substr(*close + 1);
  while (!after.empty()) {
    after = text::trim_start(after);
    if (after.empty() || std::string_view(">]})").find(after.front()) == std::string_view::npos) break;
    after.remove_prefix(1);
  }
  // The remainder is empty only if all of it was closers and white space. {"a":1}}) becomes
  // {"a":1}, while {"a":1}) x stays whole. Text before the first brace is kept in both cases.
  return after.empty() ? trimmed.substr(0, *close + 1) : trimmed;
}

std::optional<std::size_t> find_tagged_wrapper_close_start(std::string_view text) {
  // The patterns leave out the final ">", so closing markers with a header, such as
  // "</tool_call:7>", are found too.
  const std::size_t one = text.find("</tool_call");
  const std::size_t many = text.find("</tool_calls");
  // npos is the largest value of its type, so the minimum is npos only when neither search found
  // anything.
  const std::size_t first = std::min(one, many);
  if (first == std::string_view::npos) return std::nullopt;
  return first;
}

}  // namespace zarn::tool_protocol
