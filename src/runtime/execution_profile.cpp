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
#include "src/async/offload.hpp"
#include "src/async/process.hpp"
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

// A probe's kept outcome, or the probe run on the blocking pool when none is fresh.
template <class Probe>
boost::asio::awaitable<bool> kept_or_probed(std::optional<bool> kept, Probe probe) {
  if (kept) co_return *kept;
  const bool probed = co_await async::offload(std::move(probe));
  co_return probed;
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

boost::asio::awaitable<std::vector<RuntimeBackend>> LlamaCliRuntime::supported_runtime_backends() const {
  std::vector<RuntimeBackend> backends;
  for (const auto& [id, source] : model_sources_) {
    backends.push_back(source.runtime_kind == model_cache::ModelRuntimeKind::Mlx ? RuntimeBackend::Mlx
                                                                                 : RuntimeBackend::LlamaCpp);
  }
  // A GGUF source already names llama.cpp; its tools need not be asked again. The tool files'
  // stamps are stat calls, which a hung mount holds: they are measured on the blocking pool and
  // served kept, and a probe outcome is only read for a key that is known.
  if (std::ranges::find(backends, RuntimeBackend::LlamaCpp) == backends.end()) {
    static const async::KeptMeasure<std::pair<std::string, std::string>, std::optional<std::string>> kept_key(
        [](const std::pair<std::string, std::string>& tools) -> std::optional<std::string> {
          return llama_tools_key(tools.first, tools.second);
        },
        std::nullopt);
    std::pair<std::string, std::string> tools{llama_cli_path_, llama_tokenize_path_};
    const std::optional<std::string> key = co_await kept_key.get(std::move(tools));
    const std::optional<bool> kept = key ? llama_tools_probe_->fresh(*key) : std::nullopt;
    auto probe = [this] { return llama_tools_work(kProbeTimeLimit); };
    if (co_await kept_or_probed(kept, std::move(probe))) backends.push_back(RuntimeBackend::LlamaCpp);
  }
  if (std::ranges::find(backends, RuntimeBackend::Mlx) == backends.end()) {
    const std::optional<bool> kept = mlx_runtime_probe_->fresh(config::search_path());
    auto probe = [this] { return mlx_runtime_available(kProbeTimeLimit); };
    if (co_await kept_or_probed(kept, std::move(probe))) backends.push_back(RuntimeBackend::Mlx);
  }
  std::ranges::sort(backends);
  backends.erase(std::unique(backends.begin(), backends.end()), backends.end());
  co_return backends;
}

bool LlamaCliRuntime::llama_tools_work(std::chrono::milliseconds time_limit) const {
  return llama_tools_probe_->get(llama_tools_key(llama_cli_path_, llama_tokenize_path_), [&] {
    return config::command_works_within(llama_cli_path_, time_limit) &&
           config::command_works_within(llama_tokenize_path_, time_limit);
  });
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
