/*
 * Checks how a configured string of model sources becomes a table from public id to runtime kind
 * and descriptor, and how a source yields its quantization hint and id. The parse tests share a
 * fixture that lays out model files in a temporary directory and points HOME at it, so entries
 * that name local paths, "~" included, resolve to something that exists. The hint and id tests
 * build ModelSource values directly and skip the parser. Failures are compared as complete message
 * text, so a change of wording in the parser shows up here.
 */
#include <gtest/gtest.h>

#include "src/model_cache/model_source.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::model_cache {
namespace {

class ModelSourceParse : public ::testing::Test {
 protected:
  // Two plain .gguf files and one directory with a config.json cover both local shapes the parser
  // is given. The parse tests expect a missing path to be an error, so these must exist before an
  // entry names them.
  ModelSourceParse() {
    test_support::write_file(dir_ / "models" / "Qwen3.6-35B-A3B-UD-Q4_K_M.gguf", "GGUF");
    test_support::write_file(dir_ / "models" / "coder.gguf", "GGUF");
    test_support::write_file(dir_ / "models" / "Phi-MLX" / "config.json", "{}");
  }
  // Builds the expected text at run time, because the temporary directory's name is not known when
  // the case tables are written.
  std::string at(std::string_view name) const { return (dir_ / "models" / name).string(); }

  test_support::TempDir dir_;
  // Declared after dir_ because its initializer reads dir_.path(). Destruction runs in reverse, so
  // this object goes before the directory that HOME names.
  test_support::ScopedEnv home_{"HOME", dir_.path().string()};
};

// The id comes from the last part of the name, lower-cased, with a run of other characters turned
// into one hyphen and hyphens at the ends dropped: "Ünïcode  Model!!" becomes "n-code-model". The
// descriptor keeps the spelling of the source and gains the runtime and origin in front.
TEST_F(ModelSourceParse, EachEntryGetsItsPublicIdKindAndDescriptor) {
  // An explicit "gguf:" or "mlx:" prefix outweighs the name: "gguf:hf:org/x-mlx" stays Gguf, while
  // the bare "hf:org/x-MLX" is taken as Mlx. The "-GGUF" ending leaves the id of a Gguf source, as
  // in "tiny", but stays for an Mlx one and where an empty tag follows the colon.
  const struct {
    std::string option;
    std::string id;
    ModelRuntimeKind kind;
    std::string descriptor;
  } cases[] = {
      {"hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M", "gemma-3-1b-it-q4_k_m", ModelRuntimeKind::Gguf,
       "gguf:hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M"},
      {" mlx:hf:unsloth/Qwen3.6-27B-MLX-8bit ", "qwen3.6-27b-mlx-8bit", ModelRuntimeKind::Mlx,
       "mlx:hf:unsloth/Qwen3.6-27B-MLX-8bit"},
      {at("Qwen3.6-35B-A3B-UD-Q4_K_M.gguf"), "qwen3.6-35b-a3b-ud-q4_k_m", ModelRuntimeKind::Gguf,
       "gguf:local:" + at("Qwen3.6-35B-A3B-UD-Q4_K_M.gguf")},
      {"~/models/coder.gguf", "coder", ModelRuntimeKind::Gguf, "gguf:local:" + at("coder.gguf")},
      {"gemma-3-1b-it-q4_k_m = hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M", "gemma-3-1b-it-q4_k_m", ModelRuntimeKind::Gguf,
       "gguf:hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M"},
      {"gguf:hf:org/x-mlx", "x-mlx", ModelRuntimeKind::Gguf, "gguf:hf:org/x-mlx"},
      {"hf:org/x-MLX", "x-mlx", ModelRuntimeKind::Mlx, "mlx:hf:org/x-MLX"},
      {"hf:org/model-GGUF:", "model-gguf", ModelRuntimeKind::Gguf, "gguf:hf:org/model-GGUF:"},
      {"hf:org/tiny-gguf", "tiny", ModelRuntimeKind::Gguf, "gguf:hf:org/tiny-gguf"},
      {"mlx:hf:org/tiny-GGUF", "tiny-gguf", ModelRuntimeKind::Mlx, "mlx:hf:org/tiny-GGUF"},
      {"hf:Org/Ünïcode  Model!!", "n-code-model", ModelRuntimeKind::Gguf, "gguf:hf:Org/Ünïcode  Model!!"},
      {at("Phi-MLX"), "phi-mlx", ModelRuntimeKind::Mlx, "mlx:local:" + at("Phi-MLX")},
      {"gguf:" + at("Phi-MLX") + "/", "phi-mlx", ModelRuntimeKind::Gguf, "gguf:local:" + at("Phi-MLX") + "/"},
  };
  for (const auto& c : cases) {
    const ModelSourceTable table = parse_model_sources(c.option);
    // Must stop the test on failure, since the lines below dereference begin(), which an empty
    // table does not allow.
    ASSERT_EQ(table.size(), 1u) << c.option;
    EXPECT_EQ(table.begin()->first, c.id) << c.option;
    EXPECT_EQ(table.begin()->second.runtime_kind, c.kind) << c.option;
    EXPECT_EQ(table.begin()->second.descriptor(), c.descriptor) << c.option;
  }
}

TEST_F(ModelSourceParse, EntriesAreSplitAtSemicolonsAndBlankOptionsGiveNothing) {
  EXPECT_TRUE(parse_model_sources("").empty());
  EXPECT_TRUE(parse_model_sources(" \t\n").empty());
  // Blank pieces at the start, in the middle and at the end are skipped, leaving three entries. An
  // option of blanks alone gives an empty table, but one made of separators alone is an error, as
  // the next test expects.
  const ModelSourceTable table = parse_model_sources(";hf:org/a-GGUF; ;mlx:hf:org/b;" + at("coder.gguf") + ";");
  std::vector<std::string> ids;
  for (const auto& [id, source] : table) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "coder"}));
}

