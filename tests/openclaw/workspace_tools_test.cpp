/*
 * Checks the commands behind the OpenClaw tools, from the JSON arguments of a call to the text the
 * model gets back. Some tests compare command text or refusal messages exactly and start no
 * process; others give the command to a real /bin/sh in a temporary directory and look at the
 * files and output it leaves. The release tools run against a fixture whose small scripts take the
 * place of `openclaw` and `npm` through the search path, so what they report depends on files in
 * that directory and not on the network.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "src/async/process_run.hpp"
#include "src/openclaw/workspace_tools.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::openclaw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::error_text;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

struct ShellRun {
  // The exit code, or -1 when the run yields none, so a check against 0 then fails like any other
  // bad status.
  int status;
  std::string out;
  std::string err;
};

// `command` run as the container runs it, with /bin/sh in `workspace` and its input on standard
// input; `path` leads the search path.
ShellRun run_in_workspace(const OpenClawToolCommand& command, const fs::path& workspace, const std::string& path = "") {
  async::Command shell{.program = "/bin/sh", .args = {"-c", command.command}, .working_directory = workspace};
  // The system directories stay behind `path` because the commands still need cat, mkdir and the
  // like; a program of the same name in `path` is found first.
  if (!path.empty()) shell.environment["PATH"] = path + ":/usr/bin:/bin";
  const async::ProcessOutput output = async::run_blocking(std::move(shell), {.stdin_data = command.input});
  return {output.status.code().value_or(-1), output.stdout_output.bytes, output.stderr_output.bytes};
}

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again: "/workspace/" can become "/tmp/workspace/" without looping. `from` must not be empty, as
// an empty string is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(OpenClawWorkspaceTools, OffersTheEightToolsWithClosedSchemas) {
  const auto tools = openclaw_tool_definitions();
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool.function.name);
    // An assertion that stops the test, because the next line dereferences the parameters.
    ASSERT_TRUE(tool.function.parameters);
    const json& schema = tool.function.parameters->get();
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    EXPECT_TRUE(schema.at("properties").is_object());
    EXPECT_FALSE(tool.function.description.value_or("").empty());
  }
  const std::vector<std::string> expected{"runtime_info", "openclaw_release_info", "upgrade_openclaw", "shell_command",
                                          "list_files",   "read_file",             "write_file",       "apply_patch"};
  // Compares the order as well as the names; the indices 5, 2 and 0 below count on it.
  EXPECT_EQ(names, expected);
  // What the model reads, keys in ascending order.
  EXPECT_EQ(tools[5].function.parameters->get().dump(),
            R"({"additionalProperties":false,"properties":{"max_bytes":{"maximum":262144,"minimum":1,"type":"integer"},)"
            R"("path":{"type":"string"}},"required":["path"],"type":"object"})");
  // `version` has a default, so the schema has no "required" key at all, not an empty list.
  EXPECT_EQ(tools[2].function.parameters->get().dump(),
            R"({"additionalProperties":false,"properties":{"version":{"default":"latest",)"
            R"("description":"OpenClaw version to install, or latest.","type":"string"}},"type":"object"})");
  EXPECT_FALSE(tools[0].function.parameters->get().contains("required"));
}

// find's status leaves the listing pipeline on a descriptor of its own.
std::string listing(std::string_view folder, int depth) {
  // Doubled braces print as single ones, so only two places are filled in; `folder` must arrive
  // already quoted. Descriptor 4 is the command's real output, and head writes the names there,
  // past the command substitution. Descriptor 3 is the substitution itself, so find_status catches
  // only find's status. A plain pipeline would end with head's status, and a missing folder would
  // pass for an empty one.
  return fmt::format(
      "{{ find_status=$( {{ {{ find {} -maxdepth {} -print; echo \"$?\" >&3; }} | sort | head -n 500 >&4; }} 3>&1 ); "
      "}} 4>&1; exit \"$find_status\"",
      folder, depth);
}

// Numbers out of range are clamped: max_bytes 0 becomes 1 and 1000000 becomes 262144, while
// max_depth 0 becomes 1 and 99 becomes 12. A max_bytes that is negative, fractional or a string
// falls back to the default of 65536, so -5 does not end up at the minimum of 1.
TEST(OpenClawWorkspaceTools, CommandTextOfEachCall) {
  // A single quote in a path closes the quoting, stands in double quotes and opens it again. A
  // path that starts with '-', '!' or '(' gets "./" in front, since find would read it as part of
  // its expression; 'a-b' needs none. Arguments that are not an object, such as an empty array,
  // count as none for list_files. A patch without a final newline gains one, and one that has it
  // is left alone.
  const struct {
    std::string tool;
    json arguments;
    // A row that gives only the command text leaves the input at its default, and the loop checks
    // that too.
    OpenClawToolCommand command;
  } cases[] = {
      {"read_file", {{"path", "src/a.rs"}}, {"head -c 65536 -- 'src/a.rs'"}},
      {"read_file", {{"path", "/workspace/src/a.rs"}, {"max_bytes", 0}}, {"head -c 1 -- 'src/a.rs'"}},
      {"read_file", {{"path", "a"}, {"max_bytes", 1000000}}, {"head -c 262144 -- 'a'"}},
      {"read_file", {{"path", "a"}, {"max_bytes", -5}}, {"head -c 65536 -- 'a'"}},
      {"read_file", {{"path", "a"}, {"max_bytes", 2.5}}, {"head -c 65536 -- 'a'"}},
      {"read_file", {{"path", "it's"}, {"max_bytes", "10"}}, {"head -c 65536 -- 'it'\"'\"'s'"}},
      {"read_file", {{"path", "-n"}}, {"head -c 65536 -- './-n'"}},
      {"list_files", json::object(), {listing("'.'", 3)}},
      {"list_files", json::array(), {listing("'.'", 3)}},
      {"list_files", {{"path", "/workspace"}, {"max_depth", 0}}, {listing("'.'", 1)}},
      {"list_files", {{"path", "src/./x"}, {"max_depth", 99}}, {listing("'src/./x'", 12)}},
      {"list_files", {{"path", "-delete"}}, {listing("'./-delete'", 3)}},
      {"list_files", {{"path", "/workspace/!"}}, {listing("'./!'", 3)}},
      {"list_files", {{"path", "(x"}}, {listing("'./(x'", 3)}},
      {"list_files", {{"path", "a-b"}}, {listing("'a-b'", 3)}},
      {"write_file", {{"path", "it's/a"}, {"content", "abc\n"}},
       {"mkdir -p -- \"$(dirname -- 'it'\"'\"'s/a')\" && cat > 'it'\"'\"'s/a'", "abc\n"}},
      {"write_file", {{"path", "a"}, {"content", ""}}, {"mkdir -p -- \"$(dirname -- 'a')\" && cat > 'a'", ""}},
      {"apply_patch", {{"patch", "--- a\n+++ a\n"}}, {"patch -p0", "--- a\n+++ a\n"}},
      {"apply_patch", {{"patch", "--- a\n+++ a"}}, {"patch -p0", "--- a\n+++ a\n"}},
      {"shell_command", {{"command", " ls -la | wc -l "}}, {" ls -la | wc -l "}},
  };
  for (const auto& c : cases) {
    const OpenClawToolCommand command = openclaw_tool_shell_command(c.tool, c.arguments);
    EXPECT_EQ(command.command, c.command.command) << c.tool << " " << c.arguments.dump();
    EXPECT_EQ(command.input, c.command.input) << c.tool << " " << c.arguments.dump();
  }
}

// The workspace prefix must be a whole path component, so "/workspacefoo" is outside.
// "/workspace//etc/passwd" loses its prefix and leaves the absolute "/etc/passwd", which is
// refused as well. Blank text counts as empty, and tool names are case-sensitive.
TEST(OpenClawWorkspaceTools, RefusesBadArgumentsBeforeBuildingACommand) {
  const struct {
    std::string tool;
    json arguments;
    std::string error;
  } cases[] = {
      {"read_file", json::object(), "missing string argument 'path'"},
      {"read_file", {{"path", 7}}, "missing string argument 'path'"},
      {"read_file", {{"path", "/etc/passwd"}}, "OpenClaw file tools can only use paths inside /workspace"},
      {"read_file", {{"path", "/workspacefoo"}}, "OpenClaw file tools can only use paths inside /workspace"},
      {"read_file", {{"path", "../x"}}, "OpenClaw file tools cannot traverse outside /workspace"},
      {"read_file", {{"path", "a/../../x"}}, "OpenClaw file tools cannot traverse outside /workspace"},
      {"read_file", {{"path", "/workspace//etc/passwd"}}, "OpenClaw file tools cannot traverse outside /workspace"},
      {"read_file", {{"path", "/workspace/"}}, "path must not be empty"},
      {"list_files", {{"path", "  "}}, "path must not be empty"},
      {"write_file", {{"path", "a"}}, "missing string argument 'content'"},
      {"write_file", {{"content", "x"}}, "missing string argument 'path'"},
      {"apply_patch", {{"patch", " \n "}}, "apply_patch.patch must not be empty"},
      {"apply_patch", json::object(), "missing string argument 'patch'"},
      {"shell_command", {{"command", "\t"}}, "shell_command.command must not be empty"},
      {"upgrade_openclaw", {{"version", " "}}, "upgrade_openclaw.version must not be empty"},
      {"upgrade_openclaw", {{"version", "1.2;rm"}}, "upgrade_openclaw.version contains unsupported characters"},
      {"upgrade_openclaw", {{"version", "$(id)"}}, "upgrade_openclaw.version contains unsupported characters"},
      {"delete_file", {{"path", "a"}}, "unsupported OpenClaw tool 'delete_file'"},
      {"Read_File", {{"path", "a"}}, "unsupported OpenClaw tool 'Read_File'"},
  };
  for (const auto& c : cases) {
    // The call sits in a lambda so that it throws inside error_text, which hands back the message
    // to compare.
    EXPECT_EQ(error_text([&] { openclaw_tool_shell_command(c.tool, c.arguments); }), c.error)
        << c.tool << " " << c.arguments.dump();
  }
}

// Blanks around the path go and the workspace prefix is dropped, with "." for the workspace
// itself. Only a component that is exactly ".." is traversal, so "a..b" passes, and "./" is kept
// as written.
TEST(OpenClawWorkspaceTools, WorkspacePathsStayRelativeAndUnnormalised) {
  const struct {
    std::string path;
    std::string relative;
  } cases[] = {{"/workspace", "."}, {" /workspace/src/a.rs ", "src/a.rs"}, {"src/./a.rs", "src/./a.rs"},
               {"a..b/c", "a..b/c"}, {"./x", "./x"}};
  for (const auto& c : cases) EXPECT_EQ(sanitize_workspace_relative_path(c.path), c.relative);
}

// The file tools' commands do what they say when a shell runs them, whatever the names and
// content hold.
TEST(OpenClawWorkspaceTools, FileCommandsRoundTripHostileNamesAndContent) {
  TempDir workspace;
  // Unquoted, the blanks would split this path, `*` would match other names and $HOME would
  // expand. Its folders do not exist yet, so the command has to create them, quoting the result of
  // dirname too.
  const std::string path = "dir with space/*/it's $HOME.txt";
  // The content travels on standard input, so the shell does not expand it, and lines that look
  // like the end of a here-document end nothing. It closes with a backslash and an 'n', not a
  // newline, so an added newline would show.
  const std::string content = "line `id` $(id) $HOME\n'quoted' \"double\"\nOPENCLAW_EOF_\nEOF\n\\n";
  const ShellRun write =
      run_in_workspace(openclaw_tool_shell_command("write_file", {{"path", path}, {"content", content}}), workspace.path());
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(read_file(workspace / path), content);
  EXPECT_EQ(std::distance(fs::directory_iterator(workspace.path()), fs::directory_iterator()), 1);  // one folder made

  const ShellRun read = run_in_workspace(
      openclaw_tool_shell_command("read_file", {{"path", "/workspace/" + path}, {"max_bytes", 9}}), workspace.path());
  // Nine bytes: five for "line " and four for the quoted id, which comes back as text and was not
  // run.
  EXPECT_EQ(read.out, "line `id`");

  const ShellRun list = run_in_workspace(openclaw_tool_shell_command("list_files", json::object()), workspace.path());
  EXPECT_EQ(list.status, 0) << list.err;
  // The file lies three levels down, just within the default depth of 3. Sorting puts each folder
  // before its contents.
  EXPECT_EQ(list.out, ".\n./dir with space\n./dir with space/*\n./dir with space/*/it's $HOME.txt\n");
  // The failure has to come from find, as sort and head succeed on empty input.
  const ShellRun missing = run_in_workspace(openclaw_tool_shell_command("list_files", {{"path", "gone"}}), workspace.path());
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.out, "");

  write_file(workspace / "notes.txt", "alpha\nbeta\n");
  // With -p0 the file names in the patch are used as they stand, without the usual a/ and b/
  // prefixes.
  const std::string patch = "--- notes.txt\n+++ notes.txt\n@@ -1,2 +1,2 @@\n alpha\n-beta\n+gamma\n";
  const ShellRun patched = run_in_workspace(openclaw_tool_shell_command("apply_patch", {{"patch", patch}}), workspace.path());
  // patch reports rejected hunks on standard output, so both streams go into the message.
  ASSERT_EQ(patched.status, 0) << patched.out << patched.err;
  EXPECT_EQ(read_file(workspace / "notes.txt"), "alpha\ngamma\n");
}

