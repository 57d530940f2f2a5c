#include <gtest/gtest.h>

#include <memory>

#include "src/backends/llama/llama_server_pool.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::backends {
namespace {

using model_cache::LocalModel;
using model_cache::ModelRuntimeKind;
using model_cache::ModelSource;
using test_support::run_async;

const ModelSource kCountedModel{ModelRuntimeKind::Gguf, LocalModel{"/models/m.gguf"}};

class ServerTokenCount : public ::testing::Test {
 protected:
  ServerTokenCount() {
    auto config = std::make_shared<const LlamaServerConfig>(LlamaServerConfig{.llama_server_path = stand_in_.program()});
    pool_ = LlamaServerPool::empty(test_support::test_runtime().executor(), std::move(config), true);
    server_ = run_async(pool_.get_or_spawn(kCountedModel, 2048));
  }

  // Sets the answer mode first, then asks for a count and returns the error text. The count itself
  // is dropped, so this is for modes that are expected to fail.
  std::string error_of(std::string_view mode, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    test_support::write_file(stand_in_.dir() / "tokenize", mode);
    return test_support::error_text([&] { run_async(server_->count_tokens("a b", wait)); });
  }

  // Declared first so that it is destroyed last: the server and the pool let go before the program
  // and its folder disappear.
  test_support::LlamaStandIn stand_in_{"llama-server", "ok"};
  LlamaServerPool pool_;
  std::shared_ptr<LlamaServerProcess> server_;
};

TEST_F(ServerTokenCount, CountsTheIdsOfTheServersAnswer) {
  test_support::write_file(stand_in_.dir() / "tokenize", "list");
  // The text has five bytes but four characters, since the accented letter takes two bytes in
  // UTF-8. Four ids are expected, so a byte count would not pass.
  EXPECT_EQ(run_async(server_->count_tokens("caf\xC3\xA9", std::chrono::seconds(10))), 4u);
  EXPECT_EQ(run_async(server_->count_tokens("", std::chrono::seconds(10))), 0u);
}

// The order matters at the end: the server is killed last, because the earlier modes need a live
// one to answer them. The calls after << run only when a check fails, to show the text.
TEST_F(ServerTokenCount, SaysWhyTheServerGaveNoCount) {
  EXPECT_EQ(error_of("slow", std::chrono::milliseconds(100)),
            "resident llama.cpp tokenize request timed out after 100 ms");
  EXPECT_EQ(error_of("status-500"),
            "resident llama.cpp tokenize failed with status 500 Internal Server Error: "
            "{\"error\":{\"message\":\"tokenizer exploded\"}}");
  EXPECT_TRUE(error_of("not-list").starts_with("resident llama.cpp tokenize answer was not a list of token ids: "))
      << error_of("not-list");
  EXPECT_TRUE(error_of("pieces").starts_with("resident llama.cpp tokenize answer was not a list of token ids: "))
      << error_of("pieces");
  server_->child.kill();
  EXPECT_TRUE(error_of("list").starts_with("resident llama.cpp tokenize request failed: ")) << error_of("list");
}

TEST(LlamaServerPoolLookup, FindsARunningServerOfTheModelAtAnyContextSizeAndStartsNone) {
  test_support::LlamaStandIn stand_in("llama-server", "ok");
  auto config = std::make_shared<const LlamaServerConfig>(LlamaServerConfig{.llama_server_path = stand_in.program()});
  const LlamaServerPool pool = LlamaServerPool::empty(test_support::test_runtime().executor(), std::move(config), true);
  // A path that reads like another model's key followed by a context size is another model.
  const ModelSource prefixed{ModelRuntimeKind::Gguf, LocalModel{"/models/m.gguf:ctx=2048/x.gguf"}};
  EXPECT_EQ(run_async(pool.find_running(kCountedModel)), nullptr);
  EXPECT_EQ(stand_in.recorded("starts"), "");

  // Now only the lookalike runs. A lookup that compared just the beginning of the key would return
  // this server for the other model.
  const std::shared_ptr<LlamaServerProcess> started = run_async(pool.get_or_spawn(prefixed, 1024));
  EXPECT_EQ(run_async(pool.find_running(kCountedModel)), nullptr);
  EXPECT_EQ(run_async(pool.find_running(prefixed)), started);
  const std::shared_ptr<LlamaServerProcess> own = run_async(pool.get_or_spawn(kCountedModel, 4096));
  EXPECT_EQ(run_async(pool.find_running(kCountedModel)), own);
  // own still holds the server here, so the null result below comes from the pool's entry being
  // gone, not from the process having ended.
  run_async(pool.remove(kCountedModel, 4096));
  EXPECT_EQ(run_async(pool.find_running(kCountedModel)), nullptr);
}

}  // namespace
}  // namespace zarn::backends
