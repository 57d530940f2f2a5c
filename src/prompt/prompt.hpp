#pragma once
// src/prompt: chat requests as prompt text. A conversation becomes a transcript of bracketed
// sections, a tail that states the tool protocol or the answer style, and the cue under which
// the model writes the next assistant turn. Pure functions of their arguments; the runtime
// caches what they render.

#include "src/prompt/assistant_cue.hpp"
#include "src/prompt/chat_prompt.hpp"
#include "src/prompt/tool_hints.hpp"