// A name that a program could take for an option, or "-" for its standard input, still names
// the workspace file for every file tool.
TEST(OpenClawWorkspaceTools, FileToolsTakeOptionLikeNamesAsFiles) {
  const struct {
    std::string name;
    std::string listed;  // how list_files shows it
  } cases[] = {{"-", "./-"}, {"-n", "./-n"}, {"--", "./--"}, {"!", "./!"}, {"(x", "./(x"}, {"sub/-", "sub/-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new workspace for each name keeps the files of earlier rows out of the way.
    TempDir workspace;
    const std::string content = "the bytes of " + c.name + "\n";
    const ShellRun write = run_in_workspace(
        openclaw_tool_shell_command("write_file", {{"path", c.name}, {"content", content}}), workspace.path());
    ASSERT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(read_file(workspace / c.name), content);
    // Both spellings must reach the same file: once the prefix is dropped, "/workspace/-" is just
    // as much an option-like name as "-".
    for (const std::string& path : {c.name, "/workspace/" + c.name}) {
      const ShellRun read =
          run_in_workspace(openclaw_tool_shell_command("read_file", {{"path", path}}), workspace.path());
      EXPECT_EQ(read.status, 0) << read.err;
      // The status alone would not tell: head given "-" reads standard input, which is not the
      // file, and still succeeds.
      EXPECT_EQ(read.out, content) << path;
    }
    const ShellRun list =
        run_in_workspace(openclaw_tool_shell_command("list_files", {{"path", c.name}}), workspace.path());
    EXPECT_EQ(list.status, 0) << list.err;
    // find on a plain file prints just that path, in the form it was given, which shows where "./"
    // was added. "sub/-" does not start with a dash and stays as it is.
    EXPECT_EQ(list.out, c.listed + "\n");
  }
}

// A workspace with stand-in `openclaw` and `npm` programs: the installed release is kept in a
// file that a stand-in install replaces, and the registry answers `latest` (or not at all).
struct ReleaseFixture {
  // Must be declared before `bin`, whose initialiser uses it; members are initialised in order of
  // declaration.
  TempDir dir;
  fs::path bin = dir / "bin";

  explicit ReleaseFixture(std::optional<std::string> latest) {
    // The whole line that `openclaw --version` prints; the scripts have to pick 1.5.0 out of it.
    write_file(dir / "installed", "OpenClaw 1.5.0 (abc)");
    write_file(bin / "openclaw", "#!/bin/sh\n[ \"$1\" = --version ] && cat '" + (dir / "installed").string() + "'\n");
    const std::string view = latest ? "echo " + *latest : "exit 1";
    write_file(bin / "npm", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir / "npm.log").string() +
                                "'\ncase $1 in view) " + view + " ;; install) eval \"last=\\${$#}\"; printf 'OpenClaw %s\\n' \"${last#openclaw@}\" > '" +
                                (dir / "installed").string() + "' ;; esac\n");
    // The shell can run a program from the search path only when its execute bit is set.
    fs::permissions(bin / "openclaw", fs::perms::owner_all);
    fs::permissions(bin / "npm", fs::perms::owner_all);
  }

  // The tool's command with the container's /workspace moved into this fixture.
  ShellRun run(const std::string& tool, const json& arguments) const {
    OpenClawToolCommand command = openclaw_tool_shell_command(tool, arguments);
    // The trailing slash matters: paths below the workspace move into the fixture, while the bare
    // "workspace=/workspace" that runtime_info reports stays as it is.
    command.command = replace_all(command.command, "/workspace/", dir.path().string() + "/");
    return run_in_workspace(command, dir.path(), bin.string());
  }
};

