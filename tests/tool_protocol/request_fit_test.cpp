/*
 * Checks how the calls in an answer are fitted to the request before use: repeats are dropped, and
 * Rust source aimed at a Cargo manifest is sent to a Rust file instead. Both decisions read the
 * message history, and the redirect can also ask a path probe which files exist. Calls that need
 * no change must come back exactly as written. The last case ties this step to the write check,
 * which has to catch what the redirect leaves alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tool_protocol/request_fit.hpp"
#include "src/tool_protocol/rust_source.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using testing::assistant;
using testing::call;
using testing::conversation;
using testing::tool_result;
using Calls = std::vector<models::ChatToolCall>;

// Leaves out the ids, so a failed comparison points to which call survived and in what spelling.
std::vector<std::string> names_and_arguments(const Calls& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.function.name + " " + c.function.arguments);
  return out;
}

TEST(FitToRequest, DropsRepeatsAndWorkAlreadyDone) {
  // One finished read of a.rs is the history that later calls may repeat; the copy differs just in
  // allowing parallel calls.
  const auto after_read = conversation({assistant({call("r", "read", R"({"filePath":"a.rs"})")}), tool_result("r", "fn a")});
  auto parallel = after_read;
  parallel.parallel_tool_calls = true;
  // The two grep calls are equal once parsed, and the first spelling is the one kept. In the
  // second case the path with a leading space still matches the finished read of a.rs, so only the
  // edit remains; with parallel calls allowed, the same kind of read stays beside the edit. When
  // nothing but repeats is left, one call is kept so that the answer is not emptied. A failed
  // result does not count as finished work, so trying the same read again is allowed.
  const struct {
    const char* name;
    models::ChatExecutionRequest request;
    Calls calls;
    std::vector<std::string> expected;
  } cases[] = {
      {"identical calls up to member order and spacing",
       parallel,
       {call("1", "grep", R"({"pattern":"x","path":"src"})"), call("2", "grep", R"({ "path": "src", "pattern": "x" })")},
       {R"(grep {"pattern":"x","path":"src"})"}},
      {"a repeat of the latest read gives way to new work",
       after_read,
       {call("1", "read", R"({"filePath":" a.rs"})"), call("2", "edit", R"({"filePath":"b.rs"})")},
       {R"(edit {"filePath":"b.rs"})"}},
      {"when everything repeats finished work the first call stays",
       after_read,
       {call("1", "read", R"({"filePath":"a.rs","offset":9})"), call("2", "read", R"({"filePath":"a.rs"})")},
       {R"(read {"filePath":"a.rs","offset":9})"}},
      {"with parallel calls every distinct call stays",
       parallel,
       {call("1", "read", R"({"filePath":"a.rs"})"), call("2", "edit", R"({"filePath":"b.rs"})")},
       {R"(read {"filePath":"a.rs"})", R"(edit {"filePath":"b.rs"})"}},
      {"grep needs pattern and path both equal to repeat",
       conversation({assistant({call("g", "grep", R"({"pattern":"x","path":"a"})")}), tool_result("g", "a:1")}),
       {call("1", "grep", R"({"pattern":"x","path":"b"})"), call("2", "bash", R"({"command":"ls"})")},
       {R"(grep {"pattern":"x","path":"b"})", R"(bash {"command":"ls"})"}},
      {"after a failed result nothing counts as finished",
       conversation({assistant({call("r", "read", R"({"filePath":"a.rs"})")}), tool_result("r", "error: denied")}),
       {call("1", "read", R"({"filePath":"a.rs"})"), call("2", "glob", R"({"pattern":"*.rs"})")},
       {R"(read {"filePath":"a.rs"})", R"(glob {"pattern":"*.rs"})"}},
      {"arguments that are not JSON are compared trimmed and kept as written",
       parallel,
       {call("1", "bash", "ls -la "), call("2", "bash", " ls -la"), call("3", "bash", "pwd")},
       {"bash ls -la ", "bash pwd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_and_arguments(normalize_tool_calls_for_request(c.request, c.calls, testing::no_files())), c.expected) << c.name;
  }
}

TEST(FitToRequest, RustWrittenIntoAManifestGoesToTheRustFile) {
  // A raw string, so the backslashes are JSON escapes that reach the arguments unchanged. This
  // lets the text be spliced into a JSON string below and compared with the serialised result.
  const std::string rust = R"(fn main() {\n    println!(\"hi\");\n})";
  const auto manifest_write = [&](const char* tool, const char* key) {
    return call("w", tool, std::string(R"({")") + key + R"(":"Cargo.toml","content":")" + rust + "\"}");
  };
  const auto after_rust_read = conversation({assistant({call("r", "read", R"({"filePath":"src/bin/tool.rs"})")}),
                                             tool_result("r", "fn main() {}")});
  // The file read earlier becomes the target, and the path stays under the key the tool used.
  // Redirected arguments are serialised again with sorted keys, which is why content now comes
  // first.
  auto redirected = normalize_tool_calls_for_request(after_rust_read, {manifest_write("write_file", "path")}, testing::no_files());
  EXPECT_EQ(redirected.front().function.arguments, R"({"content":")" + rust + R"(","path":"src/bin/tool.rs"})");

  // Here the history offers just the manifest itself, so the target has to come from the probe,
  // which knows src/main.rs alone.
  const auto after_manifest_read =
      conversation({assistant({call("r", "read", R"({"filePath":"Cargo.toml"})")}), tool_result("r", "[package]")});
  const PathExists main_exists = [](const std::filesystem::path& path) { return path == "src/main.rs"; };
  redirected = normalize_tool_calls_for_request(after_manifest_read, {manifest_write("write", "filePath")}, main_exists);
  EXPECT_EQ(redirected.front().function.arguments, R"({"content":")" + rust + R"(","filePath":"src/main.rs"})");

  // A manifest path spelt with an escape is still a manifest path.
  const auto escaped = call("w", "write_file", R"({"path":"Cargo.tom\u006c","content":")" + rust + "\"}");
  // The arguments must be parsed before the path is compared; a search of the raw text would miss
  // the manifest name.
  EXPECT_EQ(normalize_tool_calls_for_request(after_rust_read, {escaped}, testing::no_files()).front().function.arguments,
            R"({"content":")" + rust + R"(","path":"src/bin/tool.rs"})");

  // Without a Rust file to go to, and for a real manifest, the call stays as written.
  const auto unchanged = manifest_write("write", "filePath");
  // Comparing the whole call also shows that the arguments were not serialised again: filePath
  // still stands before content.
  EXPECT_EQ(normalize_tool_calls_for_request(after_manifest_read, {unchanged}, testing::no_files()).front(), unchanged);
  const auto toml = call("w", "write", R"({"filePath":"Cargo.toml","content":"[package]\nname = \"x\""})");
  EXPECT_EQ(normalize_tool_calls_for_request(after_rust_read, {toml}, main_exists).front(), toml);

  // A path with white space around it names another file: it stays, for the write check to refuse.
  for (const char* path : {"Cargo.toml ", " Cargo.toml", "Cargo.toml\\n"}) {
    const auto spaced = call("w", "write", std::string(R"({"filePath":")") + path + R"(","content":")" + rust + "\"}");
    EXPECT_EQ(normalize_tool_calls_for_request(after_rust_read, {spaced}, main_exists).front(), spaced) << path;
    EXPECT_EQ(rust_source_write_violation(std::vector{spaced}),
              "tool call 'write' tried to write Rust source into 'Cargo.toml'") << path;
  }
}

}  // namespace
}  // namespace zarn::tool_protocol
