#pragma once
// A claimed job made ready to run: the resolved model source, what to run with its payload, and
// the input token count reported in the `prepare` report. The job runner builds it once; the
// runtime executes it and the resident server prefills its prompt.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/models/open_claw_request.hpp"
#include "core/models/rust_audit_request.hpp"
#include "src/model_cache/model_source.hpp"

namespace zarn::execution {

struct PreparedJob {
  struct Prompt {
    std::string prompt;  // the job's prompt as received
  };
  struct Chat {
    std::string prompt;  // the rendered chat prompt
  };
  struct Embeddings {
    std::size_t dimensions = 256;  // clamped to 8..1536
    std::vector<std::string> inputs;
  };
  struct RustAudit {
    models::RustAuditExecutionRequest request;
  };
  struct OpenClaw {
    models::OpenClawExecutionRequest request;  // as received
    std::string prompt;                        // rendered from its chat with the OpenClaw defaults
  };
  using Kind = std::variant<Prompt, Chat, Embeddings, RustAudit, OpenClaw>;

  model_cache::ModelSource source;
  Kind kind;
  std::uint32_t tokens_in = 0;
};

using PreparedJobKind = PreparedJob::Kind;

// The prompt text of the kinds that carry one (prompt, chat, OpenClaw); null for the others.
inline const std::string* prepared_prompt(const PreparedJob& job) noexcept {
  return std::visit(
      [](const auto& kind) -> const std::string* {
        if constexpr (requires { kind.prompt; }) {
          return &kind.prompt;
        } else {
          return nullptr;
        }
      },
      job.kind);
}

}  // namespace zarn::execution
