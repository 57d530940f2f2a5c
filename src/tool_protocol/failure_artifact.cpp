/*
 * Reports a failed tool-enabled chat job to disk as JSON and takes that report away again.
 * Persisting and clearing both get their location from the same path function, so a clear finds
 * the earlier report only while the options that choose the path stay the same. The file is the
 * only state kept between calls.
 */
#include "src/tool_protocol/failure_artifact.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include "core/error/error.hpp"
#include "core/json/writer.hpp"
#include "core/text/text.hpp"
#include "core/types/utc_time.hpp"
#include "src/paths/atomic_write.hpp"
#include "src/paths/paths.hpp"

namespace zarn::tool_protocol {
namespace {

constexpr std::string_view kArtifactFileName = "last-tool-failure.json";
constexpr std::size_t kRawOutputLimit = 16384;

// A job without an execution, or with one that is not a chat, counts as offering no tools.
bool chat_offers_tools(const models::NodeJob& job) {
  if (!job.execution) return false;
  const auto* chat = std::get_if<models::ChatExecutionRequest>(&job.execution->value);
  if (chat == nullptr || chat->tools.empty()) return false;
  // The pointer is null both when no choice was given and when the choice holds something other
  // than a mode; either way the tools count as offered.
  const auto* mode = chat->tool_choice ? std::get_if<models::ChatToolChoiceMode>(&chat->tool_choice->value) : nullptr;
  return mode == nullptr || *mode != models::ChatToolChoiceMode::None;
}

std::string artifact_text(const config::Cli& cli, const models::NodeJob& job, const models::JobExecutionFailure& failure) {
  // Control sequences go before any cutting, so the byte limits are spent on kept text and a cut
  // cannot leave half a sequence behind.
  const std::string message = text::strip_terminal_control_sequences(failure.message);
  const std::string raw = text::strip_terminal_control_sequences(failure.raw_output.value_or(""));
  json::Writer writer(json::Style::Pretty);
  writer.begin_object();
  writer.key("generated_at");
  writer.string(UtcTime::now().to_string());
  writer.key("request_id");
  writer.string(job.request_id.to_string());
  writer.key("model");
  writer.string(job.model);
  writer.key("failure_class");
  writer.string(wire_name(failure.failure_class));
  writer.key("message");
  writer.string(text::truncate_text_bytes(text::trim(message), std::max<std::size_t>(cli.max_failure_error_bytes, 1)));
  writer.key("raw_output");
  // A configured limit of 0 becomes 1, 4000 stays 4000 and 100000 drops to 16384. Unlike the
  // message, this text keeps its outer whitespace.
  writer.string(text::truncate_text_bytes(
      raw, std::min(std::max<std::size_t>(cli.max_completion_output_bytes, 1), kRawOutputLimit)));
  writer.end_object();
  return std::move(writer).take();
}

}  // namespace

std::optional<std::filesystem::path> tool_failure_artifact_path(const config::Cli& cli) {
  if (cli.tool_failure_artifact) return paths::expand_path(*cli.tool_failure_artifact);
  if (cli.status_file) return cli.status_path().parent_path() / kArtifactFileName;
  return std::nullopt;
}

std::optional<std::filesystem::path> persist_tool_failure_artifact(const config::Cli& cli, const models::NodeJob& job,
                                                                   const models::JobExecutionFailure& failure) {
  // Raw output that is present but empty still passes; only an absent one stops here.
  if (!failure.raw_output || !chat_offers_tools(job)) return std::nullopt;
  auto path = tool_failure_artifact_path(cli);
  if (!path) return std::nullopt;
  // A throw here skips the return, so a returned path means the write succeeded.
  paths::write_atomic_with_permissions(*path, artifact_text(cli, job, failure), paths::Permissions::OwnerOnly);
  return path;
}

void clear_tool_failure_artifact(const config::Cli& cli) {
  const auto path = tool_failure_artifact_path(cli);
  if (!path) return;
  std::error_code error;
  // With the error_code overload, a missing file gives false with no error set, which counts as
  // cleared just like a real removal.
  if (std::filesystem::remove(*path, error) || !error || error == std::errc::no_such_file_or_directory) return;
  throw Error::wrap(std::make_exception_ptr(Error(error.message())),
                    "failed to clear tool failure artifact " + path->string());
}

}  // namespace zarn::tool_protocol
