/*
 * Runs a whole Rust audit job through execute_rust_audit_route, with scripted models and a cargo
 * fixture in place of the real ones, and checks how the job ends. The fixture's constructor
 * prepares a valid job and request. A test then scripts a reply, changes the request or picks a
 * stop signal, and calls run, which wires the channels and the environment and waits for the
 * outcome. That outcome is one of completed, stopped or failed, and failures arrive as values in
 * it instead of as exceptions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/wire/codec.hpp"
#include "src/runtime/rust_audit_route.hpp"
#include "src/runtime/token_counting.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_audit_models.hpp"
#include "tests/support/tar_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

using execution::JobExecutionOutcome;
using execution::JobStopSignal;
using models::NodeJobFailureClass;

class RustAuditRouteTest : public ::testing::Test {
 protected:
  // The cargo fixture goes into dir_/bin, which run puts first on PATH so that it is found before
  // an installed cargo. The archive holds a manifest and one source file, enough for an audit that
  // passes.
  RustAuditRouteTest() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file(std::filesystem::path(ZARN_FIXTURES_DIR) / "rust_audit" / "cargo", dir_ / "bin" / "cargo");
    job_.request_id = Uuid::random_v4();
    job_.claim_id = Uuid::random_v4();
    job_.model = "coder";
    test_support::TarBuilder crate;
    crate.file("Cargo.toml", "[package]\nname = \"audited\"\nversion = \"0.1.0\"\n");
    crate.file("src/lib.rs", "pub fn one() -> u32 { 1 }\n");
    request_.repo_archive_base64 = crate.base64();
    request_.review.model_policy = models::RustAuditModelPolicy::SmallOnly;
  }

  // The stop channel starts out holding `signal`, so a Shutdown is already there when the route
  // begins. An empty work_root means dir_/work, and a test passes another path to make the sandbox
  // fail. The unused ends of both channels stay alive until the route has finished, since
  // run_async waits before this frame is left.
  JobExecutionOutcome run(JobStopSignal signal = JobStopSignal::Continue, std::string work_root = {}) {
    auto [stop_tx, stop_rx] = execution::JobStopChannel::channel(signal);
    auto [progress, progress_rx] = execution::progress_channel();
    RustAuditRoute route{.job = job_,
                         .source = source_,
                         .tokens_in = 7,
                         .request = request_,
                         .progress = progress,
                         .stop = stop_rx,
                         .transfer = std::nullopt,
                         .models = &models_,
                         .env = config::Environment::fixed({
                             {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                             {"ZARN_RUST_AUDIT_WORK_ROOT", work_root.empty() ? (dir_ / "work").string() : work_root},
                         })};
    return test_support::run_async(execute_rust_audit_route(runtime_, std::move(route)));
  }

  // Declared first and therefore destroyed last, after the runtime and the models that may use
  // paths in it.
  test_support::PrivateTempDir dir_;
  const LlamaCliRuntime runtime_{config::Cli{.token_count_cache_entries = 16}, test_support::test_runtime().executor(), {}};
  const ModelSource source_{model_cache::ModelRuntimeKind::Gguf, model_cache::LocalModel{"/models/coder.gguf"}};
  models::NodeJob job_;
  models::RustAuditExecutionRequest request_;
  test_support::ScriptedModels models_;
};

TEST_F(RustAuditRouteTest, CompletesWithTheAuditResultAsIndentedJson) {
  models_.reply(R"({"diagnosis":"fine","confidence":0.9})");
  const JobExecutionOutcome outcome = run();
  const auto* completed = std::get_if<JobExecutionOutcome::Completed>(&outcome.value);
  ASSERT_NE(completed, nullptr);
  const auto& completion = completed->completion;
  EXPECT_EQ(completion.claim_id, job_.claim_id);
  EXPECT_EQ(completion.tokens_in, 7u);
  EXPECT_EQ(completion.finish_reason, models::InferenceFinishReason::Stop);
  ASSERT_TRUE(completion.execution_result);
  // The first star follows the pointer from get_if and the second opens the Box around the result.
  const auto& result = **std::get_if<Box<models::RustAuditExecutionResult>>(&completion.execution_result->value);
  EXPECT_EQ(result.status, "pass");
  EXPECT_EQ(result.job_id, job_.request_id.to_string());
  // The output is the same result written as text, so comparing the two catches any drift between
  // the structured result and what the requester reads.
  EXPECT_EQ(completion.output, wire::to_json_pretty(result));
  EXPECT_TRUE(completion.output.starts_with("{\n  \"job_id\": "));
  EXPECT_EQ(completion.tokens_out, estimate_token_count(completion.output));  // no tokenizer in this build
  EXPECT_EQ(models_.calls().size(), 1u);
}

TEST_F(RustAuditRouteTest, StopsOrFailsWithoutAnError) {
  // The request is still the valid one from the constructor, so only the signal can end this run.
  // The empty call list shows that it is noticed before any model is asked.
  const JobExecutionOutcome stopped = run(JobStopSignal::Shutdown);
  ASSERT_TRUE(std::holds_alternative<JobExecutionOutcome::Stopped>(stopped.value));
  EXPECT_EQ(std::get<JobExecutionOutcome::Stopped>(stopped.value).signal, JobStopSignal::Shutdown);
  EXPECT_TRUE(models_.calls().empty());

  // The table copies the valid archive before the loop overwrites the request, so the second case
  // still gets past the archive check. Its work root is the cargo file itself, and no directory
  // can be created where a regular file stands. The first case has only blanks for an archive and,
  // with transfer unset, nowhere to fetch one from.
  const struct {
    const char* name;
    std::string archive;
    std::string work_root;
    std::string message_start;
  } cases[] = {
      {"no archive and no artifact store", "  ", "",
       "Rust audit job did not include a repo archive or artifact fetch context"},
      {"no sandbox", request_.repo_archive_base64, (dir_ / "bin" / "cargo").string(), "create Rust audit work root "},
  };
  for (const auto& c : cases) {
    request_.repo_archive_base64 = c.archive;
    const JobExecutionOutcome outcome = run(JobStopSignal::Continue, c.work_root);
    const auto* failed = std::get_if<JobExecutionOutcome::Failed>(&outcome.value);
    ASSERT_NE(failed, nullptr) << c.name;
    // Only the start is compared, because the sandbox message goes on with text that depends on
    // the temporary directory.
    EXPECT_TRUE(failed->failure.message.starts_with(c.message_start)) << c.name << ": " << failed->failure.message;
    EXPECT_EQ(failed->failure.failure_class, NodeJobFailureClass::RuntimeFailure) << c.name;
  }
}

}  // namespace
}  // namespace zarn::runtime
