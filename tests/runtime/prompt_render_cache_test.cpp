/*
 * Checks the cache behind chat prompt rendering, which stores text at three levels: the whole
 * prompt, each message, and the tail that follows the messages. A lookup of the whole prompt comes
 * first; when it misses, the prompt is put together from message and tail entries. The tests make
 * cache use visible by planting false text under a real key and seeing whether it turns up in the
 * output, or by comparing the cache's tick count before and after.
 */
#include <gtest/gtest.h>

#include "core/crypto/digest.hpp"
#include "core/wire/codec.hpp"
#include "src/prompt/chat_prompt.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "src/runtime/render_keys.hpp"
#include "tests/support/prompt_fixtures.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::runtime {
namespace {

using test_support::run_async;

class PromptRenderCacheTest : public ::testing::Test {
 protected:
  std::string render(const models::ChatExecutionRequest& request) const {
    return run_async(runtime_.render_chat_prompt_cached(request));
  }
  // Replaces the cached text under `key`, so a render that reads it shows it.
  void plant(std::string key, std::string text) const {
    // Takes the lock without waiting, so no render may be in progress on this runtime. The same
    // holds for `tick` and `size`.
    runtime_.prompt_render_cache()->try_lock().value()->insert(std::move(key), std::move(text));
  }
  std::uint64_t tick() const { return runtime_.prompt_render_cache()->try_lock().value()->tick(); }
  std::size_t size() const { return runtime_.prompt_render_cache()->try_lock().value()->size(); }

  // GoogleTest builds a new fixture for each test, so planted text does not reach the next one.
  const LlamaCliRuntime runtime_{config::Cli{.token_count_cache_entries = 4096}, test_support::test_runtime().executor(), {}};
};

// The first render of each case fills the cache and the second reads from it; both must equal the
// stored fixture text.
TEST_F(PromptRenderCacheTest, CachedRenderingMatchesTheUncachedOneColdAndWarm) {
  for (const std::string_view name : test_support::kPromptCases) {
    const models::ChatExecutionRequest request = test_support::prompt_fixture_request(name);
    const std::string expected = test_support::prompt_fixture(name, "prompt.txt");
    EXPECT_EQ(render(request), expected) << name;
    EXPECT_EQ(render(request), expected) << name;
  }
}

TEST_F(PromptRenderCacheTest, KeysHashTheCompactJsonOfWhatTheyCover) {
  const models::ChatExecutionRequest request = test_support::prompt_fixture_request("bash_read_write");
  EXPECT_EQ(whole_prompt_render_key(request), "chat_prompt:" + crypto::sha256_hex(wire::to_json(request)));
  EXPECT_EQ(message_render_key(request.messages[0]),
            "chat_message:" + crypto::sha256_hex(R"({"role":"user","content":"Fix the failing test."})"));
  // The tail key hashes an array in which position tells the settings apart, so an unset one must
  // appear as null and not be left out.
  const std::string tail_json = "[" + wire::to_json(request.tools) + R"(,null,true,)" +
                                R"({"json_schema":{"name":" ","schema":{"a":[true,null],"b":1}},"type":"json_schema"}])";
  EXPECT_EQ(tail_render_key(request), "chat_prompt_tail:" + crypto::sha256_hex(tail_json));
}

TEST_F(PromptRenderCacheTest, ARepeatedConversationIsOneLookup) {
  const models::ChatExecutionRequest request = test_support::prompt_fixture_request("conversation");
  const std::string first = render(request);
  // Six distinct messages, the tail and the whole prompt.
  EXPECT_EQ(size(), 8u);
  const std::uint64_t before = tick();
  // This text must not show up: the whole prompt is found first, so the message entries are never
  // read.
  plant(message_render_key(request.messages[0]), "[system]\nplanted");
  EXPECT_EQ(render(request), first);
  EXPECT_EQ(tick(), before + 2);  // the planting store and the one hit
}

TEST_F(PromptRenderCacheTest, AGrownConversationReusesItsEarlierMessagesAndTheTail) {
  models::ChatExecutionRequest request = test_support::prompt_fixture_request("bash_read_write");
  render(request);
  plant(message_render_key(request.messages[0]), "[user]\nfrom the cache");
  plant(tail_render_key(request), "[tool_protocol]\ncached tail");

  // Another message changes the whole-prompt key, so this render misses there and falls back to
  // the planted message and tail. Only the new message is rendered afresh.
  request.messages.push_back({.role = models::ChatRole::Assistant, .content = "Reading the test first."});
  const std::string grown = render(request);
  EXPECT_EQ(grown,
            "[user]\nfrom the cache\n\n[assistant]\nReading the test first.\n\n[tool_protocol]\ncached tail\n\n"
            "[assistant]\n");

  // A changed tool setting is another tail; the messages still come from the cache.
  request.parallel_tool_calls = false;
  const std::string other_tail = render(request);
  EXPECT_TRUE(other_tail.starts_with("[user]\nfrom the cache\n\n")) << other_tail;
  EXPECT_EQ(other_tail.find("cached tail"), std::string::npos);
  // The two tails render to the same text but have different keys, since the key covers the
  // setting itself. That is why the planted tail is no longer found.
  EXPECT_NE(tail_render_key(request), tail_render_key(test_support::prompt_fixture_request("bash_read_write")));
  EXPECT_EQ(prompt::render_chat_prompt_tail_section(request),
            prompt::render_chat_prompt_tail_section(test_support::prompt_fixture_request("bash_read_write")));
}

TEST_F(PromptRenderCacheTest, ClonesShareTheCache) {
  const models::ChatExecutionRequest request = test_support::prompt_fixture_request("empty");
  plant(whole_prompt_render_key(request), "planted whole prompt\n");
  // A copy that began with an empty cache would render the real prompt instead of the planted
  // text.
  const LlamaCliRuntime clone = runtime_;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(run_async(clone.render_chat_prompt_cached(request)), "planted whole prompt\n");
}

}  // namespace
}  // namespace zarn::runtime
