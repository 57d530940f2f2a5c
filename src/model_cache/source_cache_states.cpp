/*
 * Turns each configured model source into a cached, cold or unknown state. model_cache_states
 * walks the table and asks model_cache_state about each entry, which sends hub sources to a cache
 * lookup and checks local paths directly. Nothing is remembered between calls, so every report
 * reflects the disk at that moment.
 */
#include "src/model_cache/source_cache_states.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>

#include "core/error/error.hpp"
#include "src/config/logging.hpp"
#include "src/model_cache/hugging_face_cache.hpp"
#include "src/paths/file_access.hpp"

namespace zarn::model_cache {
namespace {

using models::NodeModelCacheState;

NodeModelCacheState hub_cache_state(const std::string& model_id, const ModelSource& source,
                                    const std::string& repository_text, const config::Environment& env) {
  try {
    // An empty result is an ordinary miss and gives Cold; only an exception gives Unknown. Any
    // kind other than Gguf takes the snapshot lookup.
    const std::optional<std::filesystem::path> found =
        source.runtime_kind == ModelRuntimeKind::Gguf
            ? resolve_hugging_face_cached_model_path_with_artifact(repository_text, std::nullopt, std::nullopt, env)
            : resolve_hugging_face_cached_snapshot_path_with_revision(repository_text, std::nullopt, env);
    return found ? NodeModelCacheState::Cached : NodeModelCacheState::Cold;
  } catch (const std::exception& e) {
    spdlog::warn(config::log_line("failed to inspect local model cache state",
                                  {{"model", model_id}, {"error", format_error_chain(e)}}));
    return NodeModelCacheState::Unknown;
  }
}

}  // namespace

NodeModelCacheState model_cache_state(const std::string& model_id, const ModelSource& source,
                                      const config::Environment& env) {
  if (const auto* hub = std::get_if<HuggingFaceModel>(&source.location)) {
    return hub_cache_state(model_id, source, hub->repository, env);
  }
  // A local source has no Unknown: whatever makes metadata_readable false counts as Cold, without
  // a warning. A third kind of location would make std::get throw here, outside the catch in
  // hub_cache_state.
  return paths::metadata_readable(std::get<LocalModel>(source.location).path) ? NodeModelCacheState::Cached
                                                                              : NodeModelCacheState::Cold;
}

std::vector<models::NodeModelCacheStateReport> model_cache_states(const ModelSourceTable& sources,
                                                                  const config::Environment& env) {
  std::vector<models::NodeModelCacheStateReport> reports;
  for (const auto& [model, source] : sources) reports.push_back({.model = model, .state = model_cache_state(model, source, env)});
  return reports;
}

}  // namespace zarn::model_cache
