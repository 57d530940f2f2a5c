#pragma once
// The tool-failure artifact: one local JSON file that keeps the last failed tool-enabled chat
// job's failure with the model's raw output, cleaned and bounded, so the operator can see what
// the model actually wrote. The next such failure replaces it; a completed job removes it.
//
// Path: the `tool_failure_artifact` option ("~" expanded), else "last-tool-failure.json" beside
// the `status_file` option's file; without either option there is no artifact. The raw output
// may hold a user's code or secrets, so the file is owner-only (0600) and written atomically.

#include <filesystem>
#include <optional>

#include "core/models/job_claim.hpp"
#include "core/models/job_failure.hpp"
#include "src/config/cli.hpp"

namespace zarn::tool_protocol {

// The artifact's path by the rule above; none when neither option is set.
std::optional<std::filesystem::path> tool_failure_artifact_path(const config::Cli& cli);

// Writes the artifact for a failure of a chat job that offers tools with a tool choice other
// than none, when the failure carries raw output and a path is configured, and returns that
// path; none when no artifact is due. Members in order: generated_at, request_id, model,
// failure_class (its wire name), message (cleaned, trimmed, cut to max(max_failure_error_bytes,
// 1) bytes), raw_output (cleaned, cut to min(max(max_completion_output_bytes, 1), 16384) bytes);
// pretty-printed without a final line feed. Throws the write's error; an old file stays intact.
std::optional<std::filesystem::path> persist_tool_failure_artifact(const config::Cli& cli, const models::NodeJob& job,
                                                                   const models::JobExecutionFailure& failure);

// Removes the artifact; done when there is no path or no file. Throws "failed to clear tool
// failure artifact {path}" over the cause otherwise.
void clear_tool_failure_artifact(const config::Cli& cli);

}  // namespace zarn::tool_protocol