TEST(OpenClawReleaseScripts, ReportInstalledAndLatestReleases) {
  const struct {
    std::optional<std::string> latest;
    std::string report;
  } cases[] = {
      {"2.0.0",
       "openclaw_cli_version=OpenClaw 1.5.0 (abc)\nopenclaw_installed_version=1.5.0\nopenclaw_latest_version=2.0.0\n"
       "openclaw_upgrade_available=true\n"},
      {"1.5.0",
       "openclaw_cli_version=OpenClaw 1.5.0 (abc)\nopenclaw_installed_version=1.5.0\nopenclaw_latest_version=1.5.0\n"
       "openclaw_upgrade_available=false\n"},
      {std::nullopt,
       "openclaw_cli_version=OpenClaw 1.5.0 (abc)\nopenclaw_installed_version=1.5.0\nopenclaw_latest_version=unknown\n"
       "openclaw_upgrade_available=unknown\n"},
  };
  for (const auto& c : cases) {
    const ReleaseFixture fixture(c.latest);
    const ShellRun report = fixture.run("openclaw_release_info", json::object());
    // A registry that does not answer is no failure: the report says "unknown" and the status is
    // still 0.
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.out, c.report);
    EXPECT_TRUE(fs::is_directory(fixture.dir / ".openclaw/npm-cache"));
    EXPECT_TRUE(fs::is_directory(fixture.dir / ".openclaw/home"));
  }

  const ReleaseFixture fixture("2.0.0");
  const ShellRun info = fixture.run("runtime_info", json::object());
  // Only the start is compared, as later lines hold the temporary directory and the machine's
  // kernel.
  EXPECT_TRUE(info.out.starts_with("openclaw_runtime_protocol=openclaw-runtime-v1\nopenclaw_agent_version=0.1.0\n"
                                   "tool_protocol=openai_tool_calls_v1\nbackend=podman_rootless\nworkspace=/workspace\n"
                                   "openclaw_cli_version=OpenClaw 1.5.0 (abc)\n"))
      << info.out;
  EXPECT_NE(info.out.find("\npwd=" + fixture.dir.path().string() + "\nkernel=Linux "), std::string::npos) << info.out;
}

