#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "src/model_cache/cache_policy.hpp"
#include "src/model_cache/runtime_backends.hpp"
#include "src/model_cache/runtime_binaries.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::model_cache {
namespace {

namespace fs = std::filesystem;
using config::Environment;

// Sets just the two llama paths and leaves the other settings at their defaults.
config::Cli tools(std::string cli_path, std::string tokenize_path) {
  config::Cli cli;
  cli.llama_cli_path = std::move(cli_path);
  cli.llama_tokenize_path = std::move(tokenize_path);
  return cli;
}

// A PATH of nothing but stand-ins for the package managers and sudo that are "installed", so
// that no real package manager can run whatever the code under test does.
class PackageManagerHost {
 public:
  // The links share one target, so the name a command is run under is what tells apt-get from dnf
  // or sudo. A manager left out of the list cannot be found, since PATH holds this directory
  // alone.
  explicit PackageManagerHost(std::initializer_list<const char*> installed) {
    fs::create_directory(bin_);
    for (const char* name : installed) fs::create_symlink(ZARN_FIXTURES_DIR "/package_managers/stand-in", bin_ / name);
  }

  // The commands the stand-ins were given, one per line.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    // The log file does not exist until a first command is recorded, so a missing file means that
    // nothing ran and gives an empty list.
    std::istringstream in(fs::exists(log_file_) ? test_support::read_file(log_file_) : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Bounds how long a hanging command can hold up a test: the case where "apt-get update" hangs
  // has to wait until the limit ends it.
  const LlamaSetupLimits limits{.command = std::chrono::seconds(5), .probe = std::chrono::seconds(5)};

 private:
  // The order of these members matters: the paths are built from dir_, and the variables from the
  // paths. On destruction the environment objects go first and the directory last.
  test_support::TempDir dir_;
  const fs::path bin_ = dir_ / "bin";
  const fs::path log_file_ = dir_ / "log";
  test_support::ScopedEnv path_{"PATH", bin_.string()};
  test_support::ScopedEnv log_{"ZARN_STAND_IN_LOG", log_file_.string()};
  // Values inherited from the shell that runs the tests are kept out from here on. A
  // DEBIAN_FRONTEND set outside would also show in recorded lines such as "apt-get --help", which
  // are expected without it.
  test_support::ScopedEnv auto_setup_{"ZARN_AUTO_SETUP_LLAMA", std::nullopt};
  test_support::ScopedEnv setup_{"ZARN_SETUP_LLAMA", std::nullopt};
  test_support::ScopedEnv frontend_{"DEBIAN_FRONTEND", std::nullopt};
};

// Patterns matched against the recorded command line, with "*" as wildcard and ";" between
// alternatives in fail. The variable at the end of the line is part of the match: "*install -y
// llama-cpp *" needs the blank after the name, so it fails that package but not "llama-cpp-tools".
struct StandInBehaviour {
  std::string fail;
  std::string hang;
  // The command that puts the llama binaries on PATH when it succeeds. Left empty, an install can
  // succeed without providing them.
  std::string places;
};

// The variables last just for this call, so one case cannot steer the next. The host supplies the
// limits here, but its PATH and log variables must be in force too. Returns the error text, or "no
// error".
std::string run_setup(const PackageManagerHost& host, const StandInBehaviour& behaviour) {
  test_support::ScopedEnv fail("ZARN_STAND_IN_FAIL", behaviour.fail);
  test_support::ScopedEnv hang("ZARN_STAND_IN_HANG", behaviour.hang);
  test_support::ScopedEnv places("ZARN_STAND_IN_PLACES", behaviour.places);
  return test_support::error_text([&] { setup_llama_cpp(host.limits); });
}

const std::string kNoninteractive = " DEBIAN_FRONTEND=noninteractive";

// Managers are probed with "--help" before use. A failed update under sudo is tried once without
// it and then gives way to the next manager, but a failed install ends the set-up with an error
// even when dnf is there. Here an install that exits well counts as success; whether the binaries
// appeared is checked by ensure_llama_runtime_binaries.
TEST(LlamaSetup, PackageManagersAreTriedInOrderWithoutEverPrompting) {
  // sudo is asked about the package command itself, so a rule that allows only apt-get works,
  // and its command line holds no variable (sudo refuses one without SETENV).
  const std::string sudo_apt = "sudo -n apt-get ";
  const std::string sudo_probe = "sudo -n apt-get --version";
  const struct {
    const char* name;
    // Aggregate initialization keeps the arrays behind these lists alive as long as cases itself.
    // A list copied out of a temporary would not keep its array.
    std::initializer_list<const char*> installed;
    StandInBehaviour behaviour;
    std::string error;
    // Compared whole and in order, so an extra, missing or reordered command fails the case. The
    // row with sudo alone expects none, which shows that sudo is not probed before a manager is
    // found.
    std::vector<std::string> commands;
  } cases[] = {
      {"sudo works: the first package name that installs ends it",
       {"apt-get", "sudo", "dnf"},
       {.fail = "*install -y llama-cpp *"},
       "no error",
       {"apt-get --help", sudo_probe, sudo_apt + "update" + kNoninteractive,
        sudo_apt + "install -y llama-cpp" + kNoninteractive, sudo_apt + "install -y llama.cpp" + kNoninteractive}},
      {"sudo allowed apt-get alone, without setting variables",
       {"apt-get", "sudo"},
       {.fail = "sudo -n true;sudo -n DEBIAN_FRONTEND=*"},
       "no error",
       {"apt-get --help", sudo_probe, sudo_apt + "update" + kNoninteractive,
        sudo_apt + "install -y llama-cpp" + kNoninteractive}},
      {"sudo that wants a password is not used",
       {"apt-get", "sudo"},
       {.fail = "sudo*"},
       "no error",
       {"apt-get --help", sudo_probe, "apt-get update" + kNoninteractive,
        "apt-get install -y llama-cpp" + kNoninteractive}},
      {"a refused sudo install is never retried unprivileged",
       {"apt-get", "sudo", "dnf"},
       {.fail = "sudo*install*"},
       "apt-get install did not place llama.cpp on this host",
       {"apt-get --help", sudo_probe, sudo_apt + "update" + kNoninteractive,
        sudo_apt + "install -y llama-cpp" + kNoninteractive, sudo_apt + "install -y llama.cpp" + kNoninteractive,
        sudo_apt + "install -y llama-cpp-tools" + kNoninteractive}},
      {"package lists that cannot be updated move on to the other managers",
       {"apt-get", "sudo", "pacman"},
       {.fail = "*update*"},
       "no error",
       {"apt-get --help", sudo_probe, sudo_apt + "update" + kNoninteractive, "apt-get update" + kNoninteractive,
        "pacman --help", "pacman -S --noconfirm llama-cpp"}},
      {"a command that never ends is killed and counts as failed",
       {"apt-get", "zypper"},
       {.hang = "apt-get update*"},
       "no error",
       {"apt-get --help", "apt-get update" + kNoninteractive, "zypper --help",
        "zypper --non-interactive install llama-cpp"}},
      {"dnf alone, without sudo",
       {"dnf", "sudo"},
       {.fail = "dnf install*"},
       "dnf install did not place llama.cpp on this host",
       {"dnf --help", "dnf install -y llama-cpp", "dnf install -y llama.cpp"}},
      {"no package manager",
       {"sudo"},
       {},
       "automatic setup on this Linux host did not find a supported package manager. Install llama.cpp manually and "
       "restart.",
       {}},
  };
  for (const auto& c : cases) {
    // A new host for each case starts with an empty log and its own PATH.
    const PackageManagerHost host(c.installed);
    EXPECT_EQ(run_setup(host, c.behaviour), c.error) << c.name;
    EXPECT_EQ(host.log(), c.commands) << c.name;
  }
}

TEST(LlamaSetup, AllowedSetupIsCheckedAgainAfterwards) {
  // The blanks and the capital letter test that the value is trimmed and compared without regard
  // to case.
  const Environment allowed = Environment::fixed({{"ZARN_SETUP_LLAMA", " Yes "}});
  const config::Cli on_path = tools("llama-cli", "llama-tokenize");
  {
    const PackageManagerHost host({"dnf"});
    test_support::ScopedEnv places("ZARN_STAND_IN_PLACES", "dnf install -y llama-cpp");
    test_support::LogCapture log;
    EXPECT_EQ(test_support::error_text([&] { ensure_llama_runtime_binaries(on_path, allowed, host.limits); }), "no error");
    // The missing tools are logged as a list of "name (configured path)" inside a quoted field,
    // hence the doubled escaping.
    EXPECT_NE(log.text().find("info missing llama binaries; attempting automatic setup missing=\"[\\\"llama-cli "
                              "(llama-cli)\\\", \\\"llama-tokenize (llama-tokenize)\\\"]\""),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("info llama runtime binaries are now available\n"), std::string::npos) << log.text();
  }
  {
    // The install succeeds but places nothing, so the second check fails with its own message
    // instead of reporting success.
    const PackageManagerHost host({"dnf"});
    EXPECT_EQ(test_support::error_text([&] { ensure_llama_runtime_binaries(on_path, allowed, host.limits); }),
              "llama.cpp setup completed, but these binaries are still missing: llama-cli (llama-cli), llama-tokenize "
              "(llama-tokenize). Install manually and restart.");
  }
  {
    // "2" does not switch the set-up on. The error then explains how to enable it, and the empty
    // log shows that dnf was not even probed.
    const PackageManagerHost host({"dnf"});
    EXPECT_EQ(test_support::error_text([&] {
                ensure_llama_runtime_binaries(on_path, Environment::fixed({{"ZARN_AUTO_SETUP_LLAMA", "2"}}), host.limits);
              }),
              "required llama runtime binaries are missing: llama-cli (llama-cli), llama-tokenize (llama-tokenize). Set "
              "ZARN_AUTO_SETUP_LLAMA=1 to auto-install llama.cpp with best-effort defaults.");
    EXPECT_TRUE(host.log().empty());
  }
  // Either variable can allow the set-up, but not with just any text: "1" is accepted and "y" is
  // not.
  EXPECT_TRUE(llama_auto_setup_enabled(Environment::fixed({{"ZARN_AUTO_SETUP_LLAMA", "1"}})));
  EXPECT_FALSE(llama_auto_setup_enabled(Environment::fixed({{"ZARN_SETUP_LLAMA", "y"}})));
}

// Without sources, one working runtime of either kind is enough. With sources, the runtime of each
// kind in the table must work, so a working MLX does not make up for a broken tokenizer when a
// Gguf model is configured.
TEST(RuntimeBackends, TheToolsTheModelsNeedMustRun) {
  const ModelSourceTable gguf{{"gemma", {ModelRuntimeKind::Gguf}}};
  const ModelSourceTable mlx{{"qwen-mlx", {ModelRuntimeKind::Mlx}}};
  const config::Cli working = tools("/bin/true", "/bin/true");
  // /bin/false exists but exits with failure, and is reported as missing: a tool has to run, not
  // merely be there.
  const config::Cli no_tokenizer = tools("/bin/true", "/bin/false");
  const config::Cli nothing = tools("/missing/cli", "/missing/tokenize");
  const std::string no_runtime =
      "no supported inference runtime is available. Install llama.cpp or mlx-lm, then restart the agent.";
  const std::string no_mlx =
      "required MLX runtime is missing. Run ./scripts/setup-mlx-runtime.sh or point ZARN_MLX_PYTHON_PATH at a Python "
      "3.12+ MLX environment, then restart the agent.";
  const struct {
    // References to the locals above. Where a row gives {} for the sources, the reference binds to
    // a temporary table that lives as long as cases.
    const config::Cli& cli;
    const ModelSourceTable& sources;
    bool mlx_works;
    Environment::Variables env;
    std::string error;
  } cases[] = {
      {working, {}, false, {}, "no error"},
      {working, gguf, false, {}, "no error"},
      {nothing, {}, false, {}, no_runtime},
      {nothing, {}, true, {}, "no error"},
      {no_tokenizer, gguf, true, {},
       "required llama runtime binaries are missing: llama-tokenize (/bin/false). Set ZARN_AUTO_SETUP_LLAMA=1 to "
       "auto-install llama.cpp with best-effort defaults."},
      {nothing, mlx, true, {}, "no error"},
      {working, mlx, false, {}, no_mlx},
      {working, ModelSourceTable{{"a", {ModelRuntimeKind::Gguf}}, {"b", {ModelRuntimeKind::Mlx}}}, false, {}, no_mlx},
  };
  for (const auto& c : cases) {
    // Answers for the MLX check, so the result does not depend on a Python environment on this
    // machine.
    const MlxRuntimeProbe probe = [&c] { return c.mlx_works; };
    EXPECT_EQ(test_support::error_text([&] {
                ensure_required_runtime_backends(c.cli, c.sources, probe, Environment::fixed(c.env));
              }),
              c.error);
  }
  // Without sources and without a runtime, an allowed set-up is tried (and here finds nothing to use).
  const PackageManagerHost host({});
  const MlxRuntimeProbe no_mlx_probe = [] { return false; };
  // The message comes from the set-up and not from the missing-runtime check, which proves that
  // the set-up was reached.
  EXPECT_EQ(test_support::error_text([&] {
              ensure_required_runtime_backends(nothing, {}, no_mlx_probe,
                                               Environment::fixed({{"ZARN_AUTO_SETUP_LLAMA", "on"}}), host.limits);
            }),
            "automatic setup on this Linux host did not find a supported package manager. Install llama.cpp manually "
            "and restart.");
}

// A count of recently used models and a message alone ask for nothing, so the log stays empty
// after both first calls. Desired ids and a byte limit produce a line, in which an empty list
// prints as [] and an absent number as none.
TEST(CachePolicyHint, LoggedOnlyWhenItAsksForSomething) {
  test_support::LogCapture log;
  log_cache_policy_hint(std::nullopt);
  log_cache_policy_hint(models::NodeModelCachePolicyHint{.preserve_recently_used = 3, .message = "keep"});
  EXPECT_EQ(log.text(), "");
  log_cache_policy_hint(models::NodeModelCachePolicyHint{.desired_model_ids = {"gemma"}, .max_cache_bytes = 1024});
  EXPECT_EQ(log.text(),
            "info received model cache policy hint desired_models=\"[\\\"gemma\\\"]\" protected_models=[] "
            "max_cache_bytes=1024 target_free_bytes=none preserve_recently_used=none\n");
}

}  // namespace
}  // namespace zarn::model_cache
