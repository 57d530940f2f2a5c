/*
 * Covers the choices made before a llama program is started: the context size, the prompt cache
 * file, the draft model and the optional arguments. Most tests are tables of inputs and expected
 * results for one function. The draft model tests that search the disk build their files in a
 * temporary directory, and the argument tests append to a list and compare it whole, so order
 * counts too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/crypto/digest.hpp"
#include "src/backends/llama/llama_args.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::backends {
namespace {

namespace fs = std::filesystem;
using model_cache::HuggingFaceModel;
using model_cache::LocalModel;
using model_cache::ModelRuntimeKind;
using model_cache::ModelSource;

TEST(LlamaContextSize, DoublesTheFloorUntilThePromptAndAnswerFitCappedAtTheConfiguredSize) {
  const struct {
    std::uint32_t context_size, min_context_size;
    bool adaptive;
    std::size_t prompt_bytes;
    std::uint32_t max_tokens, expected;
  } cases[] = {
      {32768, 2048, true, 1000, 256, 2048},      {32768, 2048, true, 40000, 1024, 16384},
      {32768, 2048, true, 200000, 256, 32768},   {30000, 2048, true, 200000, 256, 30000},
      {1024, 2048, true, 10, 16, 2048},          {32768, 100, true, 0, 0, 1024},
      {512, 100, true, 4, 1, 512},              {0, 2048, false, 5000, 9, 1},
      {4096, 2048, false, 99999, 9999, 4096},    {0xFFFFFFFF, 0x80000000, true, 0, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  // The 40000 byte prompt takes the floor of 2048 through 4096 and 8192 to 16384. The cap is the
  // larger of the configured size and the given minimum, which is why 1024 with a minimum of 2048
  // gives 2048. A minimum of 100 is raised to 1024, but a cap of 512 still wins over that. Without
  // adaptive sizing the configured size is used, with 0 raised to 1. In the last row another
  // doubling would not fit in 32 bits, so the cap must be reached without wrapping.
  for (const auto& c : cases) {
    EXPECT_EQ(effective_llama_context_size(c.context_size, c.min_context_size, c.adaptive,
                                           std::string(c.prompt_bytes, 'x'), c.max_tokens),
              c.expected)
        << c.context_size << " " << c.prompt_bytes << " " << c.max_tokens;
  }
}

TEST(LlamaPromptCache, OneFilePerModelAndContextSizeAndNoneWithoutADirectory) {
  const ModelSource model{ModelRuntimeKind::Gguf, LocalModel{"/models/a.gguf"}};
  EXPECT_EQ(llama_prompt_cache_path(std::nullopt, model, 4096), std::nullopt);
  // The file name is a hash of the model's kind, its location and the context size joined by
  // colons. Changing that text in any way makes existing cache files impossible to find.
  EXPECT_EQ(llama_prompt_cache_path("/var/cache", model, 4096),
            fs::path("/var/cache") / (crypto::sha256_hex("gguf:local:/models/a.gguf:4096") + ".cache"));
  EXPECT_NE(llama_prompt_cache_path("/var/cache", model, 4096), llama_prompt_cache_path("/var/cache", model, 8192));
}

TEST(LlamaDraftModel, TheExplicitPathThenTheMapThenTheAutomaticSearch) {
  test_support::TempDir dir;
  test_support::write_file(dir / "model.gguf", "m");
  test_support::write_file(dir / "small-draft.gguf", "d");
  const ModelSource local{ModelRuntimeKind::Gguf, LocalModel{dir / "model.gguf"}};
  // The spaces around the separators check that both sides of an entry are trimmed. The explicit
  // and mapped paths in the table are returned although the test creates no such files.
  const std::string map = "other=/x.gguf, " + local.descriptor() + " = /mapped.gguf ";

  const struct {
    std::optional<std::string> explicit_path, map;
    bool automatic;
    std::optional<fs::path> expected;
  } cases[] = {
      {" /drafts/d.gguf ", map, true, fs::path("/drafts/d.gguf")},
      {"   ", map, true, fs::path("/mapped.gguf")},
      {std::nullopt, "nothing=/here.gguf", true, dir / "small-draft.gguf"},
      {std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(llama_draft_model_path_for_source({c.explicit_path, c.map, c.automatic}, local), c.expected)
        << c.explicit_path.value_or("-") << " " << c.map.value_or("-");
  }
}

TEST(LlamaDraftModel, TheMapMatchesTheDescriptorRepositoryOrPathExactly) {
  const ModelSource hub{ModelRuntimeKind::Gguf, HuggingFaceModel{"org/Model-GGUF:Q4"}};
  const ModelSource local{ModelRuntimeKind::Gguf, LocalModel{"/m/model.gguf"}};
  const struct {
    // Held by reference, so hub and local must outlive the table.
    const ModelSource& source;
    std::string map;
    std::optional<fs::path> expected;
  } cases[] = {
      {hub, "org/Model-GGUF:Q4=/d1.gguf", fs::path("/d1.gguf")},
      {hub, "gguf:hf:org/Model-GGUF:Q4=/d2.gguf;org/Model-GGUF:Q4=/d3.gguf", fs::path("/d2.gguf")},
      {hub, "org/model-gguf:q4=/d1.gguf", std::nullopt},
      {local, "/m/model.gguf", std::nullopt},
      {local, "/m/model.gguf=  ;/m/model.gguf=/late.gguf", fs::path("/late.gguf")},
      {local, "   ", std::nullopt},
  };
  // Entries may be parted by semicolons as well as commas, and the first match with a path wins,
  // so /d2.gguf beats /d3.gguf. An entry with a blank path is passed over and the search goes on
  // to /late.gguf. Case counts, and a bare path with no equals sign maps to nothing.
  for (const auto& c : cases) EXPECT_EQ(mapped_llama_draft_model_path(c.source, c.map), c.expected) << c.map;
}

TEST(LlamaDraftModel, TheAutomaticSearchTakesTheSmallestDraftNamedGgufFileBesideTheModel) {
  test_support::TempDir dir;
  // The model's own name also contains "small", and its 16 bytes undercut the 100 byte draft, so
  // it would be chosen if the model itself were not ruled out.
  test_support::write_file(dir / "model-small.gguf", "the model itself");
  test_support::write_file(dir / "big-DRAFT.GGUF", std::string(300, 'x'));
  test_support::write_file(dir / "tiny-small.gguf", std::string(100, 'x'));
  test_support::write_file(dir / "draft-notes.txt", "x");
  test_support::write_file(dir / "speculative.ggufx", "x");
  // A directory with a fitting name must not be taken for a draft file.
  fs::create_directory(dir / "draft.gguf");
  const ModelSource local{ModelRuntimeKind::Gguf, LocalModel{dir / "model-small.gguf"}};
  EXPECT_EQ(auto_llama_draft_model_path(local), dir / "tiny-small.gguf");

  // Removing each winner in turn shows that the larger file is next, matched whatever its case,
  // and that the remaining entries are refused for what they are and not just for their size.
  fs::remove(dir / "tiny-small.gguf");
  EXPECT_EQ(auto_llama_draft_model_path(local), dir / "big-DRAFT.GGUF");
  fs::remove(dir / "big-DRAFT.GGUF");
  EXPECT_EQ(auto_llama_draft_model_path(local), std::nullopt);

  // None of these can be searched: one is not a local path, one is not a GGUF model, and one lies
  // in a directory that does not exist, which must give no result and not an error.
  const ModelSource hub{ModelRuntimeKind::Gguf, HuggingFaceModel{"org/m"}};
  const ModelSource mlx{ModelRuntimeKind::Mlx, LocalModel{dir / "model-small.gguf"}};
  const ModelSource missing{ModelRuntimeKind::Gguf, LocalModel{dir / "gone" / "m.gguf"}};
  for (const ModelSource* source : {&hub, &mlx, &missing}) EXPECT_EQ(auto_llama_draft_model_path(*source), std::nullopt);
}

TEST(LlamaTuningArgs, FlashAttentionAlwaysCarriesItsValueAndBlankOrZeroSettingsAreLeftOut) {
  ArgList args{"first"};
  apply_llama_runtime_tuning_args(args, {.llama_flash_attn = true,
                                         .llama_cache_type_k = " q8_0 ",
                                         .llama_cache_type_v = "  ",
                                         .llama_batch_size = 0,
                                         .llama_ubatch_size = 512});
  EXPECT_EQ(args, (ArgList{"first", "--flash-attn", "on", "--cache-type-k", "q8_0", "--ubatch-size", "512"}));

  args.clear();
  apply_llama_runtime_tuning_args(args, {.llama_flash_attn = false, .llama_cache_type_v = "f16", .llama_batch_size = 64});
  EXPECT_EQ(args, (ArgList{"--flash-attn", "off", "--cache-type-v", "f16", "--batch-size", "64"}));
}

TEST(LlamaRpcArgs, EachIsAddedTrimmedWhenNotBlank) {
  ArgList args;
  // The calls share one list to show that each call appends: the last adds a second --tensor-split
  // and leaves the earlier one in place.
  apply_llama_rpc_args(args, " 10.0.0.2:50052 ", "3,1");
  apply_llama_rpc_args(args, "", std::nullopt);
  apply_llama_rpc_args(args, std::nullopt, " 1,1 ");
  EXPECT_EQ(args, (ArgList{"--rpc", "10.0.0.2:50052", "--tensor-split", "3,1", "--tensor-split", "1,1"}));
}

}  // namespace
}  // namespace zarn::backends
