#pragma once
// Staging a managed model (a prefetch or stage_for_demand order): room made in the cache, the
// model downloaded into the Hugging Face hub cache by the inference tool's warm-up, the
// download found, copied into the managed cache, checked, recorded as staged, and a GGUF model
// loaded into a resident server.

#include <boost/asio/awaitable.hpp>

#include "core/models/heartbeat_answer.hpp"
#include "src/model_cache/model_actions.hpp"

namespace zarn::model_cache {

// Stages `action.model` from `action.artifact`, honouring a cancel at the checkpoints before
// and after the warm-up (a download in progress runs to its end). A model already staged (or
// in use) and on disk completes at once. The warm-up runs every time; the copy is skipped when
// the model's entry already names the same destination, it is there and it passes the order's
// digest. The repository must be owner/name and a digest, when given, a SHA-256 text, both
// checked before anything is downloaded. A copy gets its final name only once its digest
// matched and it is on disk; one whose digest does not match (or cannot be read) is removed
// before the error is thrown. A copy in place that fails the digest (a new revision under the
// same file name) keeps serving until the new copy replaces it, and the resident servers of the
// replaced bytes are stopped; when the new copy fails too, the one in place is removed, its
// resident servers stopped first. After a staging succeeds every other artifact of the model
// is removed, its resident servers stopped first.
// Throws `Error`: "managed model action omitted artifact descriptor", the name and digest
// errors, the space errors of `ensure_space_for_managed_stage`, the warm-up's error ("failed
// to warm MLX Hugging Face model cache for {}" over the helper's), the hub-cache errors, "model
// '{}' was not found in the Hugging Face cache after warmup", the file-name check's error,
// "staged source file for '{}' had no filename", "failed to create managed model directory
// {}", and the copy, size and digest errors of staged_artifacts.hpp.
boost::asio::awaitable<ModelActionOutcome> stage_managed_model(ModelManager manager, models::NodeModelAction action);

}  // namespace zarn::model_cache
