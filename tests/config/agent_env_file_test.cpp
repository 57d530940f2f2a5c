/*
 * Pins down the agent.env format and how its values are looked up. Content is written to a
 * temporary file and read back as a map, or as the error text when a line is malformed or the file
 * unreadable. Lookup is a second step with rules of its own: the reader keeps an empty value,
 * while the lookup treats it as missing and also expands a leading home reference. The last test
 * covers where the file itself is found.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "src/config/agent_env_file.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::config {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

class AgentEnvFileTest : public ::testing::Test {
 protected:
  AgentEnvMap read(std::string_view content) {
    test_support::write_file(file_, content);
    return read_agent_env_file(file_);
  }
  // Each call overwrites the same file, so line numbers in the message refer to this content
  // alone.
  std::string read_error(std::string_view content) {
    return test_support::error_text([&] { read(content); });
  }

  TempDir dir_;
  std::filesystem::path file_ = dir_ / "agent.env";
};

TEST_F(AgentEnvFileTest, ReadsSettingsLineByLine) {
  // "export" is dropped only when a space follows; with a tab or nothing after it, it stays part
  // of the key. The first "=" splits the line, so "a=b=c" keeps its later ones. Quotes go only as
  // a matching pair, and the text between them keeps its spaces. Terminal control sequences are
  // removed whole, but a tab stays. The literal is split after \x07 because the hex escape would
  // otherwise swallow the "ed" of "edge".
  const AgentEnvMap values = read(
      "# operator settings\n"
      "\n"
      "   # indented comment\r\n"
      "ZARN_NODE_NAME=edge # not a comment\n"
      "export ZARN_A=1\n"
      "export     ZARN_B = two \r\n"
      "exportZARN_C=3\n"
      "export\tZARN_T=4\n"
      "ZARN_URL=https://x.example/?a=b=c\n"
      "ZARN_SQ=' spaced value '\n"
      "ZARN_DQ=\"it's \\n literal\"\n"
      "ZARN_ESC='it'\\''s'\n"
      "ZARN_MIXED='abc\"\n"
      "ZARN_ONE='\n"
      "ZARN_EMPTY=\n"
      "ZARN_QUOTES=\"\"\n"
      "ZARN_DUP=first\n"
      "ZARN_DUP=second\n"
      "zarn_lower=kept as written\n"
      "ZARN_TERMINAL='\x1b]0;owned\x07" "edge\x1b[2J\tnode\x07'\n"
      "ZARN_LAST=no newline");
  const AgentEnvMap expected{
      {"ZARN_NODE_NAME", "edge # not a comment"},
      {"ZARN_A", "1"},
      {"ZARN_B", "two"},
      {"exportZARN_C", "3"},
      {"export\tZARN_T", "4"},
      {"ZARN_URL", "https://x.example/?a=b=c"},
      {"ZARN_SQ", " spaced value "},
      {"ZARN_DQ", "it's \\n literal"},
      {"ZARN_ESC", "it's"},
      {"ZARN_MIXED", "'abc\""},
      {"ZARN_ONE", "'"},
      {"ZARN_EMPTY", ""},
      {"ZARN_QUOTES", ""},
      {"ZARN_DUP", "second"},
      {"zarn_lower", "kept as written"},
      {"ZARN_TERMINAL", "edge\tnode"},
      {"ZARN_LAST", "no newline"},
  };
  EXPECT_EQ(values, expected);
}

TEST_F(AgentEnvFileTest, EmptyAndCommentOnlyFilesGiveNoValues) {
  EXPECT_TRUE(read("").empty());
  EXPECT_TRUE(read("\n# a\n   \n\t# b\n").empty());
}

TEST_F(AgentEnvFileTest, MalformedLinesNameTheLineAndTheFile) {
  const std::string path = file_.string();
  EXPECT_EQ(read_error("# c\n\nexport\n"), fmt::format("invalid agent env line 3 in {}: expected KEY=value", path));
  EXPECT_EQ(read_error("A=1\n  export  \n"), fmt::format("invalid agent env line 2 in {}: expected KEY=value", path));
  EXPECT_EQ(read_error("\n\n# x\n =value\n"), fmt::format("invalid agent env line 4 in {}: key is empty", path));
  // A value with a line break, as the writer may produce it, continues on a line of its own.
  EXPECT_EQ(read_error("A='one\ntwo'\n"), fmt::format("invalid agent env line 2 in {}: expected KEY=value", path));
}

TEST_F(AgentEnvFileTest, UnreadableFilesCarryTheSystemCause) {
  const std::string path = file_.string();
  EXPECT_EQ(read_error("\xFF=1\n"), fmt::format("failed to read agent env file {}: stream did not contain valid UTF-8", path));
  std::filesystem::remove(file_);
  try {
    read_agent_env_file(file_);
    ADD_FAILURE();
  } catch (const Error& e) {
    // The chain runs from the outer context to the system's reason, as two separate entries.
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"failed to read agent env file " + path, "No such file or directory"}));
  }
  EXPECT_THROW(read_agent_env_file(dir_.path()), Error);
}

TEST(EnvFileValue, TrimsAndExpandsHome) {
  ScopedEnv home("HOME", "/home/op");
  // A home reference expands only at the start, and only when it is the whole value or "/"
  // follows, so "$HOMEDIR/x" stays. In H7 the rest after "$HOME/" is "/abs", an absolute path that
  // replaces the home directory instead of being appended to it.
  const AgentEnvMap values{
      {"PLAIN", "  x  "}, {"EMPTY", ""}, {"BLANK", "   "},
      {"H1", "$HOME"}, {"H2", "${HOME}"}, {"H3", "~"},
      {"H4", "$HOME/models"}, {"H5", "${HOME}/models"}, {"H6", "~/models"}, {"H7", "$HOME//abs"},
      {"L1", "/x/$HOME"}, {"L2", "$HOMEDIR/x"}, {"L3", "${HOME}x"}, {"L4", "~op/x"}, {"L5", "$USER/x"},
  };
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"MISSING", std::nullopt}, {"EMPTY", std::nullopt}, {"BLANK", std::nullopt}, {"PLAIN", "x"},
      {"H1", "/home/op"}, {"H2", "/home/op"}, {"H3", "/home/op"},
      {"H4", "/home/op/models"}, {"H5", "/home/op/models"}, {"H6", "/home/op/models"}, {"H7", "/abs"},
      {"L1", "/x/$HOME"}, {"L2", "$HOMEDIR/x"}, {"L3", "${HOME}x"}, {"L4", "~op/x"}, {"L5", "$USER/x"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(env_file_value(values, key), expected) << key;
  EXPECT_EQ(env_file_value({}, "PLAIN"), std::nullopt);
}

TEST(EnvFileValue, LeavesHomeReferencesWhenHomeIsUnset) {
  ScopedEnv home("HOME", std::nullopt);
  for (const std::string value : {"$HOME", "${HOME}/x", "~", "~/x"}) {
    EXPECT_EQ(env_file_value({{"K", value}}, "K"), value);
  }
}

TEST(AgentEnvLocation, VariableThenDefaultDirectory) {
  ScopedEnv home("HOME", "/home/op");
  EXPECT_EQ(agent_env_path_from_env(Environment::fixed({})), std::nullopt);
  // The variable comes from the given Environment, but "~" is expanded with the process's HOME,
  // since the fixed one holds none. Unlike values looked up in the file, this one is neither
  // trimmed nor dropped when empty.
  EXPECT_EQ(agent_env_path_from_env(Environment::fixed({{"ZARN_AGENT_ENV_FILE", "~/a.env"}})), "/home/op/a.env");
  EXPECT_EQ(agent_env_path_from_env(Environment::fixed({{"ZARN_AGENT_ENV_FILE", " x "}})), " x ");
  EXPECT_EQ(agent_env_path_from_env(Environment::fixed({{"ZARN_AGENT_ENV_FILE", ""}})), "");
  EXPECT_EQ(default_agent_config_dir(), "/home/op/.config/zarn-agent");
}

}  // namespace
}  // namespace zarn::config
