// Token counts from a resident server's vocabulary, which it already holds in memory.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/llama_server_pool.hpp"
#include "src/backends/llama/llama_server_records.hpp"
#include "src/control_plane/agent_error.hpp"

namespace zarn::backends {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Counts a text's tokens by asking the running server and taking the length of the id list it
// returns, with the request raced against a timer. It takes no slot lock, so it can run while
// generations hold the slots. The two small methods below keep a separate number under a mutex of
// its own; it is not added to the count here, so a caller who wants llama-tokenize's figure adds
// it.
asio::awaitable<std::uint32_t> LlamaServerProcess::count_tokens(std::string text,
                                                                std::chrono::milliseconds wait) const {
  const LlamaServerTokenizeRequest body{
      .content = std::move(text), .add_special = false, .parse_special = true, .with_pieces = false};
  control_plane::HttpRequest tokenize = request("POST", "/tokenize", wire::to_json(body));
  // `||` on awaitables waits for the first success, so a plain exception from the client would be
  // held back until the timer ended. `settled` turns the failure into a value: a refused
  // connection wins the race at once as index 0.
  auto first = co_await (async::settled(client->send(std::move(tokenize))) || async::sleep_for(wait));
  if (first.index() == 1) {
    throw Error(fmt::format("resident llama.cpp tokenize request timed out after {} ms", wait.count()));
  }
  async::Settled<control_plane::HttpResponse>& sent = std::get<0>(first);
  if (sent.failure) {
    // A stop of the calling task can show up as a failed request too; it has to leave as a
    // cancellation, not as a tokenize error.
    co_await async::throw_if_cancelled();
    throw Error::wrap(sent.failure, "resident llama.cpp tokenize request failed");
  }
  const control_plane::HttpResponse& response = *sent.value;
  if (response.status < 200 || response.status >= 300) {
    constexpr std::size_t kShownBodyBytes = 1000;
    throw Error(fmt::format("resident llama.cpp tokenize failed with status {}: {}",
                            control_plane::http_status_text(response.status),
                            text::truncate_text_bytes(text::trim(response.body), kShownBodyBytes)));
  }
  // The spelled-out return type keeps this a reference into `response`; a deduced one would copy
  // the body.
  const std::string& received = with_context("resident llama.cpp tokenize request failed",
                                              [&]() -> const std::string& { return response.read_body(); });
  const LlamaServerTokenizeAnswer answer =
      with_context("resident llama.cpp tokenize answer was not a list of token ids",
                   [&] { return wire::from_json<LlamaServerTokenizeAnswer>(received); });
  // Clamped before the cast, which would otherwise wrap: 4294967297 ids would count as 1.
  co_return static_cast<std::uint32_t>(
      std::min<std::size_t>(answer.tokens.size(), std::numeric_limits<std::uint32_t>::max()));
}

// Empty until a count has been noted, which differs from a noted count of 0.
std::optional<std::uint32_t> LlamaServerProcess::tokens_added_by_llama_tokenize() const {
  const std::lock_guard lock(added_tokens_mutex_);
  return tokens_added_by_llama_tokenize_;
}

void LlamaServerProcess::note_tokens_added_by_llama_tokenize(std::uint32_t count) {
  const std::lock_guard lock(added_tokens_mutex_);
  tokens_added_by_llama_tokenize_ = count;
}

}  // namespace zarn::backends
