/*
 * Builds render-cache keys by hashing compact JSON, either from finished text or piece by piece as
 * a writer produces it; the same prefix and JSON bytes give the same key both ways.
 */
#include "src/runtime/render_keys.hpp"

#include "core/crypto/digest.hpp"
#include "core/json/writer.hpp"
#include "core/wire/codec.hpp"

namespace zarn::runtime {
namespace {

// The key of what `write` writes, digested as it is written: a large request is never held
// whole as JSON text.
template <class Write>
std::string streamed_key(std::string_view prefix, Write&& write) {
  crypto::Sha256Hasher hasher;
  json::Writer writer(json::Style::Compact, [&hasher](std::string_view piece) { hasher.update(piece); });
  write(writer);
  // Text still held by the writer must reach the hasher before `finish`, or the digest would leave
  // out the end of the JSON.
  writer.flush();
  std::string key(prefix);
  key += ':';
  key += crypto::to_hex(hasher.finish());
  return key;
}

}  // namespace

std::string prompt_render_cache_key(std::string_view prefix, std::string_view compact_json) {
  std::string key(prefix);
  key += ':';
  key += crypto::sha256_hex(compact_json);
  return key;
}

std::string whole_prompt_render_key(const models::ChatExecutionRequest& request) {
  return streamed_key("chat_prompt", [&](json::Writer& writer) { wire::write(writer, request); });
}

std::string message_render_key(const models::ChatMessage& message) {
  return streamed_key("chat_message", [&](json::Writer& writer) { wire::write(writer, message); });
}

std::string tail_render_key(const models::ChatExecutionRequest& request) {
  return streamed_key("chat_prompt_tail", [&](json::Writer& writer) {
    // The order of the values is part of the key: writing them in another order would change the
    // digest, and tails already cached would no longer be found.
    writer.begin_array();
    wire::write(writer, request.tools);
    wire::write(writer, request.tool_choice);
    writer.boolean(request.parallel_tool_calls);
    wire::write(writer, request.response_format);
    writer.end_array();
  });
}

}  // namespace zarn::runtime
