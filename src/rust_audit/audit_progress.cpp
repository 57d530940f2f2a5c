/*
 * Turns a stage text into a stable id and sends that id with the text's length, so equal texts
 * give equal updates.
 */
#include "src/rust_audit/audit_progress.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace zarn::rust_audit {

std::string rust_audit_stage_id(std::string_view stage) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : stage) {
    // Without the cast, a byte from 0x80 up could sign-extend and flip the hash's upper bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

void emit_rust_audit_progress(const execution::ProgressSender& progress, std::string_view stage) {
  execution::GenerationProgressUpdate update;
  update.output_bytes = stage.size();
  update.output_hash_chain = rust_audit_stage_id(stage);
  progress.send(std::move(update));
}

}  // namespace zarn::rust_audit