TEST(OpenClawReleaseScripts, UpgradeResolvesLatestAndReportsBeforeAndAfter) {
  const ReleaseFixture fixture("2.0.0");
  // The blanks are trimmed before the version is checked and reported, so the target reads
  // "latest".
  const ShellRun upgrade = fixture.run("upgrade_openclaw", {{"version", " latest "}});
  ASSERT_EQ(upgrade.status, 0) << upgrade.err;
  // The previous version is read before the install and the installed one after it, so 1.5.0 and
  // 2.0.0 both appear. The new version line has no "(abc)" because the fixture's install writes
  // none.
  EXPECT_EQ(upgrade.out,
            "openclaw_upgrade_target=latest\nopenclaw_resolved_version=2.0.0\nopenclaw_previous_version=1.5.0\n"
            "openclaw_version_before=OpenClaw 1.5.0 (abc)\nopenclaw_installed_version=2.0.0\n"
            "openclaw_version_after=OpenClaw 2.0.0\nopenclaw_latest_version=2.0.0\nopenclaw_upgrade_available=false\n");
  // One lookup serves both the install and the report, as a second would add a line here. The
  // install gets the resolved number 2.0.0, not the word latest.
  EXPECT_EQ(read_file(fixture.dir / "npm.log"),
            "view openclaw version --silent\ninstall --prefix " + (fixture.dir / ".openclaw/npm").string() +
                " --omit=dev --no-audit --fund=false openclaw@2.0.0\n");

  // A pinned version installs without an answer from the registry; only the comparison with the
  // latest release stays unknown.
  const ReleaseFixture offline(std::nullopt);
  const ShellRun pinned = offline.run("upgrade_openclaw", {{"version", "1.2.3-beta_1"}});
  ASSERT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_NE(pinned.out.find("openclaw_resolved_version=1.2.3-beta_1\n"), std::string::npos);
  EXPECT_NE(pinned.out.find("openclaw_upgrade_available=unknown\n"), std::string::npos);
  EXPECT_NE(read_file(offline.dir / "npm.log").find("openclaw@1.2.3-beta_1\n"), std::string::npos);
}

