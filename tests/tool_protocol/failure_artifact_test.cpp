/*
 * Checks the JSON file that records the latest tool failure: where it goes, when it is due, how
 * its texts are cut, and how it is replaced and removed. Each test gets a new temporary directory,
 * a Cli and a job that qualifies for an artifact, then changes just the settings it is about.
 * Persisting returns the path written, or nullopt when nothing was due, and clearing works out the
 * path from the same Cli.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "src/tool_protocol/failure_artifact.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::tool_protocol {
namespace {

using models::NodeJobFailureClass;
using nlohmann::json;

// Offers one tool. Without a choice the job still counts as using tools; a choice of None takes
// that away.
models::ChatExecutionRequest chat_with_tools(std::optional<models::ChatToolChoice> choice) {
  models::ChatExecutionRequest chat;
  chat.tools.push_back({.function = {.name = "read"}});
  chat.tool_choice = std::move(choice);
  return chat;
}

// The id is fixed so that the artifact's text can be compared; execution may be absent, which is
// one of the cases where no artifact is due.
models::NodeJob job_of(std::optional<models::InferenceExecutionRequest> execution) {
  return {.request_id = *Uuid::parse("7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"), .model = "qwen", .execution = std::move(execution)};
}

// The message has outer white space and an escape sequence to show that both are cleaned away,
// giving "loop detected". The raw output is needed too, since a failure without it leaves no
// artifact.
const models::JobExecutionFailure kProtocolFailure =
    models::JobExecutionFailure(NodeJobFailureClass::RepeatedToolCallLoop, "  loop \x1b[1mdetected\n")
        .with_raw_output("{\"tool_calls\":[]}");

struct FailureArtifactTest : ::testing::Test {
  test_support::TempDir dir;
  config::Cli cli;
  models::NodeJob job = job_of(models::InferenceExecutionRequest{chat_with_tools(std::nullopt)});
  FailureArtifactTest() {
    // Large enough that texts stay whole unless a test lowers the limits.
    cli.max_failure_error_bytes = 16384;
    cli.max_completion_output_bytes = 262144;
  }
};

TEST_F(FailureArtifactTest, WrittenBesideTheStatusFileOwnerOnlyWithItsMembersInOrder) {
  // No artifact path is set, so it is derived from the directory of the status file, which does
  // not exist yet and has to be created.
  cli.status_file = (dir / "state" / "status.json").string();
  const auto path = persist_tool_failure_artifact(cli, job, kProtocolFailure);
  ASSERT_EQ(path, dir / "state" / "last-tool-failure.json");
  // Model output can hold private text, so neither group nor others may read the file.
  EXPECT_EQ(test_support::file_mode(*path), 0600u);
  const std::string text = test_support::read_file(*path);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"generated_at\": \""));
  const json artifact = json::parse(text);
  EXPECT_EQ(artifact["request_id"], "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d");
  EXPECT_EQ(artifact["model"], "qwen");
  EXPECT_EQ(artifact["failure_class"], "repeated_tool_call_loop");
  EXPECT_EQ(artifact["message"], "loop detected");
  EXPECT_EQ(artifact["raw_output"], "{\"tool_calls\":[]}");
  std::size_t last = 0;
  // Searches the text itself because the parsed json object sorts its keys and would hide the
  // order in which they were written.
  for (const char* key : {"generated_at", "request_id", "model", "failure_class", "message", "raw_output"}) {
    const std::size_t at = text.find(std::string("\"") + key + "\":");
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

TEST_F(FailureArtifactTest, NothingIsDueWithoutToolsRawOutputOrAPath) {
  // A path is set so that it cannot be the reason for writing nothing; each case below lacks one
  // other requirement.
  cli.tool_failure_artifact = (dir / "artifact.json").string();
  const models::ChatToolChoice none{models::ChatToolChoiceMode::None};
  const struct {
    models::NodeJob job;
    models::JobExecutionFailure failure;
  } cases[] = {
      {job, models::JobExecutionFailure(NodeJobFailureClass::ParseError, "no raw output")},
      {job_of(std::nullopt), kProtocolFailure},
      {job_of(models::InferenceExecutionRequest{models::ChatExecutionRequest{}}), kProtocolFailure},
      {job_of(models::InferenceExecutionRequest{chat_with_tools(none)}), kProtocolFailure},
      {job_of(models::InferenceExecutionRequest{models::EmbeddingsExecutionRequest{}}), kProtocolFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(persist_tool_failure_artifact(cli, c.job, c.failure), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "artifact.json"));

  // With neither an artifact path nor a status file there is nowhere to write, and clearing has
  // nothing to do.
  cli.tool_failure_artifact.reset();
  EXPECT_EQ(persist_tool_failure_artifact(cli, job, kProtocolFailure), std::nullopt);
  EXPECT_NO_THROW(clear_tool_failure_artifact(cli));
}

TEST_F(FailureArtifactTest, TextsAreBoundedOnCharacterBoundaries) {
  cli.tool_failure_artifact = (dir / "artifact.json").string();
  // The raw output is held to the smaller of the two limits and the message to the failure limit:
  // limits 3 and 6 keep 3 bytes of raw output and "loop d". A limit of 0 acts as 1, so one byte of
  // each remains.
  const struct {
    std::size_t max_completion;
    std::size_t max_failure;
    std::size_t raw_kept;
    std::string message_kept;
  } cases[] = {{0, 0, 1, "l"}, {100000, 16384, 16384, "loop detected"}, {3, 6, 3, "loop d"}};
  // The leading space counts as the first byte kept, since raw output, unlike the message, is not
  // trimmed.
  const std::string raw = " " + std::string(20000, 'r') + " ";
  for (const auto& c : cases) {
    cli.max_completion_output_bytes = c.max_completion;
    cli.max_failure_error_bytes = c.max_failure;
    auto failure = kProtocolFailure;
    failure.raw_output = raw;
    const json artifact = json::parse(test_support::read_file(*persist_tool_failure_artifact(cli, job, failure)));
    EXPECT_EQ(artifact["raw_output"].get<std::string>(), raw.substr(0, c.raw_kept));
    EXPECT_EQ(artifact["message"], c.message_kept);
  }
  // The text is 5 bytes, and a cut at 4 would fall inside the last character, so the cut moves
  // back to 2 and leaves "ab".
  cli.max_completion_output_bytes = 4;
  auto failure = kProtocolFailure;
  failure.raw_output = "ab\xE2\x82\xAC";  // a three-byte character that would straddle the limit
  const json artifact = json::parse(test_support::read_file(*persist_tool_failure_artifact(cli, job, failure)));
  EXPECT_EQ(artifact["raw_output"], "ab");
}

TEST_F(FailureArtifactTest, ReplacedByTheNextFailureAndRemovedOnce) {
  // Points the home directory at the temporary one, so the "~" in the path expands to a place the
  // test owns.
  const test_support::ScopedEnv home("HOME", dir.path().string());
  cli.tool_failure_artifact = "~/nested/artifact.json";
  const auto path = persist_tool_failure_artifact(cli, job, kProtocolFailure);
  ASSERT_EQ(path, dir / "nested" / "artifact.json");
  auto second = kProtocolFailure;
  second.failure_class = NodeJobFailureClass::ParseError;
  persist_tool_failure_artifact(cli, job, second);
  EXPECT_EQ(json::parse(test_support::read_file(*path))["failure_class"], "parse_error");
  clear_tool_failure_artifact(cli);
  EXPECT_FALSE(std::filesystem::exists(*path));
  // The file is already gone, and clearing again must not count that as an error.
  EXPECT_NO_THROW(clear_tool_failure_artifact(cli));
}

TEST_F(FailureArtifactTest, AFailedRemovalNamesThePath) {
  cli.tool_failure_artifact = (dir / "busy").string();
  test_support::write_file(dir / "busy" / "inside", "x");  // a non-empty directory cannot be removed
  // rfind with position 0 tests for a prefix. What follows the colon is left unchecked.
  EXPECT_EQ(test_support::error_text([&] { clear_tool_failure_artifact(cli); }).rfind(
                "failed to clear tool failure artifact " + (dir / "busy").string() + ": ", 0),
            0u);
}

}  // namespace
}  // namespace zarn::tool_protocol
