/*
 * Turns settings and a model source into the numbers, paths and strings that llama.cpp command
 * lines are built from. The argument builders append to the caller's list, so the caller decides
 * the order of the groups. Blank text settings are made equal to absent ones by
 * `non_blank_option`. The draft lookup goes from the explicit path through the map to the
 * directory search and stops at the first answer. No state is kept between calls.
 */
#include "src/backends/llama/llama_args.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "core/crypto/digest.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zarn::backends {

namespace fs = std::filesystem;
using model_cache::HuggingFaceModel;
using model_cache::LocalModel;
using model_cache::ModelSource;

namespace {

constexpr std::uint32_t kLargestU32 = std::numeric_limits<std::uint32_t>::max();

// Tests before adding, because an unsigned sum past the maximum would wrap to a small number and
// yield a context far too small.
std::uint32_t add_saturating_u32(std::uint32_t a, std::uint32_t b) noexcept {
  return b > kLargestU32 - a ? kLargestU32 : a + b;
}

// A plain cast would keep the low 32 bits: a prompt of 5 GiB would count as 1 GiB instead of the
// maximum.
std::uint32_t clamp_to_u32(std::size_t value) noexcept {
  return static_cast<std::uint32_t>(std::min<std::size_t>(value, kLargestU32));
}

// The repository of a Hugging Face source or the path of a local one, as text.
std::string source_location_text(const ModelSource& source) {
  if (const auto* hub = std::get_if<HuggingFaceModel>(&source.location)) return hub->repository;
  // `std::get` throws if the source holds neither alternative, so a new kind of source needs a
  // branch here.
  return std::get<LocalModel>(source.location).path.string();
}

// Matches anywhere in the name, so "Model-Smaller.gguf" counts as well as "model-draft.gguf".
bool names_a_draft(std::string_view file_name) {
  const std::string lower = text::ascii_lowercase(file_name);
  return lower.find("draft") != std::string::npos || lower.find("speculative") != std::string::npos ||
         lower.find("small") != std::string::npos;
}

bool is_draft_candidate(const fs::directory_entry& entry, const fs::path& model) {
  std::error_code ec;
  if (!entry.is_regular_file(ec) || ec) return false;
  const std::string extension = entry.path().extension().string();
  // The extension includes its dot, hence five characters; the length test spares other files the
  // lower-casing.
  if (extension.size() != 5 || text::ascii_lowercase(extension) != ".gguf") return false;
  const std::string name = entry.path().filename().string();
  if (!json::utf8::is_valid(name) || !names_a_draft(name)) return false;
  // Compares the spelling of the paths, which works because the directory listed is the parent of
  // this same model path.
  return entry.path() != model;
}

}  // namespace

// Example: a 10-byte prompt with `max_tokens` 1000 needs 3 + 1000 + 512 = 1515. With a floor of
// 512 the size goes 512, 1024, 2048, and 2048 is returned if `context_size` is 8192, but 1800 if
// it is 1800.
std::uint32_t effective_llama_context_size(std::uint32_t context_size, std::uint32_t min_context_size,
                                           bool adaptive_context, std::string_view prompt,
                                           std::uint32_t max_tokens) noexcept {
  if (!adaptive_context) return std::max<std::uint32_t>(context_size, 1);
  const std::uint32_t bytes = clamp_to_u32(prompt.size());
  // Rounds up without adding 3 first, which could overflow for a clamped length: 10 bytes give 2 +
  // 1 = 3 tokens.
  const std::uint32_t estimate = std::max<std::uint32_t>(bytes / 4 + (bytes % 4 != 0 ? 1 : 0), 1);
  const std::uint32_t need = add_saturating_u32(add_saturating_u32(estimate, max_tokens), 512);
  const std::uint32_t floor = std::max<std::uint32_t>(min_context_size, 512);
  const std::uint32_t target = std::min(need, context_size);
  std::uint32_t size = floor;
  while (size < target) {
    // Doubling 2^31 would wrap to 0, and 0 stays 0 when doubled, so the loop would never end.
    if (size >= (std::uint32_t{1} << 31)) {
      size = kLargestU32;
      break;
    }
    size *= 2;
  }
  // The outer maximum matters when `context_size` lies below the floor: with 256 and a floor of
  // 512 the result is 512.
  return std::max(floor, std::min(context_size, size));
}

std::optional<fs::path> llama_prompt_cache_path(const std::optional<std::string>& cache_dir, const ModelSource& source,
                                                std::uint32_t context_size) {
  if (!cache_dir) return std::nullopt;
  // The context size is part of the identity, so the same model at 2048 and at 4096 gets two
  // files. Hashing also turns a descriptor of any length or with slashes into one plain file name.
  const std::string identity = source.descriptor() + ":" + std::to_string(context_size);
  return fs::path(*cache_dir) / (crypto::sha256_hex(identity) + ".cache");
}

std::optional<fs::path> llama_draft_model_path_for_source(const LlamaDraftSettings& settings,
                                                          const ModelSource& source) {
  if (auto explicit_path = non_blank_option(settings.llama_draft_model_path)) return fs::path(*explicit_path);
  // A map without an entry for this source does not end the lookup; the automatic search still
  // gets its turn.
  if (auto mapped = mapped_llama_draft_model_path(source, settings.llama_draft_model_map)) return mapped;
  if (settings.llama_auto_draft_model) return auto_llama_draft_model_path(source);
  return std::nullopt;
}

