#include "src/runtime/render_keys.hpp"

#include "core/crypto/digest.hpp"
#include "core/json/writer.hpp"
#include "core/wire/codec.hpp"

namespace zarn::runtime {

std::string prompt_render_cache_key(std::string_view prefix, std::string_view compact_json) {
  std::string key(prefix);
  key += ':';
  key += crypto::sha256_hex(compact_json);
  return key;
}

std::string whole_prompt_render_key(const models::ChatExecutionRequest& request) {
  return prompt_render_cache_key("chat_prompt", wire::to_json(request));
}

std::string message_render_key(const models::ChatMessage& message) {
  return prompt_render_cache_key("chat_message", wire::to_json(message));
}

std::string tail_render_key(const models::ChatExecutionRequest& request) {
  json::Writer writer(json::Style::Compact);
  writer.begin_array();
  wire::write(writer, request.tools);
  wire::write(writer, request.tool_choice);
  writer.boolean(request.parallel_tool_calls);
  wire::write(writer, request.response_format);
  writer.end_array();
  return prompt_render_cache_key("chat_prompt_tail", writer.str());
}

}  // namespace zarn::runtime
