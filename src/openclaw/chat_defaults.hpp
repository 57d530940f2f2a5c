#pragma once
// The chat defaults of OpenClaw jobs: what turns a job's conversation into an OpenClaw
// workspace conversation (the workspace system message, the eight workspace tools, automatic
// tool choice, one call at a time) and the two hints that steer the first turn to the runtime
// report or to the upgrade tool when the latest user message asks for them. The job runner
// applies all three, in this order, to its copy of the request before rendering the prompt, and
// the session does the same on its own copy, so both render the same first prompt.

#include "core/models/chat.hpp"

namespace zarn::openclaw {

// Inserts the workspace system message first unless a system message already speaks of a
// "persistent Linux workspace"; replaces the tools with the workspace tools; tool choice auto;
// no parallel tool calls.
void apply_openclaw_chat_runtime_defaults(models::ChatExecutionRequest& chat);

// When the latest user message asks about the runtime itself (what it is, its version, whether
// it is real or working), appends the runtime hint and names "runtime_info" as the tool choice.
void configure_openclaw_runtime_probe(models::ChatExecutionRequest& chat);

// When the latest user message asks to upgrade, update or install the latest OpenClaw, appends
// the upgrade hint and names "upgrade_openclaw" as the tool choice.
void configure_openclaw_upgrade_request(models::ChatExecutionRequest& chat);

// The three above, in order, on a copy of `chat`.
models::ChatExecutionRequest openclaw_chat_request(models::ChatExecutionRequest chat);

}  // namespace zarn::openclaw
