#pragma once
// Agent-loop guards: what the conversation of a tool-enabled chat says about the loop it is one
// step of. A loop stalls when the model repeats a call it already made, stops after reading
// without making the required change, changes a file and never checks it, or claims completion
// before any change; the output parser and the call fitting consult these judgements.
//
// Every function is pure and linear in the size of the conversation (lookups by call id go
// through hash maps): the parser runs on every streamed progress update of a job.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/models/chat.hpp"
#include "src/prompt/tool_hints.hpp"
#include "src/tool_protocol/call_identity.hpp"

namespace zarn::tool_protocol {

using Messages = std::span<const models::ChatMessage>;
using Tools = std::span<const models::ChatToolDefinition>;

// The final answer that ends a job whose requested work the conversation already holds.
inline constexpr std::string_view kCompletionNotice = "Completed the requested action.";

// "edit", "write", "write_file", "apply_patch".
bool tool_call_mutates_workspace(std::string_view name) noexcept;
// "read", "glob", "grep", "search", "git_diff", "read_file", "list_files", "git_status".
bool tool_call_is_discovery_only(std::string_view name) noexcept;
// The discovery-only names, "edit", "bash", "write", "write_file" and "apply_patch".
bool repeated_tool_call_can_retry_after_success(std::string_view name) noexcept;
// Some offered tool has a mutating name; shared with the chat prompt's tool hints.
using prompt::request_has_mutation_tools;

// Whether a tool result reports success: empty and "(no output)" do; a JSON object says so by a
// boolean "ok" or "success", or by "details" with "timed_out" true (failure) or an integer
// "exit_code"; otherwise the text fails when it holds "<error>" or a line starts with an error
// prefix or holds an error fragment (ASCII case ignored).
bool tool_result_indicates_success(std::string_view content);

// The trimmed "filePath" argument of "read", "edit" and "write", the "path" of "read_file",
// "write_file" and "apply_patch"; nothing for other tools or arguments that do not carry it.
std::optional<std::string> tool_call_path(const models::ChatToolCall& call);
// The same for a call's name and its arguments already read.
std::optional<std::string> tool_call_path(std::string_view name, const nlohmann::json& arguments);

// The path of the latest file-changing call that names one.
std::optional<std::string> last_mutation_target(Messages messages);

// The path of the latest "read" or "read_file" whose result succeeded and is no directory listing.
std::optional<std::string> last_successful_read_target(Messages messages);
// The same among the reads whose path ends with `suffix`.
std::optional<std::string> last_successful_read_target(Messages messages, std::string_view suffix);

// Some tool result (role tool with a call id) reports success.
bool has_successful_tool_result(Messages messages);

struct MutationVerificationState {
  bool mutated = false;   // the conversation changed a file with a known path
  bool verified = false;  // and a successful "bash", or "read" of that path, came after it
  bool operator==(const MutationVerificationState&) const = default;
};

MutationVerificationState verification_state_after_last_mutation(Messages messages);

// Calls that only look around after a verified change: the work is done.
bool should_finish_after_successful_verification(Messages messages, std::span<const models::ChatToolCall> calls);

// The change is verified, or the latest successful result whose call is known came from a tool
// that is not discovery-only.
bool has_completion_eligible_successful_tool_result(Messages messages);

// A bare claim of completion (or nothing, or an unclosed fence) while the change that the
// offered mutation tools point to has not been made.
bool placeholder_final_answer_requires_more_work(std::string_view content, const models::ChatExecutionRequest& request);

struct RepeatedToolCallResult {
  std::uint64_t count = 0;     // earlier identical calls whose result succeeded (saturating)
  bool last_succeeded = false;  // the result of the latest earlier identical call
  bool is_latest = false;       // that result is the window's latest tool result
  bool operator==(const RepeatedToolCallResult&) const = default;
};

// For exactly one call: its earlier identical calls with results since the last file change
// (the window includes that change's message when the call itself changes files). Two "bash"
// calls are identical when their "command" and "workdir" agree after trimming.
std::optional<RepeatedToolCallResult> repeated_recent_tool_call_result(Messages messages,
                                                                       std::span<const models::ChatToolCall> calls);

// repeated_recent_tool_call_result for many calls against one conversation: built in one pass,
// each lookup is one hash probe. Views the messages, which must outlive it.
class RecentToolCallIndex {
 public:
  explicit RecentToolCallIndex(Messages messages);

  std::optional<RepeatedToolCallResult> find(const models::ChatToolCall& call) const;

 private:
  struct Entry {
    ComparableToolCall call;
    std::size_t result_position;
    bool succeeded;
    bool in_change_message;  // the last file change's own message: seen only by file-changing calls
  };
  std::vector<Entry> entries_;  // in conversation order
  std::unordered_set<std::string_view> names_;  // identical calls share a name: others need no reading
  std::unordered_multimap<std::size_t, std::size_t> by_repeat_hash_;
  std::optional<std::size_t> latest_result_;
};

}  // namespace zarn::tool_protocol