TEST(OpenClawToolOutput, StatusLineLeadsAndSurvivesTheCut) {
  // Whitespace is cut from the end of each stream but kept at its start, where indentation may
  // carry meaning.
  EXPECT_EQ(render_openclaw_tool_output(true, "out \n\n", "  err\t\n"), "status: success\nstdout:\nout\n\nstderr:\n  err");
  EXPECT_EQ(render_openclaw_tool_output(false, "", ""), "status: failure\nstdout:\n\n\nstderr:\n");
  const std::string long_output = render_openclaw_tool_output(true, std::string(70000, 'x'), "");
  // The limit covers the whole text with its headings, not the 70000 bytes of output alone. The
  // status line comes first, so the cut does not reach it.
  EXPECT_EQ(long_output.size(), 65536u);
  EXPECT_EQ(openclaw_tool_output_status(long_output), "complete");

  // Only the first line counts, and it must match in full once trimmed: "status: successful" is an
  // error, and so is text that opens with an empty line.
  const struct {
    std::string text;
    std::string status;
  } cases[] = {{"status: success\nstdout:", "complete"}, {" status: success \r\nmore", "complete"},
               {"status: success", "complete"},        {"status: failure\n", "error"},
               {"status: successful\n", "error"},       {"", "error"},
               {"\nstatus: success", "error"}};
  for (const auto& c : cases) EXPECT_EQ(openclaw_tool_output_status(c.text), c.status) << c.text;
}

}  // namespace
}  // namespace zarn::openclaw
