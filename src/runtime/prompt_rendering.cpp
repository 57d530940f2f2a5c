// Chat prompts through the prompt-render cache. A repeated request costs one key and one lookup;
// a conversation that grew by a message reuses the sections of its earlier messages and, while
// the tools and the settings of the tail stay the same, the tail.

#include "src/prompt/assistant_cue.hpp"
#include "src/prompt/chat_prompt.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "src/runtime/render_keys.hpp"

namespace zarn::runtime {

boost::asio::awaitable<std::optional<std::string>> LlamaCliRuntime::cached_render(const std::string& key) const {
  auto cache = co_await prompt_render_cache_->lock();
  co_return cache->get(key);
}

boost::asio::awaitable<void> LlamaCliRuntime::store_render(std::string key, std::string text) const {
  auto cache = co_await prompt_render_cache_->lock();
  cache->insert(std::move(key), std::move(text));
}

boost::asio::awaitable<std::string> LlamaCliRuntime::render_chat_prompt_cached(
    const models::ChatExecutionRequest& request) const {
  std::string whole_key = whole_prompt_render_key(request);
  std::optional<std::string> whole = co_await cached_render(whole_key);
  if (whole) co_return std::move(*whole);

  // A message's cached text is its sections joined by blank lines, which is what the prompt
  // holds of it, so it is joined in as it stands.
  std::vector<std::string> pieces;
  pieces.reserve(request.messages.size() + 1);
  for (const models::ChatMessage& message : request.messages) {
    std::string key = message_render_key(message);
    std::optional<std::string> sections = co_await cached_render(key);
    if (!sections) {
      sections = prompt::join_prompt_sections(prompt::render_chat_message_prompt_sections(message));
      co_await store_render(std::move(key), *sections);
    }
    pieces.push_back(std::move(*sections));
  }
  std::string tail_key = tail_render_key(request);
  std::optional<std::string> tail = co_await cached_render(tail_key);
  if (!tail) {
    tail = prompt::render_chat_prompt_tail_section(request);
    co_await store_render(std::move(tail_key), *tail);
  }
  pieces.push_back(std::move(*tail));

  std::string finished = prompt::join_prompt_sections(pieces);
  prompt::append_assistant_prompt_cue_to(finished);
  co_await store_render(std::move(whole_key), finished);
  co_return finished;
}

}  // namespace zarn::runtime
