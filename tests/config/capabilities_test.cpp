/*
 * Checks the capability descriptor a node reports: its audit section, its limits and its served
 * models. Small scripts on a private PATH replace the audit tools and leave a mark when run, so a
 * test can tell a fresh probe from a reused one. Settings are passed in as a fixed environment,
 * while the tools are searched through the process's PATH. Probe results are kept between calls,
 * so the order of changing tools, clearing marks and describing matters throughout.
 */
#include <gtest/gtest.h>

#include "core/models/node_capabilities.hpp"
#include "src/config/option_parser.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::config {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// A PATH holding stand-ins for the audit tools that answer "--help" with status 0 and leave
// a mark when they run.
class CapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marks directory must come first: without it the redirection in each script fails, and
    // the tool would exit with an error instead of status 0.
    std::filesystem::create_directories(marks_);
    for (const char* tool : {"cargo", "rustc", "git", "tar"}) add_tool(tool);
  }
  void add_tool(const std::string& name) {
    const auto path = bin_ / name;
    // Uses only shell built-ins, because PATH holds nothing but these scripts and an external
    // command would not be found.
    test_support::write_file(path, "#!/bin/sh\n: > \"" + (marks_ / name).string() + "\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  Cli cli(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "zarn-agent");
    return parse_cli(args, Environment::fixed({}));
  }
  // With the audit disk measured where the descriptor says audits work, as the agent does.
  models::NodeCapabilities describe(Environment::Variables variables) {
    // Parsing sees an empty environment and only the descriptor sees these variables, so the
    // machine's own settings cannot leak in.
    const Environment env = Environment::fixed(std::move(variables));
    return cli().capabilities({}, std::nullopt, disk_free_bytes_at(cli().rust_audit_work_directory(env)), env);
  }
  bool ran(const std::string& tool) const { return std::filesystem::exists(marks_ / tool); }

  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path marks_ = dir_ / "marks";
  // Declared after dir_, which it reads. Each test has its own temporary directory and thus its
  // own search path, so probes kept from an earlier test do not apply.
  ScopedEnv path_{"PATH", (dir_ / "bin").string()};
};

TEST_F(CapabilitiesTest, OnlyFourWordsSwitchTheAuditOff) {
  // Values are trimmed and compared without case, so " OFF " counts. This loop must run before the
  // one that leaves the audit on, as marks stay once a tool has run.
  for (const char* off : {" OFF ", "False", "0", "no"}) {
    EXPECT_FALSE(describe({{"ZARN_RUST_AUDIT_ENABLED", off}}).rust_audit.has_value()) << off;
  }
  EXPECT_FALSE(ran("cargo") || ran("rustc") || ran("git") || ran("tar")) << "no probe runs when switched off";
  for (const char* on : {"n", "yes", "", "disabled"}) {
    EXPECT_TRUE(describe({{"ZARN_RUST_AUDIT_ENABLED", on}}).rust_audit.has_value()) << on;
  }
  EXPECT_TRUE(ran("cargo") && ran("rustc") && ran("git") && ran("tar"));
}

TEST_F(CapabilitiesTest, ProbesAreReusedWhileTheSearchPathStaysTheSame) {
  EXPECT_TRUE(describe({}).rust_audit->enabled);
  // Clearing the marks and removing tar makes a new probe visible twice over: it would leave marks
  // again and find one tool missing. The directory is recreated so that a tool could still leave
  // its mark.
  std::filesystem::remove_all(marks_);
  std::filesystem::create_directories(marks_);
  std::filesystem::remove(bin_ / "tar");
  EXPECT_TRUE(describe({}).rust_audit->enabled);
  EXPECT_FALSE(ran("cargo") || ran("tar"));

  // Another search path is probed afresh.
  ScopedEnv other_path("PATH", bin_.string() + ":");
  EXPECT_FALSE(describe({}).rust_audit->enabled);
  EXPECT_TRUE(ran("cargo"));
}

// A heartbeat builds the descriptor from the audit tools as last probed (see
// kept_audit_tool_probes): the same descriptor, without running a tool; none of the audit while
// it is switched off or no probe has answered yet.
TEST_F(CapabilitiesTest, KeptProbesGiveTheSameDescriptorWithoutRunningATool) {
  const auto with_tools = [this](std::optional<AuditToolProbes> tools, Environment::Variables env) {
    const Environment fixed = Environment::fixed(std::move(env));
    return cli().capabilities_with_audit_tools({}, std::nullopt,
                                               disk_free_bytes_at(cli().rust_audit_work_directory(fixed)), tools, fixed);
  };
  const models::NodeCapabilities probed = describe({});
  std::filesystem::remove_all(marks_);
  std::filesystem::create_directories(marks_);
  // describe() has already probed this search path, so the call hands back the kept answers and no
  // mark may appear.
  models::NodeCapabilities reused = with_tools(probe_audit_tools(), {});
  ASSERT_TRUE(reused.rust_audit.has_value());
  EXPECT_FALSE(ran("cargo") || ran("rustc") || ran("git") || ran("tar"));
  reused.rust_audit->disk_free_bytes = probed.rust_audit->disk_free_bytes;  // measured afresh, and files come and go
  EXPECT_EQ(reused, probed);

  EXPECT_EQ(with_tools(probe_audit_tools(), {{"ZARN_RUST_AUDIT_ENABLED", "off"}}).rust_audit, std::nullopt);
  EXPECT_EQ(with_tools(std::nullopt, {}).rust_audit, std::nullopt) << "no probe has answered yet";
}