// An alias before "=" passes when it equals the derived id, as a row of the first test shows, and
// is otherwise refused with that id in the message. Ids are compared after derivation, so
// "hf:org/a-GGUF" and "hf:other/a" collide on "a", and "hf:org/-GGUF" fails because nothing is
// left once the ending is cut.
TEST_F(ModelSourceParse, BadEntriesFailWithTheirOwnText) {
  const struct {
    std::string option;
    std::string error;
  } cases[] = {
      {";;  ;",
       "configure ZARN_MODEL_SOURCES as semicolon-separated model sources, e.g. "
       "hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M;mlx:hf:unsloth/Qwen3.6-27B-MLX-8bit;"
       "/models/Qwen3.6-35B-A3B-UD-Q4_K_M.gguf"},
      {"Gemma=hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M",
       "model alias 'Gemma' is no longer supported for source 'Gemma=hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M'; use the "
       "real model id 'gemma-3-1b-it-q4_k_m' or omit the prefix entirely"},
      {"local-coder=" + at("coder.gguf"),
       "legacy model alias 'local-coder' is no longer supported; use the real model id 'coder' instead"},
      {"hf:org/", "invalid Hugging Face model source 'org/'"},
      {"hf:org/-GGUF", "invalid Hugging Face model source 'org/-GGUF'"},
      {"hf:org/a-GGUF;hf:other/a", "duplicate model mapping for 'a'"},
      {" =hf:org/a ", "invalid model mapping '=hf:org/a', model and source must both be present"},
      {"a= ", "invalid model mapping 'a=', model and source must both be present"},
      {"hf:", "invalid model source 'hf:': hugging Face model source must not be empty"},
      {"hf", "invalid model source 'hf': model path does not exist: hf"},
      {"mlx:", "invalid model source 'mlx:': model path does not exist: "},
      {"/no/such/model.gguf", "invalid model source '/no/such/model.gguf': model path does not exist: /no/such/model.gguf"},
  };
  for (const auto& c : cases) EXPECT_EQ(test_support::error_text([&] { parse_model_sources(c.option); }), c.error) << c.option;
}

// A piece counts when it starts with Q and has a digit, so "Qwen3" is returned although it belongs
// to the model's name. A colon does not start a new piece: the Q4 in "GGUF:Q4_K_M" goes unseen.
// Blanks around a piece are trimmed, a lone "Q" is passed over, and an Mlx source gives no hint
// even with "Q4" in its name.
TEST(ModelSourceHint, FirstQuantizationLikePieceOfAGgufDescriptor) {
  const struct {
    ModelSource source;
    std::optional<std::string> hint;
  } cases[] = {
      {{ModelRuntimeKind::Gguf, LocalModel{"/models/x-Q8_0.gguf"}}, "Q8"},
      {{ModelRuntimeKind::Gguf, HuggingFaceModel{"org/Qwen3-8B"}}, "Qwen3"},
      {{ModelRuntimeKind::Gguf, HuggingFaceModel{"ggml-org/gemma-3-1b-it-GGUF:Q4_K_M"}}, std::nullopt},
      {{ModelRuntimeKind::Gguf, LocalModel{"/m/a. Q5 .gguf"}}, "Q5"},
      {{ModelRuntimeKind::Gguf, LocalModel{"/m/Q/Q-x.gguf"}}, std::nullopt},
      {{ModelRuntimeKind::Mlx, HuggingFaceModel{"org/model-Q4"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.source.quantization_hint(), c.hint) << c.source.descriptor();
}

TEST(ModelSourceId, LocalPathsWithoutAUsableNameAreRefused) {
  // None of these leaves a character an id could use: no file name, a parent reference, a byte
  // that is not valid UTF-8, and a blank stem.
  for (const char* path : {"/", "/models/..", "/models/\xFF.gguf", "/models/ .gguf"}) {
    const ModelSource source{ModelRuntimeKind::Gguf, LocalModel{path}};
    // The invalid byte appears in the message as the three UTF-8 bytes of the replacement
    // character, so that row expects different text from its input. Wrapping the literal in a
    // string_view compares contents instead of pointers.
    EXPECT_EQ(test_support::error_text([&] { source.canonical_public_model_id(); }),
              "invalid local model path '" + std::string(path == std::string_view("/models/\xFF.gguf")
                                                             ? "/models/\xEF\xBF\xBD.gguf"
                                                             : path) +
                  "'")
        << path;
  }
}

}  // namespace
}  // namespace zarn::model_cache
