/*
 * Translates a model's tool call into shell text for the container, and the command's result into
 * text for the model. One table ties a tool's name to its schema and to the function that builds
 * its command, so what the model is offered and what can be run come from the same rows. A builder
 * checks the arguments itself, brings paths down to workspace-relative form and quotes them; bulk
 * content travels as standard input instead of on the command line. Nothing is run here: the
 * runtime supervisor runs the command, then has its streams rendered under a leading status line.
 */
#include "src/openclaw/workspace_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/config/process.hpp"
#include "src/openclaw/workspace_scripts.hpp"

namespace zarn::openclaw {
namespace {

using nlohmann::json;
using config::shell_quote;

constexpr std::string_view kRuntimeProtocol = "openclaw-runtime-v1";
constexpr std::string_view kToolProtocol = "openai_tool_calls_v1";
constexpr std::string_view kPackage = "openclaw";
constexpr std::string_view kInstallPrefix = "/workspace/.openclaw/npm";
constexpr std::string_view kNpmCache = "/workspace/.openclaw/npm-cache";
constexpr std::string_view kNpmHome = "/workspace/.openclaw/home";
constexpr std::string_view kWorkspace = "/workspace";
constexpr std::string_view kWorkspacePrefix = "/workspace/";

constexpr std::uint64_t kDefaultReadBytes = 65536;
constexpr std::uint64_t kMaxReadBytes = 262144;
constexpr std::uint64_t kDefaultListDepth = 3;
constexpr std::uint64_t kMaxListDepth = 12;
// Bounds the whole rendered text, with the status line and both streams together.
constexpr std::size_t kToolOutputBytes = 65536;

constexpr std::string_view kUpgradeDescription =
    "Install or upgrade the workspace-local OpenClaw CLI package. Use version \"latest\" unless the user asks for a "
    "specific release.";

// `script` with each "{}" replaced by the next value; the count must match.
std::string fill_script(std::string_view script, std::initializer_list<std::string_view> values) {
  std::string filled;
  const auto* value = values.begin();
  for (std::size_t at = 0;;) {
    const std::size_t slot = script.find("{}", at);
    if (slot == std::string_view::npos) {
      filled.append(script.substr(at));
      break;
    }
    if (value == values.end()) throw std::logic_error("workspace script has more slots than values");
    // The search goes on in the template, not in the text just added, so a "{}" inside a value
    // stays as it is: "a{}b{}" with "x{}" and "y" gives "ax{}by".
    filled.append(script.substr(at, slot - at)).append(*value++);
    at = slot + 2;
  }
  if (value != values.end()) throw std::logic_error("workspace script has fewer slots than values");
  return filled;
}

// A value of the wrong type counts as missing, so an optional argument then takes its default: a
// `path` of 5 makes list_files list ".".
std::optional<std::string> string_argument(const json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string required_string_argument(const json& arguments, std::string_view name) {
  std::optional<std::string> value = string_argument(arguments, name);
  // Thrown while the command is being built, before anything runs in the container. It leaves
  // execute_tool_call as an error, whereas a command that runs and fails comes back as output.
  if (!value) throw Error(fmt::format("missing string argument '{}'", name));
  return std::move(*value);
}

// A non-negative JSON integer clamped to [1, max]; `fallback` for anything else.
std::uint64_t count_argument(const json& arguments, std::string_view name, std::uint64_t fallback, std::uint64_t max) {
  if (!arguments.is_object()) return fallback;
  const auto found = arguments.find(name);
  if (found == arguments.end()) return fallback;
  std::uint64_t count = 0;
  if (found->is_number_unsigned()) {
    count = found->get<std::uint64_t>();
  } else if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    // Parsed JSON stores non-negative integers as unsigned; a signed one gets here when the value
    // was built in code from a signed integer.
    count = static_cast<std::uint64_t>(found->get<std::int64_t>());
  } else {
    return fallback;
  }
  // With read_file's limits, 0 becomes 1 and 1000000 becomes 262144, while -5, 2.5 and "10" have
  // already returned the fallback 65536.
  return std::clamp<std::uint64_t>(count, 1, max);
}

// A workspace path as a command's argument, quoted. A command reads an argument that begins like
// an option ("-n"), as standard input ("-", which `head` reads so even after "--") or, for
// `find`, like part of its expression ("-delete" would delete the workspace, "!" and "(" too),
// never as a file; "./" in front names the same file and reads as nothing else.
std::string command_path(const std::string& path) {
  constexpr std::string_view kNonFileStarts = "-!(),";
  const bool could_be_other = !path.empty() && kNonFileStarts.find(path.front()) != std::string_view::npos;
  return shell_quote(could_be_other ? "./" + path : path);
}

// A range such as "^1.2" or ">=2" fails on its first character.
bool is_version_character(char c) {
  return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

OpenClawToolCommand read_file_command(const json& arguments) {
  const std::string path = sanitize_workspace_relative_path(required_string_argument(arguments, "path"));
  const std::uint64_t bytes = count_argument(arguments, "max_bytes", kDefaultReadBytes, kMaxReadBytes);
  // The path is relative to /workspace, the directory in which the command is started. The cut is
  // by bytes and may split a character; the supervisor makes the output valid UTF-8 before it is
  // rendered.
  return {fmt::format("head -c {} -- {}", bytes, command_path(path))};
}

// The listing is cut to its first 500 lines, but the call's status is find's own: a missing
// folder must not read as an empty one. find's status leaves the pipeline on descriptor 3.
OpenClawToolCommand list_files_command(const json& arguments) {
  const std::string path = sanitize_workspace_relative_path(string_argument(arguments, "path").value_or("."));
  const std::uint64_t depth = count_argument(arguments, "max_depth", kDefaultListDepth, kMaxListDepth);
  // Descriptor 4 keeps the real standard output, so the listing bypasses the `$( )`, which
  // captures only the status written to 3. sort reads all its input before it prints, so head
  // leaving after 500 lines cannot break find off and spoil its status. The doubled braces are
  // fmt's escape for single ones.
  return {fmt::format(
      "{{ find_status=$( {{ {{ find {} -maxdepth {} -print; echo \"$?\" >&3; }} | sort | head -n 500 >&4; }} 3>&1 ); "
      "}} 4>&1; exit \"$find_status\"",
      command_path(path), depth)};
}

OpenClawToolCommand write_file_command(const json& arguments) {
  const std::string path = command_path(sanitize_workspace_relative_path(required_string_argument(arguments, "path")));
  // Empty content is still an input, not a missing one: the file is then created or cut to zero
  // bytes. Existing content is replaced, not appended to.
  std::string content = required_string_argument(arguments, "content");
  // The folder is quoted too: a path with a blank or a "*" must name exactly one folder.
  return {fmt::format("mkdir -p -- \"$(dirname -- {})\" && cat > {}", path, path), std::move(content)};
}

// patch reads the diff from standard input; a diff whose last line lacks its line feed gets one,
// as patch expects whole lines.
OpenClawToolCommand apply_patch_command(const json& arguments) {
  std::string patch = required_string_argument(arguments, "patch");
  if (text::trim(patch).empty()) throw Error("apply_patch.patch must not be empty");
  if (!patch.ends_with('\n')) patch.push_back('\n');
  // -p0 strips nothing from the paths in the diff's headers, so "a/src/x.c" is looked for in a
  // folder named "a".
  return {"patch -p0", std::move(patch)};
}

OpenClawToolCommand shell_command_command(const json& arguments) {
  std::string command = required_string_argument(arguments, "command");
  // Trimming serves this test only; the command goes on with its blanks and line feeds as written.
  if (text::trim(command).empty()) throw Error("shell_command.command must not be empty");
  return {std::move(command)};
}

OpenClawToolCommand runtime_info_command(const json&) {
  // The release report must be filled before it is inserted, since fill_script does not look for
  // slots inside values.
  const std::string release = openclaw_release_info_command();
  return {fill_script(kRuntimeInfoScript, {kRuntimeProtocol, kToolProtocol, release})};
}

OpenClawToolCommand release_info_command(const json&) { return {openclaw_release_info_command()}; }

OpenClawToolCommand upgrade_command(const json& arguments) {
  // A missing version means "latest", but a blank one is refused below. The string copies the
  // trimmed view while the temporary it points into still lives; a string_view here would dangle.
  const std::string version(text::trim(string_argument(arguments, "version").value_or("latest")));
  if (version.empty()) throw Error("upgrade_openclaw.version must not be empty");
  if (version != "latest" && !std::all_of(version.begin(), version.end(), is_version_character)) {
    throw Error("upgrade_openclaw.version contains unsupported characters");
  }
  return {fill_script(kUpgradeScript, {shell_quote(version), shell_quote(kInstallPrefix), shell_quote(kNpmCache),
                                       shell_quote(kNpmHome), shell_quote(kPackage), kPackage})};
}

// A row of the tool table. `command` gets the arguments as the model wrote them, not checked
// against the schema from `parameters`, so each builder has to check what it uses.
struct WorkspaceTool {
  std::string_view name;
  std::string_view description;
  OpenClawToolCommand (*command)(const json& arguments);
  json (*parameters)();
};

// The schema only tells the model what to send: the builders look up the names they know and
// ignore extra ones. "required" is left out when no argument is mandatory.
json object_schema(json properties, std::optional<json> required = std::nullopt) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (required) schema["required"] = std::move(*required);
  return schema;
}

json string_property() { return {{"type", "string"}}; }
json bounded_integer(std::uint64_t max) { return {{"type", "integer"}, {"minimum", 1}, {"maximum", max}}; }

// Row order is the order in which the tools are offered. Schemas and builders share the kMax
// constants, so the advertised maximum and the clamp change together.
const WorkspaceTool kWorkspaceTools[] = {
    {"runtime_info",
     "Report OpenClaw runtime identity, installed OpenClaw CLI release, latest available release, workspace, and "
     "Linux OS.",
     runtime_info_command, [] { return object_schema(json::object()); }},
    {"openclaw_release_info", "Check the installed OpenClaw CLI release and the latest available npm release.",
     release_info_command, [] { return object_schema(json::object()); }},
    {"upgrade_openclaw", kUpgradeDescription, upgrade_command,
     [] {
       return object_schema({{"version",
                               {{"type", "string"},
                                {"description", "OpenClaw version to install, or latest."},
                                {"default", "latest"}}}});
     }},
    {"shell_command", "Run a shell command inside /workspace.", shell_command_command,
     [] { return object_schema({{"command", string_property()}}, json::array({"command"})); }},
    {"list_files", "List files below a workspace-relative directory.", list_files_command,
     [] { return object_schema({{"path", string_property()}, {"max_depth", bounded_integer(kMaxListDepth)}}); }},
    {"read_file", "Read a workspace-relative file.", read_file_command,
     [] {
       return object_schema({{"path", string_property()}, {"max_bytes", bounded_integer(kMaxReadBytes)}},
                            json::array({"path"}));
     }},
    {"write_file", "Write a workspace-relative file.", write_file_command,
     [] {
       return object_schema({{"path", string_property()}, {"content", string_property()}},
                            json::array({"path", "content"}));
     }},
    {"apply_patch", "Apply a unified diff patch inside /workspace.", apply_patch_command,
     [] { return object_schema({{"patch", string_property()}}, json::array({"patch"})); }},
};

}  // namespace

std::vector<models::ChatToolDefinition> openclaw_tool_definitions() {
  std::vector<models::ChatToolDefinition> tools;
  for (const WorkspaceTool& tool : kWorkspaceTools) {
    tools.push_back(openclaw_tool_definition(tool.name, tool.description, tool.parameters()));
  }
  return tools;
}

models::ChatToolDefinition openclaw_tool_definition(std::string_view name, std::string_view description,
                                                    const nlohmann::json& parameters) {
  return {.function = {.name = std::string(name), .description = std::string(description), .parameters = parameters}};
}

// Arguments that are not an object count as having no members: list_files given `[]` lists "." to
// depth 3, while read_file throws for its missing path.
OpenClawToolCommand openclaw_tool_shell_command(std::string_view tool, const nlohmann::json& arguments) {
  for (const WorkspaceTool& candidate : kWorkspaceTools) {
    if (candidate.name == tool) return candidate.command(arguments);
  }
  throw Error(fmt::format("unsupported OpenClaw tool '{}'", tool));
}

// "/workspace/src/a.c" and "src/a.c" both give "src/a.c", and "/workspacex" is refused because the
// prefix includes its slash. The result is not quoted yet; command_path does that.
std::string sanitize_workspace_relative_path(std::string_view path) {
  std::string_view relative = text::trim(path);
  // Must come before the test for a leading "/", which would refuse the workspace itself.
  if (relative == kWorkspace) return ".";
  if (relative.starts_with(kWorkspacePrefix)) {
    relative.remove_prefix(kWorkspacePrefix.size());
  } else if (relative.starts_with('/')) {
    throw Error("OpenClaw file tools can only use paths inside /workspace");
  }
  // "/workspace/" ends here, as nothing is left after the prefix, unlike "/workspace", which
  // became ".".
  if (relative.empty()) throw Error("path must not be empty");
  // What is left after the prefix may still start at the root ("/workspace//etc").
  if (relative.starts_with('/')) throw Error("OpenClaw file tools cannot traverse outside /workspace");
  for (const std::string_view component : text::split_any(relative, "/")) {
    // Only a whole component counts: "a..b" passes, while "a/../b" is refused although it would
    // stay inside.
    if (component == "..") throw Error("OpenClaw file tools cannot traverse outside /workspace");
  }
  return std::string(relative);
}

std::string openclaw_release_info_command() {
  return fill_script(kReleaseInfoScript, {shell_quote(kNpmCache), shell_quote(kNpmHome), shell_quote(kPackage)});
}

std::string render_openclaw_tool_output(bool success, std::string_view stdout_text, std::string_view stderr_text) {
  // The status line comes first because openclaw_tool_output_status reads the outcome back from
  // the first line alone.
  const std::string rendered = fmt::format("status: {}\nstdout:\n{}\n\nstderr:\n{}", success ? "success" : "failure",
                                           text::trim_end(stdout_text), text::trim_end(stderr_text));
  return text::truncate_text_bytes(rendered, kToolOutputBytes);
}

// Text without a line feed is taken as one line. Anything but the exact success line, empty output
// included, counts as "error".
std::string_view openclaw_tool_output_status(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return text::trim(line) == "status: success" ? "complete" : "error";
}

}  // namespace zarn::openclaw