std::optional<fs::path> mapped_llama_draft_model_path(const ModelSource& source,
                                                      const std::optional<std::string>& map) {
  // This local owns the text that `piece`, `key` and `value` look into, so it has to outlive the
  // loop; a match is copied into a string of its own.
  const std::optional<std::string> pieces = non_blank_option(map);
  if (!pieces) return std::nullopt;
  const std::string descriptor = source.descriptor();
  const std::string location = source_location_text(source);
  for (const std::string_view piece : text::split_any(*pieces, ";,")) {
    // Splits at the first "=", so a path may contain one: "m=/d/x=1.gguf" gives the key "m" and
    // the value "/d/x=1.gguf".
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = text::trim(piece.substr(0, equals));
    const std::string_view value = text::trim(piece.substr(equals + 1));
    // Skipped before the key is compared, so in "m=,m=/d/a.gguf" the second piece still matches
    // "m".
    if (value.empty()) continue;
    if (key == descriptor || key == location) return fs::path(std::string(value));
  }
  return std::nullopt;
}

std::optional<fs::path> auto_llama_draft_model_path(const ModelSource& source) {
  const auto* local = std::get_if<LocalModel>(&source.location);
  if (source.runtime_kind != model_cache::ModelRuntimeKind::Gguf || local == nullptr) return std::nullopt;
  const fs::path directory = local->path.parent_path();
  // A bare file name such as "model.gguf" has no parent path; the working directory is not
  // searched in its place.
  if (directory.empty()) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator entries(directory, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::uintmax_t, fs::path>> candidates;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    // An error in mid-listing ends the search but keeps the candidates found so far.
    if (ec) break;
    if (!is_draft_candidate(*entries, local->path)) continue;
    std::error_code size_error;
    std::uintmax_t size = entries->file_size(size_error);
    // The largest value puts the file last, yet it can still be chosen when it is the sole
    // candidate.
    if (size_error) size = std::numeric_limits<std::uintmax_t>::max();
    candidates.emplace_back(size, entries->path());
  }
  if (candidates.empty()) return std::nullopt;
  // Sorts by size alone; comparing whole pairs would order equal sizes by path.
  std::ranges::stable_sort(candidates, {}, &std::pair<std::uintmax_t, fs::path>::first);
  return candidates.front().second;
}

void apply_llama_runtime_tuning_args(ArgList& args, const LlamaTuningSettings& settings) {
  args.insert(args.end(), {"--flash-attn", settings.llama_flash_attn ? "on" : "off"});
  if (auto k = non_blank_option(settings.llama_cache_type_k)) args.insert(args.end(), {"--cache-type-k", *k});
  if (auto v = non_blank_option(settings.llama_cache_type_v)) args.insert(args.end(), {"--cache-type-v", *v});
  // Absent and 0 are treated alike, which leaves the size to llama.cpp's own default.
  if (settings.llama_batch_size.value_or(0) != 0) {
    args.insert(args.end(), {"--batch-size", std::to_string(*settings.llama_batch_size)});
  }
  if (settings.llama_ubatch_size.value_or(0) != 0) {
    args.insert(args.end(), {"--ubatch-size", std::to_string(*settings.llama_ubatch_size)});
  }
}

void apply_llama_rpc_args(ArgList& args, const std::optional<std::string>& rpc_servers,
                          const std::optional<std::string>& tensor_split) {
  if (auto rpc = non_blank_option(rpc_servers)) args.insert(args.end(), {"--rpc", *rpc});
  if (auto split = non_blank_option(tensor_split)) args.insert(args.end(), {"--tensor-split", *split});
}

std::optional<std::string> non_blank_option(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void apply_llama_model_args(ArgList& args, const ModelSource& source) {
  if (const auto* hub = std::get_if<HuggingFaceModel>(&source.location)) {
    args.insert(args.end(), {"--hf-repo", hub->repository});
  } else {
    args.insert(args.end(), {"--model", std::get<LocalModel>(source.location).path.string()});
  }
}

// One predicted token is enough, because the model has to be fetched and loaded before it.
// "--single-turn" makes the tool exit after its answer instead of waiting for more input.
async::Command hugging_face_warmup_command(const std::string& llama_cli_path, const std::string& repository,
                                           std::uint32_t context_size, std::optional<std::uint16_t> threads,
                                           const std::optional<std::string>& gpu_layers) {
  async::Command command{.program = llama_cli_path,
                         .args = {"--hf-repo", repository, "--prompt", "hello", "--n-predict", "1", "--log-disable",
                                  "--no-escape", "--no-display-prompt", "--no-show-timings", "--simple-io",
                                  "--single-turn", "--ctx-size", std::to_string(context_size)}};
  if (threads) command.args.insert(command.args.end(), {"--threads", std::to_string(*threads)});
  if (gpu_layers) command.args.insert(command.args.end(), {"--gpu-layers", *gpu_layers});
  return command;
}

}  // namespace zarn::backends
