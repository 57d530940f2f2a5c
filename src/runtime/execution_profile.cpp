// The two views of the runtime that the node reports about itself: its execution profile and
// how many jobs it runs at once.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "core/crypto/digest.hpp"
#include "core/json/utf8.hpp"
#include "src/async/kept_measure.hpp"
#include "src/async/process.hpp"
#include "src/backends/mlx/mlx_helper.hpp"
#include "src/config/environment.hpp"
#include "src/config/process.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {
namespace {

// A probe is a child process started and waited for on the blocking pool; one that hangs must
// not hold a heartbeat or a registration for long, yet a slow host must not lose a backend that
// works: the MLX probe imports mlx_lm and transformers, which can take several seconds on a cold
// Mac, and a large llama.cpp build on a busy disk can take as long to answer "--help".
constexpr std::chrono::seconds kProbeTimeLimit{30};
// Each probe runs two programs. The first caller (the registration or the start-up report)
// waits for a first outcome that long at most; every later one gets the kept outcome.
constexpr std::chrono::seconds kFirstProbePatience = 2 * kProbeTimeLimit + std::chrono::seconds(5);

struct ManagedArtifact {
  std::string model_id;
  std::filesystem::path path;
  bool directory = false;
};

// Appends "{file}:{device}:{inode}:{size}:{mode}:{modified}" of the file a start of `program`
// would run, or "-" when none would be found; by hand, as every heartbeat builds two.
void append_program_file_stamp(std::string& out, const std::string& program) {
  const std::optional<std::string> found = async::find_program({.program = program});
  struct stat info {};
  if (!found || ::stat(found->c_str(), &info) != 0) {
    out += '-';
    return;
  }
  const auto append_number = [&out](char separator, auto number) {
    char digits[24];
    out += separator;
    out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
  };
  out += *found;
  append_number(':', info.st_dev);
  append_number(':', info.st_ino);
  append_number(':', info.st_size);
  append_number(':', info.st_mode);
  append_number(':', info.st_mtim.tv_sec);
  append_number('.', info.st_mtim.tv_nsec);
}

// What the llama.cpp probe's outcome is kept under: the search path and both tool files as a
// start would find them.
std::string llama_tools_key(const std::string& cli_path, const std::string& tokenize_path) {
  std::string key = config::search_path();
  key += '\n';
  append_program_file_stamp(key, cli_path);
  key += '\n';
  append_program_file_stamp(key, tokenize_path);
  return key;
}

bool mlx_runtime_available_with(config::RefreshedValue<std::string, bool>& probe, const std::string& python_path,
                                std::optional<std::chrono::milliseconds> time_limit) {
  // The interpreter is looked up on the search path when it has no slash.
  return probe.get(config::search_path(),
                   [&] { return backends::mlx_runtime_is_available(python_path, time_limit); });
}

bool llama_tools_work_with(config::RefreshedValue<std::string, bool>& probe, const std::string& cli_path,
                           const std::string& tokenize_path, std::chrono::milliseconds time_limit) {
  return probe.get(llama_tools_key(cli_path, tokenize_path), [&] {
    return config::command_works_within(cli_path, time_limit) && config::command_works_within(tokenize_path, time_limit);
  });
}

std::string joined_backends(const std::vector<RuntimeBackend>& backends) {
  std::string text;
  for (const RuntimeBackend backend : backends) {
    if (!text.empty()) text += '+';
    text += runtime_backend_text(backend);
  }
  return text;
}

// The first hint of the configured sources; else of the staged GGUF files, each read by its file
// name as a local GGUF source would be.
std::optional<std::string> first_quantization_hint(const ModelSourceTable& sources,
                                                   const std::vector<ManagedArtifact>& managed) {
  for (const auto& [id, source] : sources) {
    if (auto hint = source.quantization_hint()) return hint;
  }
  for (const ManagedArtifact& artifact : managed) {
    if (artifact.directory) continue;
    const std::filesystem::path name = artifact.path.filename();
    if (!json::utf8::is_valid(name.native())) continue;
    const ModelSource file{.runtime_kind = model_cache::ModelRuntimeKind::Gguf, .location = model_cache::LocalModel{name}};
    if (auto hint = file.quantization_hint()) return hint;
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t LlamaCliRuntime::effective_max_concurrent_jobs(const config::Cli& cli) const {
  std::uint16_t cap = std::max<std::uint16_t>(cli.max_concurrent_jobs, 1);
  if (mlx_workers_->enabled() && has_mlx_source()) {
    const std::uint16_t limit = std::max<std::uint16_t>(mlx_workers_->effective_worker_limit(), 1);
    cap = std::min({cap, mlx_workers_->configured_worker_count(), limit});
  }
  return cap;
}

async::KeptMeasure<std::string, bool> LlamaCliRuntime::kept_llama_tools_probe(
    std::shared_ptr<config::RefreshedValue<std::string, bool>> probe, std::string cli_path, std::string tokenize_path) {
  auto measure = [probe = std::move(probe), cli_path = std::move(cli_path),
                  tokenize_path = std::move(tokenize_path)](const std::string&) {
    return llama_tools_work_with(*probe, cli_path, tokenize_path, kProbeTimeLimit);
  };
  return {std::move(measure), false, kFirstProbePatience};
}

async::KeptMeasure<std::string, bool> LlamaCliRuntime::kept_mlx_runtime_probe(
    std::shared_ptr<config::RefreshedValue<std::string, bool>> probe, std::string python_path) {
  auto measure = [probe = std::move(probe), python_path = std::move(python_path)](const std::string&) {
    return mlx_runtime_available_with(*probe, python_path, kProbeTimeLimit);
  };
  return {std::move(measure), false, kFirstProbePatience};
}

boost::asio::awaitable<std::vector<RuntimeBackend>> LlamaCliRuntime::supported_runtime_backends() const {
  std::vector<RuntimeBackend> backends;
  for (const auto& [id, source] : model_sources_) {
    backends.push_back(source.runtime_kind == model_cache::ModelRuntimeKind::Mlx ? RuntimeBackend::Mlx
                                                                                 : RuntimeBackend::LlamaCpp);
  }
  // A GGUF source already names llama.cpp; its tools need not be asked again. A probe stats the
  // tool files and starts them, which a hung mount holds: every caller gets the outcome kept
  // from the last probe while the next one runs on the blocking pool.
  if (std::ranges::find(backends, RuntimeBackend::LlamaCpp) == backends.end() &&
      co_await llama_tools_kept_.get(llama_cli_path_ + '\n' + llama_tokenize_path_)) {
    backends.push_back(RuntimeBackend::LlamaCpp);
  }
  if (std::ranges::find(backends, RuntimeBackend::Mlx) == backends.end() &&
      co_await mlx_runtime_kept_.get(mlx_python_path_)) {
    backends.push_back(RuntimeBackend::Mlx);
  }
  std::ranges::sort(backends);
  backends.erase(std::unique(backends.begin(), backends.end()), backends.end());
  co_return backends;
}

bool LlamaCliRuntime::mlx_runtime_available(std::optional<std::chrono::milliseconds> time_limit) const {
  return mlx_runtime_available_with(*mlx_runtime_probe_, mlx_python_path_, time_limit);
}

bool LlamaCliRuntime::llama_tools_work(std::chrono::milliseconds time_limit) const {
  return llama_tools_work_with(*llama_tools_probe_, llama_cli_path_, llama_tokenize_path_, time_limit);
}

boost::asio::awaitable<models::NodeExecutionProfile> LlamaCliRuntime::execution_profile() const {
  std::vector<std::string> entries;
  for (const auto& [id, source] : model_sources_) entries.push_back(fmt::format("{}={}", id, source.descriptor()));

  // The inventory is copied out so that the lock is free again before any probe runs.
  std::vector<ManagedArtifact> managed;
  {
    auto state = co_await managed_state_->lock();
    for (const auto& [id, model] : state->inventory) {
      managed.push_back({id, model.staged_path, model.kind == model_cache::ModelRuntimeKind::Mlx});
    }
  }
  for (const ManagedArtifact& artifact : managed) {
    entries.push_back(fmt::format("{}=managed:{}", artifact.model_id, json::utf8::to_valid_lossy(artifact.path.native())));
  }
  // Byte order, so that the digest does not depend on the order of the configuration.
  std::ranges::sort(entries);

  models::NodeExecutionProfile profile;
  if (!entries.empty()) profile.model_artifact_hash = crypto::sha256_hex(fmt::format("{}", fmt::join(entries, ";")));
  profile.quantization = first_quantization_hint(model_sources_, managed);
  const std::vector<RuntimeBackend> backends = co_await supported_runtime_backends();
  profile.runtime_backend = joined_backends(backends);
  profile.context_window = context_size_;
  profile.tokenizer_revision = llama_tokenize_path_;
  co_return profile;
}

}  // namespace zarn::runtime
