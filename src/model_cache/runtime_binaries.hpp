#pragma once
// Whether the llama.cpp tools the configuration names can run on this host, and getting them
// there: the automatic set-up through the host's package manager that the operator may allow
// through the environment. Every run here is blocking: call these off the async threads.

#include <chrono>
#include <string>
#include <vector>

#include "src/config/cli.hpp"
#include "src/config/environment.hpp"

namespace zarn::model_cache {

// "llama-cli ({})" and then "llama-tokenize ({})", each with the configured command, for the
// tools that do not answer "--help" successfully within 30 s; empty when both do.
std::vector<std::string> missing_llama_runtime_binaries(const config::Cli& cli);

// Whether ZARN_AUTO_SETUP_LLAMA, or else ZARN_SETUP_LLAMA, reads "1", "on", "yes" or "true".
bool llama_auto_setup_enabled(const config::Environment& env = config::Environment::process());

struct LlamaSetupLimits {
  // How long one package-manager command may run before it is killed and counts as failed.
  std::chrono::milliseconds command = std::chrono::minutes(20);
  // How long "{manager} --help" and "sudo -n apt-get --version" may take to tell whether they work.
  std::chrono::milliseconds probe = std::chrono::seconds(10);
};

// Installs llama.cpp with the first package manager that answers "--help": apt-get (update,
// then "install -y" of llama-cpp, llama.cpp, llama-cpp-tools; through "sudo -n" when
// "sudo -n apt-get --version" succeeds; an update that fails in every form moves on to the next
// manager), dnf, pacman, zypper (each without sudo). Commands never prompt: stdin is /dev/null,
// DEBIAN_FRONTEND=noninteractive is set in the environment of the apt-get runs (sudo may drop
// it), sudo never asks for a password, each has a time limit. The
// errors of single attempts are dropped; throws `Error` "{manager} install did not place
// llama.cpp on this host" or "automatic setup on this Linux host did not find a supported
// package manager. Install llama.cpp manually and restart.".
void setup_llama_cpp(const LlamaSetupLimits& limits = {});

// Succeeds when both tools run. Otherwise, with the automatic set-up allowed, logs "missing
// llama binaries; attempting automatic setup", runs setup_llama_cpp (its error is thrown) and
// checks again ("llama.cpp setup completed, but these binaries are still missing: {list}.
// Install manually and restart."); without it, throws "required llama runtime binaries are
// missing: {list}. Set ZARN_AUTO_SETUP_LLAMA=1 to auto-install llama.cpp with best-effort
// defaults.".
void ensure_llama_runtime_binaries(const config::Cli& cli,
                                   const config::Environment& env = config::Environment::process(),
                                   const LlamaSetupLimits& limits = {});

}  // namespace zarn::model_cache
