#include "src/model_cache/runtime_binaries.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <exception>

#include "core/error/error.hpp"
#include "src/config/logging.hpp"
#include "src/config/process.hpp"

namespace zarn::model_cache {
namespace {

// A tool that has not answered "--help" by then does not work: a large build on a busy disk
// answers well within it, and one that hangs must not hold the start-up or a preflight for good.
constexpr std::chrono::seconds kToolCheckLimit{30};

// The managers after apt-get, each tried without sudo, package names in order.
struct PackageManager {
  const char* program;
  std::vector<std::string> install_args;  // the package name follows
  std::vector<std::string> packages;
  const char* failure;
};

const std::vector<PackageManager>& other_package_managers() {
  static const std::vector<PackageManager> managers = {
      {"dnf", {"install", "-y"}, {"llama-cpp", "llama.cpp"}, "dnf install did not place llama.cpp on this host"},
      {"pacman", {"-S", "--noconfirm"}, {"llama-cpp", "llama.cpp"}, "pacman install did not place llama.cpp on this host"},
      {"zypper", {"--non-interactive", "install"}, {"llama-cpp", "llama.cpp"},
       "zypper install did not place llama.cpp on this host"},
  };
  return managers;
}

// Whether one set-up command succeeded; its error only goes to the log of the run itself.
bool attempt(const std::string& program, const std::vector<std::string>& args, const config::SetupCommandOptions& options) {
  try {
    config::run_setup_command(program, args, options);
    return true;
  } catch (const std::exception& e) {
    spdlog::debug(config::log_line("setup command failed", {{"error", format_error_chain(e)}}));
    return false;
  }
}

// Whether sudo runs apt-get here without asking for a password. Asking about apt-get itself
// lets a rule that allows only the package command do, not just one that allows everything.
bool sudo_runs_apt_get(std::chrono::milliseconds limit) {
  return config::command_succeeds_within("sudo", {"-n", "apt-get", "--version"}, limit);
}

enum class AptResult {
  NoPackageLists,  // no form of the update worked: the next manager is tried
  Installed,
  NotPlaced,
};

AptResult install_with_apt_get(const LlamaSetupLimits& limits) {
  // sudo refuses a variable on its command line unless a rule allows setting it, and usually
  // resets the environment: standard input from /dev/null is what keeps apt from asking.
  const config::SetupCommandOptions options{.time_limit = limits.command,
                                            .environment = {{"DEBIAN_FRONTEND", "noninteractive"}}};
  const bool sudo = sudo_runs_apt_get(limits.probe);
  const bool updated = (sudo && attempt("sudo", {"-n", "apt-get", "update"}, options)) ||
                       attempt("apt-get", {"update"}, options);
  if (!updated) return AptResult::NoPackageLists;
  for (const char* package : {"llama-cpp", "llama.cpp", "llama-cpp-tools"}) {
    const bool installed = sudo ? attempt("sudo", {"-n", "apt-get", "install", "-y", package}, options)
                                : attempt("apt-get", {"install", "-y", package}, options);
    if (installed) return AptResult::Installed;
  }
  return AptResult::NotPlaced;
}

}  // namespace

std::vector<std::string> missing_llama_runtime_binaries(const config::Cli& cli) {
  std::vector<std::string> missing;
  if (!config::command_works_within(cli.llama_cli_path, kToolCheckLimit)) {
    missing.push_back(fmt::format("llama-cli ({})", cli.llama_cli_path));
  }
  if (!config::command_works_within(cli.llama_tokenize_path, kToolCheckLimit)) {
    missing.push_back(fmt::format("llama-tokenize ({})", cli.llama_tokenize_path));
  }
  return missing;
}

bool llama_auto_setup_enabled(const config::Environment& env) {
  return config::is_truthy_env_var("ZARN_AUTO_SETUP_LLAMA", env) || config::is_truthy_env_var("ZARN_SETUP_LLAMA", env);
}

void setup_llama_cpp(const LlamaSetupLimits& limits) {
  if (config::command_works_within("apt-get", limits.probe)) {
    switch (install_with_apt_get(limits)) {
      case AptResult::Installed:
        return;
      case AptResult::NotPlaced:
        throw Error("apt-get install did not place llama.cpp on this host");
      case AptResult::NoPackageLists:
        break;
    }
  }
  const config::SetupCommandOptions options{.time_limit = limits.command};
  for (const PackageManager& manager : other_package_managers()) {
    if (!config::command_works_within(manager.program, limits.probe)) continue;
    for (const std::string& package : manager.packages) {
      std::vector<std::string> args = manager.install_args;
      args.push_back(package);
      if (attempt(manager.program, args, options)) return;
    }
    throw Error(manager.failure);
  }
  throw Error(
      "automatic setup on this Linux host did not find a supported package manager. Install llama.cpp manually and "
      "restart.");
}

void ensure_llama_runtime_binaries(const config::Cli& cli, const config::Environment& env,
                                   const LlamaSetupLimits& limits) {
  const std::vector<std::string> missing = missing_llama_runtime_binaries(cli);
  if (missing.empty()) return;
  if (!llama_auto_setup_enabled(env)) {
    throw Error(fmt::format(
        "required llama runtime binaries are missing: {}. Set ZARN_AUTO_SETUP_LLAMA=1 to auto-install llama.cpp "
        "with best-effort defaults.",
        fmt::join(missing, ", ")));
  }
  spdlog::info(config::log_line("missing llama binaries; attempting automatic setup", {{"missing", config::log_list(missing)}}));
  setup_llama_cpp(limits);
  const std::vector<std::string> still_missing = missing_llama_runtime_binaries(cli);
  if (!still_missing.empty()) {
    throw Error(fmt::format("llama.cpp setup completed, but these binaries are still missing: {}. Install manually and restart.",
                            fmt::join(still_missing, ", ")));
  }
  spdlog::info("llama runtime binaries are now available");
}

}  // namespace zarn::model_cache
