#pragma once
// What a claimed job asks the node to run: a variant record tagged by "kind" whose payload's
// members stand beside the tag in one object. The payload is buffered whole before it is read,
// so "kind" may stand anywhere among the members.

#include <variant>

#include "core/models/chat.hpp"
#include "core/models/embeddings.hpp"
#include "core/models/open_claw_request.hpp"
#include "core/models/rust_audit_request.hpp"
#include "core/types/box.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

// Kind "prompt": the job's own `prompt` text is the whole input; every other member is ignored.
struct PromptExecutionRequest {
  bool operator==(const PromptExecutionRequest&) const = default;
};
ZARN_WIRE_RECORD(PromptExecutionRequest);

struct InferenceExecutionRequest {
  // Kinds "prompt", "chat", "embeddings", "rust_audit", "open_claw", in this order.
  std::variant<PromptExecutionRequest, ChatExecutionRequest, EmbeddingsExecutionRequest,
               Box<RustAuditExecutionRequest>, Box<OpenClawExecutionRequest>>
      value;
  bool operator==(const InferenceExecutionRequest&) const = default;
};
ZARN_WIRE_RECORD(InferenceExecutionRequest);

}  // namespace zarn::models
