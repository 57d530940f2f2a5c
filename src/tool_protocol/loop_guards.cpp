/*
 * Judges the state of a tool-using chat from its messages alone. Results are matched to calls by
 * call id, and one text-and-JSON check decides whether a result succeeded wherever that matters.
 * Paths are parsed out of a call's argument text on demand and compared as trimmed strings. The
 * state after the last file change feeds both the finish check and the completion check, and the
 * latter can clear a bare final answer. The repeat index does its scanning in the constructor, and
 * lookups then read only what that pass stored.
 */
#include "src/tool_protocol/loop_guards.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/text/text.hpp"
#include "src/tool_protocol/json_text.hpp"

namespace zarn::tool_protocol {
namespace {

using JsonValue = nlohmann::json;
using models::ChatRole;

// "bash" is absent, so a shell command that writes files neither starts a new repeat window nor
// resets verification. A name added here also needs its path key in path_member, or its calls
// yield no target.
constexpr std::array<std::string_view, 4> kMutatingTools{"edit", "write", "write_file", "apply_patch"};
constexpr std::array<std::string_view, 8> kDiscoveryOnlyTools{"read",     "glob",      "grep",       "search",
                                                              "git_diff", "read_file", "list_files", "git_status"};
constexpr std::array<std::string_view, 5> kRetryableBeyondDiscovery{"edit", "bash", "write", "write_file", "apply_patch"};

// Compared with lines already trimmed and lowercased, so an entry with a capital or a leading
// space could not match. "error[" catches compiler lines such as "error[E0308]: mismatched types".
constexpr std::array<std::string_view, 13> kFailureLinePrefixes{
    "traceback",    "error:",        "error[",       "failed:",           "failed to ",
    "exception:",   "fatal:",        "command failed", "not found",       "no such file or directory",
    "permission denied", "test result: failed", "failures:"};
// Found anywhere in a trimmed line. The leading space in " panicked at " demands text before it,
// as in "thread 'main' panicked at src/main.rs".
constexpr std::array<std::string_view, 5> kFailureLineFragments{" exited with code ", " returned non-zero exit status ",
                                                                ": command not found", ": no such file or directory",
                                                                " panicked at "};

constexpr std::string_view kDirectoryListing = "<type>directory</type>";

// A tool message without an id cannot be tied to a call. Callers dereference tool_call_id only
// after this check.
bool is_tool_result(const models::ChatMessage& message) noexcept {
  return message.role == ChatRole::Tool && message.tool_call_id.has_value();
}

// An absent list and an empty one both count as no calls. Callers dereference tool_calls only once
// this holds.
bool carries_calls(const models::ChatMessage& message) noexcept {
  return message.tool_calls.has_value() && !message.tool_calls->empty();
}

bool is_assistant_with_calls(const models::ChatMessage& message) noexcept {
  return message.role == ChatRole::Assistant && carries_calls(message);
}

bool is_read(std::string_view name) noexcept { return name == "read" || name == "read_file"; }

// Position of the last tool result of every call id.
std::unordered_map<std::string_view, std::size_t> last_results_by_call_id(Messages messages) {
  // The keys view the id strings inside the messages, so the map must not outlive them.
  std::unordered_map<std::string_view, std::size_t> results;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Assignment overwrites, so with results for one id at positions 3 and 7 the map keeps 7.
    if (is_tool_result(messages[i])) results[*messages[i].tool_call_id] = i;
  }
  return results;
}

// The arguments as a JSON object, or nothing.
std::optional<JsonValue> argument_object(const models::ChatToolCall& call) {
  // Arguments that are cut off or malformed make read_json return an error, which ends here as "no
  // arguments".
  auto read = read_json(call.function.arguments);
  if (!read.ok() || !read.value().is_object()) return std::nullopt;
  return std::move(read).value();
}

std::optional<std::string> path_member(const JsonValue& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  std::string_view key;
  if (name == "read" || name == "edit" || name == "write") {
    key = "filePath";
  } else if (name == "read_file" || name == "write_file" || name == "apply_patch") {
    key = "path";
  } else {
    return std::nullopt;
  }
  const auto it = arguments.find(key);
  // The type check has to come before get_ref, which throws when the value is not a string.
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  // " src/a.rs " becomes "src/a.rs". A blank string gives an empty path, which is still a value
  // and not nothing.
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// The return value says whether a verdict was found; `verdict` itself is true for success and
// stays untouched when none was. The first match wins, so {"ok":true,"details":{"exit_code":1}} is
// a success. A non-boolean "ok" is passed over.
bool json_reports_failure(const JsonValue& value, bool& verdict) {
  if (!value.is_object()) return false;
  for (const char* key : {"ok", "success"}) {
    if (const auto it = value.find(key); it != value.end() && it->is_boolean()) {
      verdict = it->get<bool>();
      return true;
    }
  }
  const auto details = value.find("details");
  if (details == value.end() || !details->is_object()) return false;
  // Checked before the exit code, so a timed-out command fails even when it also carries
  // "exit_code" 0. Comparing with true is false for other JSON types and does not throw.
  if (const auto timed_out = details->find("timed_out"); timed_out != details->end() && *timed_out == true) {
    verdict = false;
    return true;
  }
  const auto code = details->find("exit_code");
  if (code == details->end()) return false;
  // is_number_integer also holds for unsigned numbers. One above 9223372036854775807 does not fit
  // the signed type and gives no verdict, nor does a float such as 0.0.
  if (code->is_number_integer() &&
      (!code->is_number_unsigned() || code->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())) {
    verdict = code->get<std::int64_t>() == 0;
    return true;
  }
  return false;
}

bool line_reports_failure(std::string_view line) {
  for (const std::string_view prefix : kFailureLinePrefixes) {
    if (line.starts_with(prefix)) return true;
  }
  for (const std::string_view fragment : kFailureLineFragments) {
    if (line.find(fragment) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool tool_call_mutates_workspace(std::string_view name) noexcept { return text::is_one_of(name, kMutatingTools); }

bool tool_call_is_discovery_only(std::string_view name) noexcept { return text::is_one_of(name, kDiscoveryOnlyTools); }

bool repeated_tool_call_can_retry_after_success(std::string_view name) noexcept {
  return tool_call_is_discovery_only(name) || text::is_one_of(name, kRetryableBeyondDiscovery);
}

bool tool_result_indicates_success(std::string_view content) {
  const std::string_view trimmed = text::trim(content);
  if (trimmed.empty() || trimmed == "(no output)") return true;
  // Only an object can carry a verdict; other JSON values fall through to the text rules.
  if (trimmed.starts_with('{')) {
    if (const auto value = read_json(trimmed); value.ok()) {
      bool verdict = true;
      // A verdict in the object ends the matter: {"ok":true,"output":"error: x"} succeeds without
      // its text being scanned. An object with no verdict, or text that merely starts with a
      // brace, goes on to the text rules.
      if (json_reports_failure(value.value(), verdict)) return verdict;
    }
  }
  const std::string lowered = text::ascii_lowercase(trimmed);
  if (lowered.find("<error>") != std::string::npos) return false;
  for (const std::string_view raw_line : text::split_lines(lowered)) {
    const std::string_view line = text::trim(raw_line);
    if (!line.empty() && line_reports_failure(line)) return false;
  }
  return true;
}

std::optional<std::string> tool_call_path(const models::ChatToolCall& call) {
  const std::string_view name = call.function.name;
  // Testing the name first spares parsing the arguments of tools that have no path key, "bash"
  // among them.
  if (!tool_call_mutates_workspace(name) && !is_read(name)) return std::nullopt;
  const auto arguments = argument_object(call);
  if (!arguments) return std::nullopt;
  return path_member(*arguments, name);
}

std::optional<std::string> tool_call_path(std::string_view name, const JsonValue& arguments) {
  return path_member(arguments, name);
}

// Walks backwards through messages and through the calls within each. A changing call without a
// readable path is skipped, so an edit of a.rs followed by an edit lacking "filePath" still yields
// a.rs.
std::optional<std::string> last_mutation_target(Messages messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (!is_assistant_with_calls(*message)) continue;
    for (auto call = message->tool_calls->rbegin(); call != message->tool_calls->rend(); ++call) {
      if (!tool_call_mutates_workspace(call->function.name)) continue;
      if (auto path = tool_call_path(*call)) return path;
    }
  }
  return std::nullopt;
}

std::optional<std::string> last_successful_read_target(Messages messages) {
  // Every path ends with the empty suffix, so this filters nothing.
  return last_successful_read_target(messages, {});
}

std::optional<std::string> last_successful_read_target(Messages messages, std::string_view suffix) {
  const auto results = last_results_by_call_id(messages);
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (!is_assistant_with_calls(*message)) continue;
    for (auto call = message->tool_calls->rbegin(); call != message->tool_calls->rend(); ++call) {
      if (!is_read(call->function.name)) continue;
      const auto result = results.find(call->id);
      // A read still waiting for its result is passed over in favour of an older one.
      if (result == results.end()) continue;
      const std::string& content = messages[result->second].content;
      if (content.find(kDirectoryListing) != std::string::npos || !tool_result_indicates_success(content)) continue;
      // The arguments are parsed last, after the cheaper checks on name and result. A path with
      // another ending lets the search go on to earlier reads.
      if (auto path = tool_call_path(*call); path && path->ends_with(suffix)) return path;
    }
  }
  return std::nullopt;
}

bool has_successful_tool_result(Messages messages) {
  return std::any_of(messages.begin(), messages.end(), [](const models::ChatMessage& message) {
    return is_tool_result(message) && tool_result_indicates_success(message.content);
  });
}

// Finds the target backwards, then replays the conversation forwards. Changes to other files
// before that are ignored. Since the target comes from a call in these messages, tracking ends up
// true whenever there is a target.
MutationVerificationState verification_state_after_last_mutation(Messages messages) {
  const auto target = last_mutation_target(messages);
  if (!target) return {};
  bool tracking = false;
  bool verified = false;
  std::unordered_set<std::string_view> pending;
  for (const auto& message : messages) {
    if (is_assistant_with_calls(message)) {
      const auto& calls = *message.tool_calls;
      const bool changes_target = std::any_of(calls.begin(), calls.end(), [&](const models::ChatToolCall& call) {
        return tool_call_mutates_workspace(call.function.name) && tool_call_path(call) == target;
      });
      // Each change to the target voids earlier checks. Edit, successful bash, edit again ends
      // unverified, and a late result of that first bash no longer counts because its id left
      // `pending`.
      if (changes_target) {
        pending.clear();
        verified = false;
        tracking = true;
      }
      if (!tracking) continue;
      // Runs after the reset, so a bash call in the same message as the edit can verify it.
      for (const auto& call : calls) {
        const bool verifies = call.function.name == "bash" || (is_read(call.function.name) && tool_call_path(call) == target);
        if (verifies) pending.insert(call.id);
      }
    } else if (tracking && is_tool_result(message) && pending.contains(*message.tool_call_id) &&
               tool_result_indicates_success(message.content)) {
      verified = true;
    }
  }
  return {tracking, verified};
}

bool should_finish_after_successful_verification(Messages messages, std::span<const models::ChatToolCall> calls) {
  // all_of is true for an empty range, so without this line no calls at all would count as only
  // looking around.
  if (calls.empty()) return false;
  if (!std::all_of(calls.begin(), calls.end(),
                   [](const models::ChatToolCall& call) { return tool_call_is_discovery_only(call.function.name); })) {
    return false;
  }
  return verification_state_after_last_mutation(messages) == MutationVerificationState{true, true};
}

bool has_completion_eligible_successful_tool_result(Messages messages) {
  if (verification_state_after_last_mutation(messages) == MutationVerificationState{true, true}) return true;
  // The call behind an id: the one in the latest message that carries it.
  std::unordered_map<std::string_view, const models::ChatToolCall*> calls;
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (!carries_calls(*message)) continue;
    // Walking from the end, try_emplace keeps the first call stored for an id, so a reused id
    // refers to its latest message.
    for (const auto& call : *message->tool_calls) calls.try_emplace(call.id, &call);
  }
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (!is_tool_result(*message)) continue;
    const auto call = calls.find(*message->tool_call_id);
    if (call == calls.end() || !tool_result_indicates_success(message->content)) continue;
    // The newest successful result with a known call decides alone: a successful bash followed by
    // a successful grep gives false. Failed results are stepped over.
    return !tool_call_is_discovery_only(call->second->function.name);
  }
  return false;
}

bool placeholder_final_answer_requires_more_work(std::string_view content, const models::ChatExecutionRequest& request) {
  if (!request_has_mutation_tools(request.tools) || !has_successful_tool_result(request.messages)) return false;
  if (has_completion_eligible_successful_tool_result(request.messages)) return false;
  std::string_view answer = text::trim(content);
  // Compared before punctuation is stripped, because the notice ends with a full stop.
  if (answer.empty() || answer == kCompletionNotice) return true;
  // The search starts at 3 to step past the opening fence itself.
  if (answer.starts_with("```") && answer.find("```", 3) == std::string_view::npos) return true;
  while (!answer.empty() && (answer.back() == '.' || answer.back() == '!' || answer.back() == '?')) answer.remove_suffix(1);
  // Trimmed again because "Done ." leaves "Done " once the full stop is gone.
  answer = text::trim(answer);
  // Only an answer made up of punctuation, such as "...", gets here empty; unlike a blank answer
  // it is let through.
  if (answer.empty()) return false;
  const std::string lowered = text::ascii_lowercase(answer);
  for (const std::string_view claim :
       {"done", "all done", "complete", "finished", "completed", "task complete", "task completed"}) {
    // The whole answer must be the claim: "Done!" matches, "Done, tests pass" does not.
    if (lowered == claim) return true;
  }
  return false;
}

std::optional<RepeatedToolCallResult> repeated_recent_tool_call_result(Messages messages,
                                                                       std::span<const models::ChatToolCall> calls) {
  if (calls.size() != 1) return std::nullopt;
  return RecentToolCallIndex(messages).find(calls.front());
}

RecentToolCallIndex::RecentToolCallIndex(Messages messages) {
  // The window begins with the latest message that changes a file; that message itself counts
  // only for calls that change files too.
  std::optional<std::size_t> change;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& message = messages[i];
    if (!is_assistant_with_calls(message)) continue;
    const auto& own = *message.tool_calls;
    if (std::any_of(own.begin(), own.end(),
                    [](const models::ChatToolCall& c) { return tool_call_mutates_workspace(c.function.name); })) {
      change = i;
      break;
    }
  }
  // Without a change the window is the whole conversation, and `change` stays empty, so no entry
  // is marked as belonging to a change message.
  const std::size_t start = change.value_or(0);

