/*
 * Checks the text heuristics that tell Rust source from other content and spot source that was cut
 * off, then the write check built on them. The write check looks at path and content together and
 * reports the offending call as a message, or no value if there is none. The last two tests cover
 * finding a Rust entry point beside a manifest, first with a recording probe and then against real
 * files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/tool_protocol/rust_source.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using testing::call;

TEST(RustSource, RecognisesRustAndRustCutOffEarly) {
  // Braces inside string literals do not count, even after an escaped quote, while an open brace,
  // a surplus one or an unclosed string marks the source as cut off. Balanced text can still be
  // incomplete when it stops at else, at an equals sign or at a double colon. Text that is not
  // Rust is never reported as incomplete in these cases.
  const struct {
    const char* text;
    bool rust;
    bool incomplete;
  } cases[] = {
      {"[package]\nname = \"demo\"\n# fn main() in a comment", false, false},
      {"struct Point;", true, false},
      {"fn main() {\n    run();\n}", true, false},
      {"fn main() {\n    if ready {", true, true},
      {"fn main() {\n    let x = 1;\n}\nelse", true, true},
      {"fn main() {\n    let s = \"{\";\n}", true, false},
      {"fn main() {\n    let s = \"a \\\" {\";\n}", true, false},
      {"fn main() {\n}\n}", true, true},
      {"fn main() { let s = \"open", true, true},
      {"use std::io;\nfn main() {}\nlet v = Vec::", true, true},
      {"fn main() {}\nlet total =", true, true},
      {"fn main() {}\n  \n", true, false},
      {"plain prose with no markers", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_rust_source_content(c.text), c.rust) << c.text;
    EXPECT_EQ(looks_like_incomplete_rust_source_content(c.text), c.incomplete) << c.text;
  }
}

TEST(RustSource, WriteCheckRefusesRustInManifestsAndCutOffSource) {
  const std::string rust = R"(fn main() {\n    println!(\"hi\");\n})";
  // The manifest name is matched as a suffix, so MyCargo.toml counts too. In the two-call case the
  // read is passed over and the second call is reported. The Rust extension is matched by case, so
  // the cut-off source for MAIN.RS gives no violation.
  const struct {
    const char* name;
    std::vector<models::ChatToolCall> calls;
    std::optional<std::string> violation;
  } cases[] = {
      {"rust into a manifest", {call("1", "write_file", R"({"path":"Cargo.toml","content":")" + rust + "\"}")},
       "tool call 'write_file' tried to write Rust source into 'Cargo.toml'"},
      {"suffix match on the manifest name", {call("1", "write", R"({"filePath":"crates/MyCargo.toml","content":")" + rust + "\"}")},
       "tool call 'write' tried to write Rust source into 'crates/MyCargo.toml'"},
      {"complete source into a Rust file", {call("1", "write_file", R"({"path":"src/lib.rs","content":")" + rust + "\"}")},
       std::nullopt},
      {"cut-off source, second call", {call("1", "read", R"({"filePath":"a.rs"})"),
                                       call("2", "write", R"({"filePath":"src/main.rs","content":"fn main() {\n  if x {"})")},
       "tool call 'write' contained incomplete Rust source for 'src/main.rs'"},
      {"capital extension is not examined", {call("1", "write", R"({"filePath":"src/MAIN.RS","content":"fn main() {"})")},
       std::nullopt},
      {"edits are never examined", {call("1", "edit", R"({"filePath":"Cargo.toml","oldString":"a","newString":"fn x() {"})")},
       std::nullopt},
      {"a manifest stays a manifest", {call("1", "write", R"({"filePath":"Cargo.toml","content":"[package]\nname=\"x\""})")},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rust_source_write_violation(c.calls), c.violation) << c.name;
}

TEST(RustSource, ManifestEntryPointIsProbedOnlyOnSafeRelativePaths) {
  std::vector<std::filesystem::path> asked;
  // Records each path it is asked about, so the test can check the questions as well as the
  // answers.
  const PathExists lib_only = [&](const std::filesystem::path& path) {
    asked.push_back(path);
    return path.filename() == "lib.rs";
  };
  EXPECT_EQ(likely_rust_entrypoint_for_manifest("crates/core/Cargo.toml", lib_only), "crates/core/src/lib.rs");
  EXPECT_EQ(likely_rust_entrypoint_for_manifest("Cargo.toml", lib_only), "src/lib.rs");
  // Two manifests lead to four questions: lib.rs is not the sole candidate tried.
  EXPECT_EQ(asked.size(), 4U);
  asked.clear();
  // Absolute paths, paths that climb out of the working directory and names that are not a
  // manifest must be turned down before the probe is asked, which the empty record confirms.
  for (const char* path : {"/etc/Cargo.toml", "../outside/Cargo.toml", "a/../../Cargo.toml", "Cargo.toml.bak", "src/main.rs"}) {
    EXPECT_EQ(likely_rust_entrypoint_for_manifest(path, lib_only), std::nullopt) << path;
  }
  EXPECT_TRUE(asked.empty());
}

TEST(RustSource, NodeFileSystemProbeSeesFilesOfAnyKind) {
  test_support::TempDir dir;
  test_support::write_file(dir / "pkg" / "src" / "main.rs", "fn main() {}");
  EXPECT_TRUE(node_path_exists(dir / "pkg" / "src" / "main.rs"));
  EXPECT_TRUE(node_path_exists(dir / "pkg"));
  EXPECT_FALSE(node_path_exists(dir / "pkg" / "src" / "lib.rs"));
  // The link itself exists but its target does not. The probe follows links, so it reports the
  // missing target.
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_FALSE(node_path_exists(dir / "dangling"));
}

}  // namespace
}  // namespace zarn::tool_protocol
