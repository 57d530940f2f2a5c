#include "src/tool_protocol/request_fit.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/text/text.hpp"
#include "src/tool_protocol/call_identity.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/loop_guards.hpp"

namespace zarn::tool_protocol {
namespace {

using JsonValue = nlohmann::json;

struct TargetArguments {
  std::string_view tool;
  std::array<std::string_view, 2> keys;  // an empty second key: one argument
};

// The arguments that say what a call works on.
constexpr std::array<TargetArguments, 9> kTargetArguments{{
    {"edit", {"filePath", {}}},
    {"read", {"filePath", {}}},
    {"write", {"filePath", {}}},
    {"glob", {"pattern", {}}},
    {"grep", {"pattern", "path"}},
    {"bash", {"command", {}}},
    {"read_file", {"path", {}}},
    {"write_file", {"path", {}}},
    {"apply_patch", {"path", {}}},
}};

const TargetArguments* target_arguments_of(std::string_view tool) {
  for (const auto& entry : kTargetArguments) {
    if (entry.tool == tool) return &entry;
  }
  return nullptr;
}

std::optional<JsonValue> arguments_object(const models::ChatToolCall& call) {
  auto read = read_json(call.function.arguments);
  if (!read.ok() || !read.value().is_object()) return std::nullopt;
  return std::move(read).value();
}

// A "write" or "write_file" of Rust source into a manifest, pointed at the Rust file the model
// last read, else at the manifest's entry point when that exists.
void redirect_manifest_write(models::ChatToolCall& call, Messages messages, const PathExists& exists) {
  std::string_view path_key;
  if (call.function.name == "write") {
    path_key = "filePath";
  } else if (call.function.name == "write_file") {
    path_key = "path";
  } else {
    return;
  }
  // Only a manifest path is redirected; a path cannot end in "Cargo.toml" without the text
  // saying so, unless a \u escape spells it, so whole-file writes elsewhere are not read again.
  const std::string_view text = call.function.arguments;
  if (text.find("Cargo.toml") == std::string_view::npos && text.find("\\u") == std::string_view::npos) return;
  auto arguments = arguments_object(call);
  if (!arguments) return;
  // The path as written: one with white space around it names another file than the manifest,
  // so it is left for the write check to refuse rather than sent somewhere the model never named.
  const auto written = arguments->find(path_key);
  if (written == arguments->end() || !written->is_string()) return;
  const std::string_view path = written->get_ref<const std::string&>();
  const auto content = arguments->find("content");
  if (!path.ends_with("Cargo.toml") || text::trim(path) != path || content == arguments->end() ||
      !content->is_string() || !looks_like_rust_source_content(content->get_ref<const std::string&>())) {
    return;
  }
  std::optional<std::string> replacement = last_successful_read_target(messages);
  if (!replacement || !replacement->ends_with(".rs")) replacement = likely_rust_entrypoint_for_manifest(path, exists);
  if (!replacement || *replacement == path) return;
  (*arguments)[std::string(path_key)] = *replacement;
  call.function.arguments = compact_json(*arguments);
}

// What the conversation's latest tool result answered, when that result succeeded.
struct FinishedWork {
  const models::ChatToolCall* call;
  JsonValue arguments;  // an object
};

std::optional<FinishedWork> latest_successful_work(Messages messages) {
  const models::ChatMessage* latest = nullptr;
  for (auto message = messages.rbegin(); message != messages.rend() && latest == nullptr; ++message) {
    if (message->role == models::ChatRole::Tool && message->tool_call_id) latest = &*message;
  }
  if (latest == nullptr || !tool_result_indicates_success(latest->content)) return std::nullopt;
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->role != models::ChatRole::Assistant || !message->tool_calls) continue;
    for (const auto& call : *message->tool_calls) {
      if (call.id != *latest->tool_call_id) continue;
      auto arguments = arguments_object(call);
      if (!arguments) return std::nullopt;
      return FinishedWork{&call, std::move(*arguments)};
    }
  }
  return std::nullopt;
}

// Positions of the calls that equal no earlier call, in order; one hash probe per call.
std::vector<std::size_t> distinct_calls(const std::vector<models::ChatToolCall>& calls) {
  std::vector<std::size_t> kept;
  if (calls.size() < 2) {
    if (!calls.empty()) kept.push_back(0);
    return kept;
  }
  std::vector<ComparableToolCall> seen;
  seen.reserve(calls.size());
  std::unordered_multimap<std::size_t, std::size_t> kept_by_hash;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ComparableToolCall& call = seen.emplace_back(calls[i]);
    const auto [begin, end] = kept_by_hash.equal_range(call.hash());
    const bool repeated = std::any_of(begin, end, [&](const auto& entry) { return seen[entry.second].same_call_as(call); });
    if (repeated) continue;
    kept_by_hash.emplace(call.hash(), i);
    kept.push_back(i);
  }
  return kept;
}

bool repeats_finished_work_again(std::string_view name) {
  return name == "bash" || repeated_tool_call_can_retry_after_success(name);
}

// Whether a call does something new when only one call may run at a time.
bool does_new_work(const models::ChatToolCall& call, const RecentToolCallIndex& recent,
                   const std::optional<FinishedWork>& finished) {
  const std::string_view name = call.function.name;
  if (const auto repeated = recent.find(call); repeated && repeated->last_succeeded && repeats_finished_work_again(name)) {
    return false;
  }
  if (!finished || finished->call->function.name != name) return true;
  const auto* target = target_arguments_of(name);
  const auto arguments = arguments_object(call);
  if (target == nullptr || !arguments) return true;
  for (const std::string_view key : target->keys) {
    if (!key.empty() && argument_string(*arguments, key) != argument_string(finished->arguments, key)) return true;
  }
  return !repeats_finished_work_again(name);
}

}  // namespace

std::optional<std::string_view> argument_string(const JsonValue& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return text::trim(it->get_ref<const std::string&>());
}

std::vector<models::ChatToolCall> normalize_tool_calls_for_request(const models::ChatExecutionRequest& request,
                                                                   std::vector<models::ChatToolCall> calls,
                                                                   const PathExists& exists) {
  for (auto& call : calls) redirect_manifest_write(call, request.messages, exists);

  const std::vector<std::size_t> kept = distinct_calls(calls);
  std::vector<std::size_t> chosen = kept;
  if (!request.parallel_tool_calls && kept.size() > 1) {
    const RecentToolCallIndex recent(request.messages);
    const auto finished = latest_successful_work(request.messages);
    chosen.clear();
    for (const std::size_t i : kept) {
      if (does_new_work(calls[i], recent, finished)) chosen.push_back(i);
    }
    if (chosen.empty()) chosen.push_back(kept.front());
  }
  std::vector<models::ChatToolCall> result;
  result.reserve(chosen.size());
  for (const std::size_t i : chosen) result.push_back(std::move(calls[i]));
  return result;
}

}  // namespace zarn::tool_protocol