  struct Result {
    std::size_t position;
    bool succeeded;
  };
  std::unordered_map<std::string_view, Result> results;
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (!is_tool_result(messages[i])) continue;
    results[*messages[i].tool_call_id] = Result{i, tool_result_indicates_success(messages[i].content)};
    // Set for every result in the window, even one whose call is not found there, so such a result
    // can keep is_latest false for all entries.
    latest_result_ = i;
  }
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (!is_assistant_with_calls(messages[i])) continue;
    for (const auto& call : *messages[i].tool_calls) {
      const auto result = results.find(call.id);
      // A call with no result yet leaves no entry, so it cannot count as a repeat.
      if (result == results.end()) continue;
      entries_.push_back(Entry{ComparableToolCall(call), result->second.position, result->second.succeeded, i == change});
      names_.insert(call.function.name);
      // Stores an index rather than a pointer, since entries_ may move its elements as it grows.
      by_repeat_hash_.emplace(entries_.back().call.repeat_hash(), entries_.size() - 1);
    }
  }
}

std::optional<RepeatedToolCallResult> RecentToolCallIndex::find(const models::ChatToolCall& call) const {
  // Without a result in the window there are no entries, and an unseen tool name rules out a match
  // before the call is made comparable.
  if (!latest_result_ || !names_.contains(call.function.name)) return std::nullopt;
  const ComparableToolCall wanted(call);
  const bool changes_files = tool_call_mutates_workspace(call.function.name);
  RepeatedToolCallResult found;
  std::optional<std::size_t> last;  // the latest identical entry
  const auto [begin, end] = by_repeat_hash_.equal_range(wanted.repeat_hash());
  for (auto it = begin; it != end; ++it) {
    const Entry& entry = entries_[it->second];
    // Equal hashes do not prove equal calls, so repeats confirms each candidate.
    if ((entry.in_change_message && !changes_files) || !wanted.repeats(entry.call)) continue;
    if (entry.succeeded && found.count < std::numeric_limits<std::uint64_t>::max()) ++found.count;
    // Does not rely on the order within a hash bucket: the larger index is the later call. If
    // entry 0 succeeded and identical entry 2 failed, count is 1 and last_succeeded is false.
    if (!last || it->second > *last) last = it->second;
  }
  if (!last) return std::nullopt;
  found.last_succeeded = entries_[*last].succeeded;
  found.is_latest = entries_[*last].result_position == *latest_result_;
  return found;
}

}  // namespace zarn::tool_protocol