TEST_F(CapabilitiesTest, AuditDefaultsWithEveryToolPresent) {
  const auto audit = describe({}).rust_audit;
  ASSERT_TRUE(audit.has_value());
  EXPECT_TRUE(audit->enabled && audit->cargo && audit->rustc && audit->git && audit->tar);
  // No work root is reported when none is configured, yet free space is still measured, at the
  // agent's default place.
  EXPECT_EQ(audit->work_root, std::nullopt);
  EXPECT_EQ(audit->trust_tier, "community");
  EXPECT_EQ(audit->sandbox_isolation, "tempdir_validated_tar");
  EXPECT_FALSE(audit->network_isolation);
  EXPECT_TRUE(audit->disk_free_bytes.has_value());
  EXPECT_EQ(audit->supported_checks, (std::vector<std::string>{"fmt", "cargo_check", "cargo_test", "clippy"}));
  EXPECT_EQ(audit->supported_cargo_cache_policies, std::vector<std::string>{"isolated"});
}

TEST_F(CapabilitiesTest, MissingToolDisablesTheAuditButKeepsTheOtherFlags) {
  // Must happen before the first describe(), since later calls on this search path would reuse a
  // probe that still found tar.
  std::filesystem::remove(bin_ / "tar");
  const auto audit = describe({}).rust_audit;
  ASSERT_TRUE(audit.has_value());
  EXPECT_FALSE(audit->tar);
  EXPECT_FALSE(audit->enabled);
  EXPECT_TRUE(audit->cargo && audit->rustc && audit->git);
}

TEST_F(CapabilitiesTest, AuditVariablesAreTrimmedAndLowered) {
  // "  Verified\t" becomes "verified", and a blank isolation setting falls back to the default.
  // The work root is the exception: it is reported untouched even when blank.
  const auto audit = describe({{"ZARN_RUST_AUDIT_TRUST_TIER", "  Verified\t"},
                               {"ZARN_RUST_AUDIT_SANDBOX_ISOLATION", "   "},
                               {"ZARN_RUST_AUDIT_WORK_ROOT", "   "},
                               {"ZARN_RUST_AUDIT_SHARED_CARGO_HOME", "/srv/cargo"}})
                         .rust_audit;
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->trust_tier, "verified");
  EXPECT_EQ(audit->sandbox_isolation, "tempdir_validated_tar");
  EXPECT_EQ(audit->work_root, "   ");                 // reported as set
  EXPECT_TRUE(audit->disk_free_bytes.has_value());    // but measured at the agent's own work root
  EXPECT_EQ(audit->supported_cargo_cache_policies, (std::vector<std::string>{"isolated", "shared_cache"}));

  // A relative work root gives no free-space figure, and an empty shared cargo home does not add
  // the shared cache policy.
  const auto relative = describe({{"ZARN_RUST_AUDIT_WORK_ROOT", "audits"}, {"ZARN_RUST_AUDIT_SHARED_CARGO_HOME", ""}}).rust_audit;
  EXPECT_EQ(relative->disk_free_bytes, std::nullopt);
  EXPECT_EQ(relative->supported_cargo_cache_policies, std::vector<std::string>{"isolated"});
}

TEST_F(CapabilitiesTest, ServedModelsAndTheOpenClawRecordAreCarriedAsGiven) {
  // "Gemma" and "gemma" differ only in case and must both survive in this order: model names are
  // neither folded nor merged.
  const std::vector<models::NodeModelExecutionCapabilities> served{
      {"Gemma", true, true, true}, {"gemma", true, true, true}, {"qwen-mlx", true, false, true}};
  const models::OpenClawRuntimeNodeCapabilities openclaw{.enabled = true, .cpus = "2", .healthy = false};
  const auto capabilities = cli({"--ram-gb", "64", "--max-concurrent-jobs", "0"}).capabilities(
      served, openclaw, std::nullopt, Environment::fixed({{"ZARN_RUST_AUDIT_ENABLED", "off"}}));
  EXPECT_EQ(capabilities.ram_gb, 64);
  EXPECT_EQ(capabilities.max_concurrent_jobs, 1);  // 0 would take no job at all
  // The core count depends on the machine, so only its lower bound can be checked.
  EXPECT_GE(capabilities.cpu_cores, 1);
  EXPECT_EQ(capabilities.supported_models, (std::vector<std::string>{"Gemma", "gemma", "qwen-mlx"}));
  EXPECT_EQ(capabilities.model_execution_capabilities, served);
  EXPECT_EQ(capabilities.openclaw_runtime, openclaw);

  const auto none = describe({{"ZARN_RUST_AUDIT_ENABLED", "off"}});
  EXPECT_TRUE(none.supported_models.empty());
  EXPECT_TRUE(none.model_execution_capabilities.empty());
  EXPECT_EQ(none.openclaw_runtime, std::nullopt);
}

}  // namespace
}  // namespace zarn::config
