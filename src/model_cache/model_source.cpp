/*
 * Turns the configured source option into a table keyed by public model id, and derives the texts
 * by which a source is known. parse_model_sources cuts the option into entries, parse_source_text
 * settles location and runtime, and canonical_public_model_id picks a base name and normalizes it.
 * That id is both the table key and the only prefix an entry may give, so a change to the naming
 * rules also changes which configured prefixes are accepted. Local sources touch the file system
 * twice: when parsed and whenever their id is derived.
 */
#include "src/model_cache/model_source.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/paths.hpp"

namespace zarn::model_cache {
namespace {

using paths::path_text;

// Lower-case ASCII letters, digits, "." and "_" kept; every run of anything else one "-"; no "-"
// at either end.
std::string canonical_model_id(std::string_view name) {
  // A dash is written only when the next kept character arrives, so a run at the end leaves
  // nothing, and the empty test drops one at the start. "Gemma 3:Q4_K_M" becomes "gemma-3-q4_k_m".
  std::string id;
  bool pending_dash = false;
  for (const char c : text::ascii_lowercase(name)) {
    if (text::is_ascii_alnum(c) || c == '.' || c == '_') {
      if (pending_dash && !id.empty()) id += '-';
      pending_dash = false;
      id += c;
    } else {
      pending_dash = true;
    }
  }
  return id;
}

// For a GGUF source "org/gemma-GGUF:Q4_K_M" the quantization is split off first, which lets the
// suffix test see "gemma-GGUF"; the result is "gemma:Q4_K_M".
std::string hugging_face_base_name(const std::string& repository_text, ModelRuntimeKind kind) {
  const std::string_view trimmed = text::trim(repository_text);
  std::string_view repository = trimmed;
  std::optional<std::string_view> quantization;
  if (const auto colon = trimmed.find(':'); colon != std::string_view::npos) {
    const std::string_view after = text::trim(trimmed.substr(colon + 1));
    // A colon with only blanks after it gives no quantization, and the repository text then stays
    // whole, colon included.
    if (!after.empty()) {
      repository = text::trim(trimmed.substr(0, colon));
      quantization = after;
    }
  }
  // Without a "/" rfind returns npos, and npos + 1 wraps to 0, so the whole text is the base name.
  std::string_view base = repository.substr(repository.rfind('/') + 1);
  if (kind == ModelRuntimeKind::Gguf && base.size() >= 5 && (base.ends_with("-GGUF") || base.ends_with("-gguf"))) {
    base.remove_suffix(5);
  }
  // Reached with an empty base by "org/", or by a GGUF repository whose last segment is just
  // "-GGUF".
  if (text::trim(base).empty()) throw Error(fmt::format("invalid Hugging Face model source '{}'", repository_text));
  return quantization ? fmt::format("{}:{}", base, *quantization) : std::string(base);
}

std::string local_base_name(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw on a file system error; the path is then named like a
  // file.
  const bool directory = std::filesystem::is_directory(path, error);
  // A path written with a trailing "/" still names its last directory.
  std::filesystem::path last = path.filename();
  if (last.empty()) last = path.parent_path().filename();
  // Only files lose an extension: the stem of a directory "Qwen3.6-27B" would be cut to "Qwen3".
  const std::filesystem::path name = directory ? last : last.stem();
  const std::string& bytes = name.native();
  const bool usable = !bytes.empty() && name != "." && name != ".." && json::utf8::is_valid(bytes) &&
                      !text::trim(bytes).empty();
  if (!usable) throw Error(fmt::format("invalid local model path '{}'", path_text(path)));
  return bytes;
}

// The location and kind of one source text (the part after "model id=", trimmed).
ModelSource parse_source_text(std::string_view source_text) {
  if (source_text.empty()) throw Error("model source must not be empty");
  std::optional<ModelRuntimeKind> kind;
  // The runtime prefix is matched in lower case only and comes before "hf:", as in
  // "mlx:hf:org/name".
  if (source_text.size() >= 5 && source_text.starts_with("gguf:")) {
    kind = ModelRuntimeKind::Gguf;
    source_text.remove_prefix(5);
  } else if (source_text.size() >= 4 && source_text.starts_with("mlx:")) {
    kind = ModelRuntimeKind::Mlx;
    source_text.remove_prefix(4);
  }
  source_text = text::trim(source_text);

  if (source_text.starts_with("hf:")) {
    const std::string_view repository = text::trim(source_text.substr(3));
    if (repository.empty()) throw Error("hugging Face model source must not be empty");
    // Searches the whole repository text, so "mlx" in the owner's part counts too. An explicit
    // prefix wins over this guess: "gguf:hf:org/mlx-test" stays Gguf.
    const bool mlx_name = text::ascii_lowercase(repository).find("mlx") != std::string::npos;
    return {.runtime_kind = kind.value_or(mlx_name ? ModelRuntimeKind::Mlx : ModelRuntimeKind::Gguf),
            .location = HuggingFaceModel{std::string(repository)}};
  }
  std::filesystem::path path = paths::expand_path(source_text);
  if (!paths::metadata_readable(path)) throw Error(fmt::format("model path does not exist: {}", path_text(path)));
  std::error_code error;
  const bool directory = std::filesystem::is_directory(path, error);
  return {.runtime_kind = kind.value_or(directory ? ModelRuntimeKind::Mlx : ModelRuntimeKind::Gguf),
          .location = LocalModel{std::move(path)}};
}

}  // namespace

std::string_view runtime_kind_text(ModelRuntimeKind kind) noexcept {
  return kind == ModelRuntimeKind::Mlx ? "mlx" : "gguf";
}

// The runtime is part of the text, so one repository configured for both runtimes has two
// different descriptors.
std::string ModelSource::descriptor() const {
  if (const auto* hub = std::get_if<HuggingFaceModel>(&location)) {
    return fmt::format("{}:hf:{}", runtime_kind_text(runtime_kind), hub->repository);
  }
  return fmt::format("{}:local:{}", runtime_kind_text(runtime_kind), path_text(std::get<LocalModel>(location).path));
}

std::optional<std::string> ModelSource::quantization_hint() const {
  if (runtime_kind == ModelRuntimeKind::Mlx) return std::nullopt;
  const std::string text = descriptor();
  // "gguf:local:/models/gemma-Q4_K_M.gguf" is cut into pieces among which "Q4" is the first to
  // pass; "K" and "M" are separate pieces and not part of the hint.
  for (const std::string_view raw : text::split_any(text, "-/_.")) {
    const std::string_view piece = text::trim(raw);
    if (piece.size() >= 2 && piece.front() == 'Q' && std::ranges::all_of(piece.substr(1), text::is_ascii_alnum)) {
      return std::string(piece);
    }
  }
  return std::nullopt;
}

std::string ModelSource::canonical_public_model_id() const {
  if (const auto* hub = std::get_if<HuggingFaceModel>(&location)) {
    return canonical_model_id(hugging_face_base_name(hub->repository, runtime_kind));
  }
  return canonical_model_id(local_base_name(std::get<LocalModel>(location).path));
}

ModelSourceTable parse_model_sources(std::string_view option) {
  ModelSourceTable sources;
  // A blank option is valid and means no sources; one such as ";;" has only blank entries and ends
  // in the error after the loop.
  if (text::trim(option).empty()) return sources;
  for (const std::string_view raw_entry : text::split_any(option, ";")) {
    const std::string_view entry = text::trim(raw_entry);
    if (entry.empty()) continue;

    std::optional<std::string_view> given_id;
    std::string_view source_text = entry;
    // The first "=" separates id and source, so a path that itself holds "=" needs its id written
    // in front: "a-b=/models/a=b.gguf".
    if (const auto equals = entry.find('='); equals != std::string_view::npos) {
      given_id = text::trim(entry.substr(0, equals));
      source_text = text::trim(entry.substr(equals + 1));
      if (given_id->empty() || source_text.empty()) {
        throw Error(fmt::format("invalid model mapping '{}', model and source must both be present", entry));
      }
    }
    ModelSource source = with_context(fmt::format("invalid model source '{}'", entry),
                                      [&] { return parse_source_text(text::trim(source_text)); });
    std::string id = source.canonical_public_model_id();
    // Compared exactly, without normalizing the given id: "Gemma=hf:org/gemma" is refused because
    // the id is "gemma".
    if (given_id && *given_id != id) {
      if (*given_id == "local-coder") {
        throw Error(fmt::format("legacy model alias 'local-coder' is no longer supported; use the real model id '{}' instead",
                                id));
      }
      throw Error(fmt::format(
          "model alias '{}' is no longer supported for source '{}'; use the real model id '{}' or omit the prefix entirely",
          *given_id, entry, id));
    }
    const auto [at, inserted] = sources.try_emplace(std::move(id), std::move(source));
    // Different sources can share an id, as "hf:a/m" and "hf:b/m" both give "m". The message takes
    // the key from the table, since `id` was handed over with std::move.
    if (!inserted) throw Error(fmt::format("duplicate model mapping for '{}'", at->first));
  }
  if (sources.empty()) {
    throw Error(
        "configure ZARN_MODEL_SOURCES as semicolon-separated model sources, e.g. "
        "hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M;mlx:hf:unsloth/Qwen3.6-27B-MLX-8bit;"
        "/models/Qwen3.6-35B-A3B-UD-Q4_K_M.gguf");
  }
  return sources;
}

}  // namespace zarn::model_cache
