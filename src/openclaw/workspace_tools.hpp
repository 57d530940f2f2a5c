#pragma once
// The eight workspace tools of an OpenClaw session: their definitions as the model sees them,
// the shell command each call becomes in the runtime's container (run with /bin/sh -lc in
// /workspace), and how a command's result goes back to the model.
//
// Every value placed into a command is quoted for the shell and file tools take only paths
// inside /workspace. File content and patches go to the command on standard input, exactly as
// given: the command line would cap their size, and a here-document would add a line feed. The
// one exception is "shell_command", whose argument is the command.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"

namespace zarn::openclaw {

// "runtime_info", "openclaw_release_info", "upgrade_openclaw", "shell_command", "list_files",
// "read_file", "write_file", "apply_patch", in that order; built afresh at every call.
std::vector<models::ChatToolDefinition> openclaw_tool_definitions();

// A function tool with `name`, `description` and the JSON Schema `parameters`.
models::ChatToolDefinition openclaw_tool_definition(std::string_view name, std::string_view description,
                                                    const nlohmann::json& parameters);

// One tool call as the container runs it: the shell command, and the bytes it reads on standard
// input (none: it reads nothing).
struct OpenClawToolCommand {
  std::string command;
  std::optional<std::string> input;
  bool operator==(const OpenClawToolCommand&) const = default;
};

// The command of one call of `tool` with `arguments` (a JSON object; anything else counts as no
// arguments). Throws `Error` with the tool's argument message ("missing string argument 'path'",
// "OpenClaw file tools cannot traverse outside /workspace", ...), or "unsupported OpenClaw tool
// '{tool}'".
OpenClawToolCommand openclaw_tool_shell_command(std::string_view tool, const nlohmann::json& arguments);

// `path` (trimmed) as a path relative to /workspace: "/workspace" itself is ".", a
// "/workspace/" prefix is dropped; otherwise unchanged. Throws `Error` "path must not be
// empty", "OpenClaw file tools can only use paths inside /workspace" (another absolute path) or
// "OpenClaw file tools cannot traverse outside /workspace" (a ".." or root component).
std::string sanitize_workspace_relative_path(std::string_view path);

// The release-report script with its values filled in.
std::string openclaw_release_info_command();

// "status: success|failure\nstdout:\n{}\n\nstderr:\n{}", each stream without trailing white
// space, the whole cut to 65536 bytes on a character boundary (the status line stays first).
std::string render_openclaw_tool_output(bool success, std::string_view stdout_text, std::string_view stderr_text);

// "complete" when the rendered output's first line (trimmed) is "status: success", else "error".
std::string_view openclaw_tool_output_status(std::string_view output);

}  // namespace zarn::openclaw
