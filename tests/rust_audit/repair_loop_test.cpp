/*
 * Checks the audit's repair loop from the submitted archive to the final result, and first the
 * helpers it builds on: the attempt limit, the search of check logs for a one-line compiler
 * suggestion, and the rewriting of one source line. Each loop test fills in the request of an
 * `AuditRig`, queues the model replies in the order the run will ask for them, runs the audit and
 * compares attempts, status and patch. A `report.txt` in the archive carries the compiler text
 * that offers a suggestion; without it the worker model gets the first attempt. Replies are taken
 * strictly in sequence, so an extra or missing model call shifts every later one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/rust_audit/rustc_suggestion.hpp"
#include "tests/rust_audit/audit_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/subprocess.hpp"

namespace zarn::rust_audit {
namespace {

using execution::JobStopSignal;
using models::RustAuditCommandResult;
using models::RustAuditExecutionResult;
using models::RustAuditModelPolicy;
using models::RustAuditRepairAttempt;
using testing::AuditRig;
using testing::kApproval;
using testing::kRemoveBroken;
using testing::worker_reply;
using Stages = std::vector<std::string>;

// The compiler's report of the broken crate, with a one-line suggestion for `file`.
std::string compiler_report(std::string_view file, std::string_view suggested_line) {
  return fmt::format(
      "error[E0425]: cannot find value `BROKEN` in this scope\n --> {}:4:5\n  |\n4 |     BROKEN\n  |     ^^^^^^\n"
      "  |\nhelp: remove the stray word\n  |\n4 | {}\n  |\n",
      file, suggested_line);
}

// Applies cleanly but leaves the stray word in place, which gives an attempt that is applied and
// still fails its checks. It also moves every line down by one, so a later patch must count from
// the shifted lines.
constexpr const char* kAddComment =
    "--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1,3 +1,4 @@\n+// checked\n fn add(a: u32, b: u32) -> u32 {\n     a + b\n }\n";

// Shorthand for an expected attempt: `mode` is the failure mode, and nullopt where nothing went
// wrong.
RustAuditRepairAttempt attempt_of(std::uint64_t n, bool applied, bool passed, std::string diagnosis,
                                  std::optional<std::string> mode) {
  // The fields are filled by position, and `applied` and `passed` are both bool, so swapping them
  // would still compile.
  return RustAuditRepairAttempt{n, applied, passed, std::move(diagnosis), std::move(mode)};
}

// The limit is the smaller of request and threshold, but at least 1: 10 asked with a threshold of
// 3 gives 3, and 4 asked with a threshold of 0 gives 1. With no number asked for, the threshold
// alone decides, so 5 gives 5.
TEST(RepairAttemptLimit, RequestedAttemptsWithinTheThreshold) {
  const struct {
    std::optional<std::uint64_t> max_attempts;
    std::uint64_t threshold;
    std::uint64_t limit;
  } cases[] = {{0, 3, 1}, {10, 3, 3}, {std::nullopt, 5, 5}, {4, 0, 1}, {2, 3, 2}, {std::nullopt, 0, 1}};
  for (const auto& c : cases) {
    models::RustAuditExecutionRequest request;
    request.repair.max_attempts = c.max_attempts;
    request.thresholds.max_repair_attempts = c.threshold;
    // 99 stands for "not requested" in the failure message only; no case uses it as a real value.
    EXPECT_EQ(repair_attempt_limit(request), c.limit) << c.max_attempts.value_or(99) << "/" << c.threshold;
  }
}

TEST(RustcSuggestion, FindsTheFirstOneLineReplacement) {
  const struct {
    const char* name;
    std::vector<std::string> logs;
    std::optional<RustcLineReplacement> found;
  } cases[] = {
      {"the usual report", {compiler_report("src/lib.rs", "    fixed();")}, RustcLineReplacement{"src/lib.rs", 4, "    fixed();"}},
      {"the first result with one wins", {"nothing", compiler_report("a.rs", "x"), compiler_report("b.rs", "y")},
       RustcLineReplacement{"a.rs", 4, "x"}},
      {"location without a column", {"--> src/lib.rs:4\nhelp: h\n4 | x\n"}, std::nullopt},
      {"a later location resets the help line", {"--> a.rs:1:1\nhelp: h\n--> b.rs:2:2\n2 | y\n"}, std::nullopt},
      {"blank replacement and bad numbers are skipped", {"--> a.rs:1:1\nhelp: h\n1 |    \nx | y\n-1 | z\n+2 |w\n"},
       RustcLineReplacement{"a.rs", 2, "w"}},
      {"a number beyond 32 bits", {"--> a.rs:1:1\nhelp: h\n4294967296 | z\n"}, std::nullopt},
      {"no help line", {"--> a.rs:1:1\n3 | z\n"}, std::nullopt},
      {"each result starts afresh", {"--> a.rs:1:1\nhelp: h\n", "3 | z\n"}, std::nullopt},
      {"windows path and carriage returns", {"  --> C:\\src\\lib.rs:3:9\r\nhelp: h\r\n3 |  y\r\n"},
       RustcLineReplacement{"C:\\src\\lib.rs", 3, " y"}},
  };
  for (const auto& c : cases) {
    std::vector<RustAuditCommandResult> checks;
    // One result per log, so a help line at the end of one log cannot pair with a numbered line at
    // the start of the next.
    for (const auto& log : c.logs) checks.push_back({.name = "cargo_check", .log_excerpt = log});
    EXPECT_EQ(rustc_line_replacement_suggestion(checks), c.found) << c.name;
  }
}

TEST(ReplaceSourceLine, RewritesOneLineWithLineFeeds) {
  EXPECT_EQ(replace_source_line("a\r\nb\r\nc\r\n", 2, "B"), "a\nB\nc\n");
  EXPECT_EQ(replace_source_line("a\nb", 2, "B"), "a\nB");
  EXPECT_EQ(replace_source_line("a\n\nc\n", 2, "x"), "a\nx\nc\n");
  EXPECT_EQ(replace_source_line("a\nb\n", 3, "x"), std::nullopt);
  EXPECT_EQ(replace_source_line("a\n", 0, "x"), std::nullopt);
  EXPECT_EQ(replace_source_line("", 1, "x"), std::nullopt);
}

// When the log offers a usable suggestion, attempt 1 applies it without asking a model. The worker
// is asked only after the rerun has passed, to triage the repaired tree.
TEST(RepairLoop, DeterministicFixFirstThenTriageOfTheRepairedTree) {
  AuditRig rig;
  rig.request.endpoint = models::RustAuditEndpointType::AuditRepair;
  rig.request.repo_archive_base64 =
      testing::broken_crate().file("report.txt", compiler_report("src/lib.rs", "    // fixed")).base64();
  // This single reply is for the triage, so it carries no patch. Were the worker asked for a
  // repair first, it would be used up there and the attempt would not read as deterministic.
  rig.models.reply(worker_reply("tidy now", std::nullopt));
  const RustAuditExecutionResult result = rig.complete();

  EXPECT_EQ(result.repair_attempts,
            (std::vector<RustAuditRepairAttempt>{
                attempt_of(1, true, true, "Applied deterministic rustc suggestion to src/lib.rs:4.", std::nullopt)}));
  ASSERT_TRUE(result.repair_patch);
  EXPECT_NE(result.repair_patch->find("-    BROKEN\n+    // fixed"), std::string::npos) << *result.repair_patch;
  EXPECT_EQ(result.status, "patch_ready");
  EXPECT_EQ(result.summary, "Original Rust checks failed. Repair patch passed after 1 attempt(s).");
  EXPECT_TRUE(result.pipeline.checks_verified_after_repair);
  EXPECT_EQ(result.pipeline.repair_attempts, 1u);
  EXPECT_EQ(result.original_checks[0].status, "failed");
  // After a successful repair the main checks are those of the rerun; the failing first run
  // remains in `original_checks`.
  EXPECT_EQ(result.checks, result.checks_after_repair);
  EXPECT_EQ(result.checks[0].status, "passed");
  EXPECT_EQ(result.confidence, 0.9f);
  EXPECT_EQ(result.artifacts, (std::vector<std::string>{"final_report", "repair_patch", "worker_model_output_attempt_1_3",
                                                        "cargo_check_log_1", "cargo_check_log_2"}));
  // No worker stage stands between the two check runs, which shows that the fix came from the log
  // alone.
  EXPECT_EQ(rig.stages(), (Stages{"preparing sandbox", "running Rust checks", "rerunning Rust checks",
                                  "asking Rust worker model for repair triage"}));
  EXPECT_EQ(rig.cargo_calls().size(), 2u);
}

// Four replies fail in four different ways, and each costs one attempt whether or not a patch
// reached the tree.
TEST(RepairLoop, WorkerAttemptsUntilTheLimit) {
  AuditRig rig;
  rig.request.endpoint = models::RustAuditEndpointType::AuditRepair;
  rig.request.repo_archive_base64 = testing::broken_crate().base64();
  rig.request.thresholds.max_repair_attempts = 4;
  const std::string add_dependency =
      "--- a/Cargo.toml\n+++ b/Cargo.toml\n@@ -4 +4,2 @@\n edition = \"2021\"\n+serde = \"1\"\n";
  // In order: prose that is no JSON, whose text becomes the diagnosis; valid JSON without a diff,
  // which leaves the diagnosis empty; a refused patch; a patch that applies but fixes nothing. The
  // fifth reply goes to the reviewer, who is asked once the attempts are used up.
  rig.models.reply("I would rewrite it.")
      .reply("{}")
      .reply(worker_reply("add serde", add_dependency))
      .reply(worker_reply("note it", kAddComment, 0.8f))
      .reply(kApproval);
  const RustAuditExecutionResult result = rig.complete();

  EXPECT_EQ(result.repair_attempts,
            (std::vector<RustAuditRepairAttempt>{
                attempt_of(1, false, false, "I would rewrite it.", "small_model_invalid_json"),
                attempt_of(2, false, false, "", "small_model_invalid_diff"),
                attempt_of(3, false, false, "add serde",
                           "repair_patch_apply_failed: repair patch modifies Cargo dependency files but "
                           "allow_new_dependencies=false"),
                attempt_of(4, true, false, "note it", "repair_check_failed"),
            }));
  // Attempt 4 did change the tree, but a patch whose checks still fail is not handed back.
  EXPECT_FALSE(result.repair_patch);
  EXPECT_EQ(result.status, "unable_to_repair");
  EXPECT_EQ(result.summary, "Rust checks still fail after repair attempts.");
  EXPECT_EQ(result.pipeline.escalation_reason, "multi_attempt_repair");
  EXPECT_EQ(result.confidence, 0.8f);
  EXPECT_EQ(result.billing->repair_attempts, 4u);
  ASSERT_TRUE(result.dependency_report);  // the refused patch still reports what it reached for
  EXPECT_EQ(result.dependency_report->new_dependency_names, std::vector<std::string>{"serde"});
  EXPECT_EQ(result.dependency_report->files, std::vector<std::string>{"Cargo.toml"});
  // Only attempt 4 applied anything, so the checks were rerun once; the three earlier attempts
  // cost no cargo call.
  EXPECT_EQ(result.checks_after_repair.size(), 1u);
  EXPECT_EQ(rig.stages(), (Stages{"preparing sandbox", "running Rust checks", "asking Rust worker model for repair",
                                  "asking Rust worker model for repair", "asking Rust worker model for repair",
                                  "asking Rust worker model for repair", "rerunning Rust checks",
                                  "asking Rust reviewer model"}));
  // Every reply was kept, one artifact per attempt.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // Names end in a further number, as in `worker_model_output_attempt_1_3`, so only the part up
    // to the attempt is compared. The closing underscore keeps attempt 1 from also matching a name
    // for attempt 10.
    const std::string prefix = "worker_model_output_attempt_" + std::to_string(attempt) + "_";
    EXPECT_EQ(std::count_if(result.artifacts.begin(), result.artifacts.end(),
                            [&](const std::string& name) { return name.starts_with(prefix); }),
              1)
        << attempt;
  }
}

// A failed attempt is not rolled back: the next patch builds on its changes, and the patch handed
// back covers both.
TEST(RepairLoop, CumulativeRepairPatchAfterAFailedAttempt) {
  AuditRig rig;
  rig.request.endpoint = models::RustAuditEndpointType::AuditRepair;
  rig.request.repo_archive_base64 = testing::broken_crate().base64();
  const std::string remove_after_comment =
      "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -3,3 +3,2 @@\n     a + b\n }\n"
      "-    BROKEN\n";
  // The blank lines put before the second diff must not stop it from being applied.
  rig.models.reply(worker_reply("note it", kAddComment))
      .reply(worker_reply("remove the stray word", "\n\n" + remove_after_comment))
      .reply(kApproval);
  const RustAuditExecutionResult result = rig.complete();
  EXPECT_EQ(result.repair_attempts,
            (std::vector<RustAuditRepairAttempt>{attempt_of(1, true, false, "note it", "repair_check_failed"),
                                                 attempt_of(2, true, true, "remove the stray word", std::nullopt)}));
  ASSERT_TRUE(result.repair_patch);
  EXPECT_NE(result.repair_patch->find("+// checked"), std::string::npos);
  EXPECT_NE(result.repair_patch->find("-    BROKEN"), std::string::npos);
  EXPECT_EQ(result.status, "patch_ready");
  EXPECT_EQ(result.summary, "Original Rust checks failed. Repair patch passed after 2 attempt(s).");
  EXPECT_EQ(result.pipeline.escalation_reason, "multi_attempt_repair");
  // The patch is stored once, for the successful attempt, and not again for the failed one before
  // it.
  EXPECT_EQ(std::count(result.artifacts.begin(), result.artifacts.end(), "repair_patch"), 1);
  // One call for the original checks and one after each of the two applied attempts.
  EXPECT_EQ(rig.cargo_calls().size(), 3u);
}

// The suggested line still holds the stray word, so the rerun fails. `report.txt` keeps offering
// the same suggestion, yet attempt 2 goes to the worker; applying it again would change nothing
// and use up the attempts.
TEST(RepairLoop, DeterministicFixThatFailsFallsToTheWorkerOnLaterAttempts) {
  AuditRig rig;
  rig.request.endpoint = models::RustAuditEndpointType::AuditRepair;
  rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
  rig.request.repo_archive_base64 =
      testing::broken_crate().file("report.txt", compiler_report("src/lib.rs", "    STILL BROKEN")).base64();
  const std::string remove_still =
      "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -2,3 +2,2 @@\n     a + b\n }\n"
      "-    STILL BROKEN\n";
  rig.models.reply(worker_reply("remove it", remove_still));
  const RustAuditExecutionResult result = rig.complete();
  EXPECT_EQ(result.repair_attempts,
            (std::vector<RustAuditRepairAttempt>{
                attempt_of(1, true, false, "Applied deterministic rustc suggestion to src/lib.rs:4.",
                           "deterministic_repair_check_failed"),
                attempt_of(2, true, true, "remove it", std::nullopt)}));
  ASSERT_TRUE(result.repair_patch);
  // The patch compares the original tree with the final one, so the line that came and went
  // between attempts does not appear in it.
  EXPECT_NE(result.repair_patch->find("-    BROKEN"), std::string::npos);
  EXPECT_EQ(result.repair_patch->find("STILL"), std::string::npos);
  EXPECT_EQ(result.status, "patch_ready");
  EXPECT_EQ(rig.models.calls().size(), 1u);  // no triage follows a worker's success
}

// Suggestions outside the allowed tree, and changes the repair policy refuses (a new public
// item where the job keeps the public API), are left to the worker.
TEST(RepairLoop, SuggestionsTheRepairMayNotMakeGoToTheWorker) {
  // The first three fail on their path: build output, a step out of the tree, an absolute path.
  // The last names an allowed file, but its new line adds a public item.
  const std::pair<const char*, const char*> suggestions[] = {{"target/debug/build/out.rs", "    fixed"},
                                                             {"../outside.rs", "    fixed"},
                                                             {"/etc/passwd", "    fixed"},
                                                             {"src/lib.rs", "pub fn extra() {}"}};
  for (const auto& [file, line] : suggestions) {
    AuditRig rig;
    rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
    // With a single attempt allowed, the worker's success as attempt 1 proves that a refused
    // suggestion uses up no attempt.
    rig.request.thresholds.max_repair_attempts = 1;
    rig.request.repo_archive_base64 = testing::broken_crate().file("report.txt", compiler_report(file, line)).base64();
    // This patch removes the stray word, so it fits only if the refused suggestion has left the
    // source as it was.
    rig.models.reply(worker_reply("remove it", kRemoveBroken));
    const RustAuditExecutionResult result = rig.complete();
    EXPECT_EQ(result.repair_attempts,
              (std::vector<RustAuditRepairAttempt>{attempt_of(1, true, true, "remove it", std::nullopt)}))
        << file;
  }
}

// Build scripts print whatever they like, so the compiler's log may name the manifest: the
// suggestion is applied to Rust sources only, and the manifest stays as it was.
TEST(RepairLoop, CompilerSuggestionsRewriteRustSourcesOnly) {
  AuditRig rig;
  rig.request.endpoint = models::RustAuditEndpointType::AuditRepair;
  rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
  rig.request.thresholds.max_repair_attempts = 1;
  test_support::TarBuilder archive;
  archive.file("Cargo.toml", "[package]\nname = \"audited\"\nversion = \"0.1.0\"\nBROKEN = true\n");
  archive.file("src/lib.rs", "fn add(a: u32, b: u32) -> u32 {\n    a + b\n}\n");
  archive.file("report.txt", compiler_report("Cargo.toml", "serde = \"1\""));
  rig.request.repo_archive_base64 = archive.base64();
  // Valid JSON without a diff: the worker changes nothing either, so a change in the manifest
  // could come only from the suggestion.
  rig.models.reply("{}");
  const RustAuditExecutionResult result = rig.complete();
  EXPECT_EQ(result.repair_attempts,
            (std::vector<RustAuditRepairAttempt>{attempt_of(1, false, false, "", "small_model_invalid_diff")}));
  EXPECT_FALSE(result.repair_patch);
  EXPECT_EQ(result.status, "unable_to_repair");
  // The report is present even when no dependency file changed; equal hashes before and after show
  // that.
  ASSERT_TRUE(result.dependency_report);
  EXPECT_FALSE(result.dependency_report->changed);
  EXPECT_EQ(result.dependency_report->file_hashes_before, result.dependency_report->file_hashes_after);
}

// A check may change the manifest itself (a build script writing Cargo.toml): the patch handed
// back holds that change, so the repair policy and the dependency report judge that patch.
TEST(RepairLoop, TheCombinedPatchFacesThePolicyAndFeedsTheDependencyReport) {
  // Both runs share one setup and differ only in whether new dependencies are allowed, so the
  // different outcomes come from that setting.
  const auto run = [](bool allow_new_dependencies) {
    auto rig = std::make_unique<AuditRig>();
    rig->request.endpoint = models::RustAuditEndpointType::AuditRepair;
    rig->request.review.model_policy = RustAuditModelPolicy::SmallOnly;
    rig->request.repair.allow_new_dependencies = allow_new_dependencies;
    // The suggestion touches only the Rust source; the manifest line is the script's doing. Its
    // grep guard keeps the line from being added twice when the checks run again.
    rig->request.repo_archive_base64 =
        testing::broken_crate()
            .file("report.txt", compiler_report("src/lib.rs", "    // fixed"))
            .file("on-check.sh", "grep -q itoa Cargo.toml || printf 'itoa = \"1\"\\n' >> Cargo.toml\n")
            .base64();
    rig->models.reply(worker_reply("tidy now", std::nullopt));
    return rig;
  };
  // Refused, the repair is no repair to hand back: the audit says so, and the job completes.
  const auto strict = run(false);
  const RustAuditExecutionResult refused = strict->complete();
  // The attempt keeps `applied` and `passed` as true, since its checks did pass. The refusal
  // appears as its failure mode and takes away the patch, the verified flag and the ready status.
  EXPECT_EQ(refused.status, "unable_to_repair");
  EXPECT_FALSE(refused.repair_patch);
  EXPECT_FALSE(refused.pipeline.checks_verified_after_repair);
  EXPECT_EQ(refused.repair_attempts,
            (std::vector<RustAuditRepairAttempt>{attempt_of(
                1, true, true, "Applied deterministic rustc suggestion to src/lib.rs:4.",
                "combined_repair_patch_refused: repair patch modifies Cargo dependency files but "
                "allow_new_dependencies=false")}));

  const auto open = run(true);
  const RustAuditExecutionResult result = open->complete();
  EXPECT_EQ(result.status, "patch_ready");
  ASSERT_TRUE(result.repair_patch);
  EXPECT_NE(result.repair_patch->find("+itoa = \"1\""), std::string::npos) << *result.repair_patch;
  ASSERT_TRUE(result.dependency_report);
  EXPECT_TRUE(result.dependency_report->changed);
  EXPECT_TRUE(result.dependency_report->manifest_changed);
  EXPECT_EQ(result.dependency_report->files, std::vector<std::string>{"Cargo.toml"});
  EXPECT_EQ(result.dependency_report->new_dependency_names, std::vector<std::string>{"itoa"});
  EXPECT_NE(result.dependency_report->file_hashes_before, result.dependency_report->file_hashes_after);
}

// `before` changed to `after` in git's binary form, as `git diff --binary` writes it.
std::string binary_patch(const std::string& path, const std::string& before, const std::string& after) {
  // The repository lives only as long as this call; the diff is returned as text before the folder
  // goes.
  test_support::TempDir scratch;
  const auto git = [&](std::vector<std::string> args) {
    // The identity is given on the command line, so the commit works on a machine with no git user
    // configured.
    args.insert(args.begin(), {"git", "-C", scratch.path().string(), "-c", "user.name=t", "-c", "user.email=t@t"});
    return test_support::run_program(args).out;
  };
  git({"init", "-q"});
  // Marks every path as binary, since git would otherwise write an ordinary text diff for Rust
  // source.
  test_support::write_file(scratch / ".gitattributes", "* binary\n");
  test_support::write_file(scratch / path, before);
  git({"add", "-A"});
  git({"commit", "-q", "-m", "before"});
  // Overwritten after the commit and left unstaged, so a plain `git diff` shows exactly this
  // change.
  test_support::write_file(scratch / path, after);
  return git({"diff", "--binary"});
}

// A change in git's binary form has no "+" lines, so the repair policy cannot see what it adds:
// the worker's binary patch is refused like any other, and the next attempt goes on.
TEST(RepairLoop, AWorkersBinaryPatchIsRefusedAndTheLoopGoesOn) {
  AuditRig rig;
  rig.request.endpoint = models::RustAuditEndpointType::AuditRepair;
  rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
  rig.request.repo_archive_base64 = testing::broken_crate().base64();
  // The new content drops the stray word but also makes the function public. Applied, it would
  // pass the checks while changing the public API, which is why green checks alone cannot stand in
  // for the refusal.
  const std::string binary = binary_patch("src/lib.rs", "fn add(a: u32, b: u32) -> u32 {\n    a + b\n}\n    BROKEN\n",
                                          "pub fn add(a: u32, b: u32) -> u32 {\n    a + b\n}\n");
  // If git had written a text diff, the rest would test the wrong refusal, so the test stops here.
  ASSERT_NE(binary.find("GIT binary patch"), std::string::npos) << binary;
  rig.models.reply(worker_reply("rewritten whole", binary));
  rig.models.reply(worker_reply("stray word removed", std::string(kRemoveBroken)));
  const RustAuditExecutionResult result = rig.complete();

  // Must hold before the two attempts are indexed below.
  ASSERT_EQ(result.repair_attempts.size(), 2u);
  EXPECT_EQ(result.repair_attempts[0],
            attempt_of(1, false, false, "rewritten whole",
                       "repair_patch_apply_failed: Rust patch holds a binary change, which a model's patch may not"));
  EXPECT_EQ(result.repair_attempts[1], attempt_of(2, true, true, "stray word removed", std::nullopt));
  EXPECT_EQ(result.status, "patch_ready");
  ASSERT_TRUE(result.repair_patch);
  // Nothing of the refused patch may remain in the tree that attempt 2 repaired.
  EXPECT_EQ(result.repair_patch->find("pub fn"), std::string::npos) << *result.repair_patch;
  EXPECT_EQ(rig.cargo_calls().size(), 2u);  // the original checks and the re-run after attempt 2
}

// The path is one a repair may touch, but the archive has no such file. That is an error of the
// run and not a suggestion to pass on to the worker.
TEST(RepairLoop, ASuggestedFileThatCannotBeReadFailsTheRun) {
  AuditRig rig;
  rig.request.repo_archive_base64 =
      testing::broken_crate().file("report.txt", compiler_report("src/gone.rs", "    fixed")).base64();
  const std::string error = test_support::error_text([&] { rig.run(); });
  // The sandbox's own folder name lies between the two parts, so only the start and the end of the
  // message are compared.
  EXPECT_TRUE(error.starts_with("read " + rig.work_root().string())) << error;
  EXPECT_TRUE(error.ends_with("/src/gone.rs: No such file or directory")) << error;
  // The sandbox must be removed even when the run ends by an exception.
  EXPECT_FALSE(rig.sandboxes_left());
}

// An unusable reply lets the loop go on, but a failed model call ends it. That call is still
// recorded as an attempt, with the error text in its diagnosis, and the audit completes with a
// result.
TEST(RepairLoop, WorkerFailureEndsTheLoopButNotTheRun) {
  AuditRig rig;
  rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
  rig.request.repo_archive_base64 = testing::broken_crate().base64();
  rig.models.reply("no json here").fail("generation stopped: Shutdown");
  const RustAuditExecutionResult result = rig.complete();
  EXPECT_EQ(result.repair_attempts,
            (std::vector<RustAuditRepairAttempt>{
                attempt_of(1, false, false, "no json here", "small_model_invalid_json"),
                attempt_of(2, false, false, "worker model failed: generation stopped: Shutdown", "small_model_failed")}));
  // This request keeps the rig's default endpoint; with `AuditRepair` an unrepaired crate is
  // reported as `unable_to_repair`.
  EXPECT_EQ(result.status, "request_changes");
  // Neither call gave a parsed reply, so there is no confidence to report.
  EXPECT_EQ(result.confidence, std::nullopt);
}

TEST(RepairLoop, StopBetweenAttemptsReportsTheAttemptsMade) {
  AuditRig rig;
  rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
  rig.request.repo_archive_base64 = testing::broken_crate().base64();
  // The stop arrives during the first model call. That attempt is finished and kept, and the
  // signal takes effect before a second one starts.
  rig.models.reply_after([&] { rig.send_stop(JobStopSignal::ControlPlaneCancel); }, "thinking...");
  const RustAuditExecutionResult result = rig.complete();
  EXPECT_EQ(result.repair_attempts.size(), 1u);
  EXPECT_EQ(result.status, "request_changes");
  // The stop also rules out further model calls, so the one reply queued is enough.
  EXPECT_EQ(rig.models.calls().size(), 1u);
}

// Unlike a stop between attempts, one that arrives while the checks are running again ends the run
// as stopped, with no result to report.
TEST(RepairLoop, StopDuringARerunStopsTheRun) {
  AuditRig rig;
  rig.request.repo_archive_base64 = testing::broken_crate().base64();
  const std::string create_hang = "diff --git a/hang b/hang\nnew file mode 100644\n--- /dev/null\n+++ b/hang\n@@ -0,0 +1 @@\n+x\n";
  rig.models.reply("not json").reply(worker_reply("wait", create_hang));
  // The first reply is unusable and causes no cargo call, so call 1 is the original check and call
  // 2 the rerun after the second reply's patch.
  rig.stop_after_cargo_calls(2, JobStopSignal::Shutdown);
  const RustAuditOutcome outcome = rig.run();
  // Points into `outcome`, which must outlive it; null means that the run ended in some other way.
  const auto* stopped = std::get_if<RustAuditOutcome::Stopped>(&outcome.value);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->signal, JobStopSignal::Shutdown);
  EXPECT_EQ(rig.cargo_calls().size(), 2u);
  EXPECT_FALSE(rig.sandboxes_left());
}

}  // namespace
}  // namespace zarn::rust_audit
