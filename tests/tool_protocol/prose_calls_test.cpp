/*
 * Checks how plain prose and code blocks become tool calls: a lone command line turns into a bash
 * call, and a shown file body turns into a write to the file read last. Tables pair an answer with
 * the exact command or argument text expected, or with nothing where no call may be made. The
 * later tests take the write path apart, covering the choice of target file and the test for lines
 * that open source code.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/tool_protocol/prose_calls.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using testing::assistant;
using testing::call;
using testing::conversation;
using testing::counting_ids;
using testing::tool;
using testing::tool_result;

// Returns the command of the call made, or nothing if none was made, so that a table row can state
// either. The tool name and the fixed description are checked on the way. EXPECT is used because
// ASSERT needs a function that returns void.
std::optional<std::string> shell_command(std::string_view text, const models::ChatExecutionRequest& request) {
  const auto found = synthesize_auto_tool_call_from_text(text, request, counting_ids());
  if (!found) return std::nullopt;
  EXPECT_EQ(found->function.name, "bash");
  const auto arguments = nlohmann::json::parse(found->function.arguments);
  EXPECT_EQ(arguments["description"], "Execute suggested shell command");
  return arguments["command"].get<std::string>();
}

// The command has to be the entire answer or the single line of a code block; a command quoted
// within a sentence is left alone.
TEST(ShellFromProse, OneCommandLineBecomesABashCall) {
  const auto request = testing::request_with(testing::coding_tools());
  // A "$" prompt is removed with or without a blank after it, and a bash fence that is never
  // closed still counts. Small differences decide some rows: "ls ." is a command and "ls." is a
  // word ending a sentence, and a capitalised "Npm install" passes only with a pipe behind it.
  const struct {
    const char* text;
    std::optional<std::string> command;
  } cases[] = {
      {"Run `cargo test` to check it.", std::nullopt},
      {"cargo test", "cargo test"},
      {"```bash\ncargo build --release\n```", "cargo build --release"},
      {"Try this:\n```sh\n$ ls -la\n```", "ls -la"},
      {"```\n$cat Cargo.toml\n```", "cat Cargo.toml"},
      {"```python\nprint(1)\n```", std::nullopt},
      {"```bash\ncargo build\ncargo test\n```", std::nullopt},
      {"`npm install`", "npm install"},
      {"`Npm install`", std::nullopt},
      {"```\nNpm install | tee log\n```", "Npm install | tee log"},
      {"```sh\n{\"a\": 1} | jq .\n```", std::nullopt},
      {"```sh\nrun the tests | tee\n```", std::nullopt},
      {"```bash\ncargo fmt --all", "cargo fmt --all"},
      {"```ruby\nputs 1", std::nullopt},
      {"./scripts/check.sh --fast", "./scripts/check.sh --fast"},
      {"ls.", std::nullopt},
      {"ls .", "ls ."},
      {"I'll run cargo test", std::nullopt},
      {"  \n ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_command(c.text, request), c.command) << c.text;

  // Even a clear command gives no call when the request forbids tools or, as in the next line,
  // does not offer bash.
  EXPECT_EQ(shell_command("cargo test", testing::with_choice(request, models::ChatToolChoiceMode::None)), std::nullopt);
  EXPECT_EQ(shell_command("cargo test", testing::request_with({tool("read")})), std::nullopt);
}

struct WriteCase {
  const char* name;
  models::ChatExecutionRequest request;
  std::string text;
  std::optional<std::string> arguments;  // of the one call, whose tool is the request's write tool
};

// A write needs a successful read to take its path from, an offered tool that writes, and an
// answer free of other tool-call syntax; the rows remove these one at a time.
TEST(WriteFromProse, TheFileLastReadGetsTheShownBody) {
  // Builds one read call and its result. The default "ok" makes it a success, and a different
  // result text turns it into a directory listing.
  const auto read_of = [](const char* path, const char* result = "ok") {
    return std::vector{assistant({call("r", "read", std::string(R"({"filePath":")") + path + "\"}")}),
                       tool_result("r", result)};
  };
  const auto with = [](std::vector<models::ChatMessage> messages) { return conversation(std::move(messages)); };
  // The history ends with a failed read of other.py, so the target has to come from app.py, one
  // read further back.
  auto failed_after_success = read_of("app.py");
  failed_after_success.push_back(assistant({call("r2", "read", R"({"filePath":"other.py"})")}));
  failed_after_success.push_back(tool_result("r2", "Error: no such file or directory"));
  // With write_file as the only writing tool, the path must appear under "path" instead of
  // "filePath".
  auto write_file_only = with(read_of("app.py"));
  write_file_only.tools = {tool("read"), tool("write_file")};

  // Expected arguments are compared as text, so member order matters: "content" comes before
  // "filePath" or "path". For unfenced source the prose line above it is dropped and the content
  // starts at "use std::io;", without the final newline. A row whose arguments contain a
  // parenthesis followed by a quote needs a raw string with its own delimiter, or the literal
  // would end there. The cut-off Rust block opens two braces and closes none, so it is refused.
  const WriteCase cases[] = {
      {"fenced python after a read", with(read_of("app.py")),
       "I changed it:\n```python\nimport os\nprint(os.getcwd())\n```\nThat is all.",
       R"j({"content":"import os\nprint(os.getcwd())","filePath":"app.py"})j"},
      {"a failed read falls back to the one before", with(failed_after_success), "```py\nimport sys\n```",
       R"({"content":"import sys","filePath":"app.py"})"},
      {"a directory listing is no target", with(read_of("src", "<type>directory</type>")), "```\nimport x\n```",
       std::nullopt},
      {"no read, no write", conversation({}), "```python\nimport os\n```", std::nullopt},
      {"the write_file tool takes a path", write_file_only, "```python\nimport os\n```",
       R"({"content":"import os","path":"app.py"})"},
      {"unfenced source from its first line on", with(read_of("src/main.rs")),
       "Here is the file:\nuse std::io;\nfn main() {}\n",
       R"({"content":"use std::io;\nfn main() {}","filePath":"src/main.rs"})"},
      {"one unfenced line is not a file", with(read_of("src/main.rs")), "Use this:\nfn main() {}", std::nullopt},
      {"a file without extension takes the last block", with(read_of("Makefile")),
       "```\nall:\n\tcc -o x x.c\n```", "{\"content\":\"all:\\n\\tcc -o x x.c\",\"filePath\":\"Makefile\"}"},
      {"rust cut off mid-block is not written", with(read_of("src/lib.rs")), "```rust\npub fn f() {\n    if x {\n```",
       std::nullopt},
      {"other tool syntax rules it out", with(read_of("app.py")), "edit({\"x\":1})\n```python\nimport os\n```",
       std::nullopt},
      {"a function-style block rules it out", with(read_of("app.py")), "```\nread({\"filePath\":\"a\"})\n```",
       std::nullopt},
      {"a protocol object rules it out", with(read_of("app.py")),
       "```python\nimport os\n```\n{\"content\": \"done\"}", std::nullopt},
      {"tool choice none", testing::with_choice(with(read_of("app.py")), models::ChatToolChoiceMode::None),
       "```python\nimport os\n```", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = synthesize_write_tool_call_from_text(c.text, c.request, counting_ids(), testing::no_files());
    // Both optionals must agree before either is dereferenced below; a mismatch ends the test
    // here.
    ASSERT_EQ(found.has_value(), c.arguments.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->function.arguments, *c.arguments) << c.name;
    }
  }
}

// When the content is Rust but the file read last is not, the target is looked for elsewhere:
// first among earlier successful reads of Rust files, then at a usual source path that exists, and
// otherwise the given path stays.
TEST(WriteFromProse, RustContentFindsItsRustFile) {
  const std::string rust = "fn main() {\n    println!(\"hi\");\n}";
  std::vector<models::ChatMessage> messages = {
      assistant({call("r1", "read", R"({"filePath":"src/util.rs"})")}), tool_result("r1", "pub fn util() {}"),
      assistant({call("r2", "read", R"({"filePath":"src/bad.rs"})")}), tool_result("r2", "Error: permission denied"),
      assistant({call("r3", "read", R"({"filePath":"Cargo.toml"})")}), tool_result("r3", "[package]")};
  // The read of src/bad.rs is newer but failed, so the search goes on to src/util.rs.
  EXPECT_EQ(preferred_write_fallback_target(messages, "Cargo.toml", rust, testing::no_files()), "src/util.rs");
  // Removes the r1 call together with its result, which leaves no successful read of a Rust file.
  messages.erase(messages.begin(), messages.begin() + 2);
  // The existence check is passed in as a function, so the test can decide which files exist
  // without touching the disk.
  const PathExists lib_only = [](const std::filesystem::path& path) { return path == "src/lib.rs"; };
  EXPECT_EQ(preferred_write_fallback_target(messages, "Cargo.toml", rust, lib_only), "src/lib.rs");
  EXPECT_EQ(preferred_write_fallback_target(messages, "Cargo.toml", rust, testing::no_files()), "Cargo.toml");
  // TOML content suits Cargo.toml, so the target stays although src/lib.rs exists.
  EXPECT_EQ(preferred_write_fallback_target(messages, "Cargo.toml", "[dependencies]\nserde = \"1\"", lib_only),
            "Cargo.toml");
}

// Leading blanks are ignored, and the extension selects which openers count: "def f():" opens
// Python but not Rust. The rows also cover an empty extension and one that belongs to no
// programming language.
TEST(WriteFromProse, SourceOpenersFollowTheExtension) {
  const struct {
    const char* line;
    const char* extension;
    bool source;
  } cases[] = {
      {"  pub fn x() {}", "rs", true}, {"def f():", "py", true},        {"def f():", "rs", false},
      {"export const x = 1", "tsx", true}, {"let x = 1", "RS", false}, {"<!DOCTYPE html>", "", true},
      {"", "rs", false},             {"import os", "md", true},        {"class A:", "py", false},
  };
  for (const auto& c : cases) EXPECT_EQ(line_looks_like_source_code(c.line, c.extension), c.source) << c.line;
  // The fence is tagged js and the target is x.js, yet this body is not taken as a replacement for
  // the file; a matching tag alone is not enough.
  EXPECT_EQ(extract_replacement_file_content("```js\nconsole.log(1)\n```", "x.js"), std::nullopt);
}

}  // namespace
}  // namespace zarn::tool_protocol
