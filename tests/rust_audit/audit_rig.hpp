#pragma once
// One audit job run against a stand-in cargo (tests/fixtures/rust_audit/cargo: checks fail while a
// source file says BROKEN), or the real one, and scripted models, with the stop signal and the
// progress channel in the test's hands.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/execution/job_stop.hpp"
#include "src/execution/progress_channel.hpp"
#include "src/rust_audit/audit_pipeline.hpp"
#include "src/rust_audit/audit_progress.hpp"
#include "tests/support/scripted_audit_models.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/tar_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::rust_audit::testing {

// A crate whose library fails the checks at line 3 until it is repaired.
inline test_support::TarBuilder broken_crate() {
  test_support::TarBuilder archive;
  archive.file("Cargo.toml", "[package]\nname = \"audited\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  archive.file("src/lib.rs", "fn add(a: u32, b: u32) -> u32 {\n    a + b\n}\n    BROKEN\n");
  return archive;
}

inline test_support::TarBuilder passing_crate() {
  test_support::TarBuilder archive;
  archive.file("Cargo.toml", "[package]\nname = \"audited\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  archive.file("src/lib.rs", "fn add(a: u32, b: u32) -> u32 {\n    a + b\n}\n");
  return archive;
}

// A crate whose code does not build until `sum` is mutable, as the compiler's own help says (for
// the real cargo).
inline test_support::TarBuilder crate_with_compiler_fix() {
  test_support::TarBuilder archive;
  archive.file("Cargo.toml", "[package]\nname = \"audited\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  archive.file("src/lib.rs",
               "pub fn total(values: &[u32]) -> u32 {\n    let sum = 0;\n    for value in values {\n"
               "        sum += value;\n    }\n    sum\n}\n\n#[cfg(test)]\nmod tests {\n    #[test]\n"
               "    fn sums() {\n        assert_eq!(super::total(&[1, 2]), 3);\n    }\n}\n");
  return archive;
}

// The worker's repair of the broken crate.
inline constexpr const char* kRemoveBroken =
    "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -2,3 +2,2 @@\n     a + b\n }\n"
    "-    BROKEN\n";

// The reviewer's approval at low risk.
inline constexpr const char* kApproval = R"({"approval":"approve","risk":"low","summary":"ok","confidence":0.8})";

// A worker reply in JSON, with a patch when one is given.
inline std::string worker_reply(std::string_view diagnosis, std::optional<std::string> patch, float confidence = 0.9f) {
  nlohmann::json reply{{"diagnosis", diagnosis}, {"confidence", confidence}, {"findings", nlohmann::json::array()}};
  if (patch) reply["patch"] = *patch;
  return reply.dump();
}

// The stage text whose id a progress update carries; none for an id of no stage.
inline std::optional<std::string_view> audit_stage_text(std::string_view id) {
  static const std::map<std::string, std::string_view, std::less<>> texts = [] {
    std::map<std::string, std::string_view, std::less<>> known;
    for (const std::string_view stage : {kStagePreparingSandbox, kStageRunningChecks, kStageDiagnosingCi,
                                         kStageWorkerRepair, kStageRerunningChecks, kStageWorkerRepairTriage,
                                         kStageReviewer}) {
      known.emplace(rust_audit_stage_id(stage), stage);
    }
    return known;
  }();
  const auto known = texts.find(id);
  if (known == texts.end()) return std::nullopt;
  return known->second;
}

class AuditRig {
 public:
  AuditRig() {
    const std::filesystem::path cargo = dir_ / "bin" / "cargo";
    std::filesystem::create_directories(cargo.parent_path());
    std::filesystem::copy_file(std::filesystem::path(ZARN_FIXTURES_DIR) / "rust_audit" / "cargo", cargo);
    request.checks = {"cargo_check"};
    request.worker_model = "worker-model";
    request.reviewer_model = "reviewer-model";
  }

  // The checks run the cargo found on `path` (with the caller's rustup homes) instead of the stand-in.
  void use_real_cargo(std::string path) { real_cargo_path_ = std::move(path); }

  // Runs the job; the stop signal holds `signal` from the start.
  RustAuditOutcome run(execution::JobStopSignal signal = execution::JobStopSignal::Continue) {
    stop_.first.send(signal);
    std::jthread stopper;
    if (stop_after_) {
      // The stand-in cargo has no way to the signal: watch its call log from beside the job.
      stopper = std::jthread([this](std::stop_token token) {
        while (!token.stop_requested() && cargo_calls().size() < stop_after_->first) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!token.stop_requested()) stop_.first.send(stop_after_->second);
      });
    }
    auto [progress, receiver] = execution::progress_channel();
    progress_.emplace(std::move(receiver));
    RustAuditJob job{.job_id = job_id,
                     .models = &models,
                     .progress = std::move(progress),
                     .stop = stop_.second,
                     .env = config::Environment::fixed(environment())};
    return test_support::run_async(execute_rust_audit_job(std::move(job), request));
  }

  models::RustAuditExecutionResult complete(execution::JobStopSignal signal = execution::JobStopSignal::Continue) {
    RustAuditOutcome outcome = run(signal);
    if (auto* result = std::get_if<models::RustAuditExecutionResult>(&outcome.value)) return std::move(*result);
    throw std::logic_error("the audit stopped");
  }

  // Turns the job's stop signal while the job runs (from a scripted model's turn).
  void send_stop(execution::JobStopSignal signal) { stop_.first.send(signal); }
  // Turns it once cargo has been started `calls` times in all (a check waiting on "hang" then ends).
  void stop_after_cargo_calls(std::size_t calls, execution::JobStopSignal signal) { stop_after_.emplace(calls, signal); }

  // The stages announced so far, as their texts (ids the audit does not know stay as ids).
  std::vector<std::string> stages() {
    std::vector<std::string> seen;
    while (auto update = progress_->updates().try_receive()) {
      const std::optional<std::string_view> text = audit_stage_text(update->output_hash_chain);
      seen.emplace_back(text.value_or(update->output_hash_chain));
      if (text && update->output_bytes != text->size()) seen.back() += " (wrong length)";
    }
    return seen;
  }

  // The cargo commands run so far, one line of arguments each.
  std::vector<std::string> cargo_calls() const {
    std::vector<std::string> calls;
    const std::filesystem::path log = dir_ / "bin" / "calls";
    if (!std::filesystem::exists(log)) return calls;
    std::string line;
    for (const char c : test_support::read_file(log)) {
      if (c == '\n') {
        calls.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return calls;
  }

  std::filesystem::path work_root() const { return dir_ / "work"; }
  bool sandboxes_left() const {
    return std::filesystem::exists(work_root()) && !std::filesystem::is_empty(work_root());
  }

  Uuid job_id = Uuid::random_v4();
  models::RustAuditExecutionRequest request;
  test_support::ScriptedModels models;

 private:
  test_support::PrivateTempDir dir_;
  std::pair<execution::JobStopSender, execution::JobStopReceiver> stop_ =
      execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
  std::optional<execution::ProgressReceiver> progress_;
  std::optional<std::pair<std::size_t, execution::JobStopSignal>> stop_after_;
  std::optional<std::string> real_cargo_path_;

  config::Environment::Variables environment() const {
    config::Environment::Variables variables{{"ZARN_RUST_AUDIT_WORK_ROOT", work_root().string()}};
    if (!real_cargo_path_) {
      variables.emplace("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
      return variables;
    }
    variables.emplace("PATH", *real_cargo_path_);
    for (const char* name : {"HOME", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN"}) {
      if (const char* value = std::getenv(name)) variables.emplace(name, value);
    }
    return variables;
  }
};

}  // namespace zarn::rust_audit::testing
