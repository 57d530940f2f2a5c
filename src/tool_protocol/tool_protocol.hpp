#pragma once
// src/tool_protocol: turning the raw text of a tool-enabled chat generation into tool calls, a
// final answer or a classed protocol failure (chat_output.hpp): the JSON tool-protocol object and
// the textual call forms models write instead (tagged markers, XML-like elements, function
// notation, file bodies and shell commands in prose), every call resolved against the tools the
// request offers and judged by the agent-loop guards; the hold-back of unfinished tool syntax in
// streamed output, the repair prompt, and the last tool-failure artifact. Model output is hostile
// input: every reader here is pure, never throws for any text, and runs in linear time.

#include "src/tool_protocol/call_identity.hpp"
#include "src/tool_protocol/call_ids.hpp"
#include "src/tool_protocol/chat_output.hpp"
#include "src/tool_protocol/failure_artifact.hpp"
#include "src/tool_protocol/function_style.hpp"
#include "src/tool_protocol/json_object_spans.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/loop_guards.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/outcome.hpp"
#include "src/tool_protocol/parse_services.hpp"
#include "src/tool_protocol/prose_calls.hpp"
#include "src/tool_protocol/protocol_json.hpp"
#include "src/tool_protocol/repair_prompt.hpp"
#include "src/tool_protocol/request_fit.hpp"
#include "src/tool_protocol/rust_source.hpp"
#include "src/tool_protocol/tagged_forms.hpp"
#include "src/tool_protocol/text_forms.hpp"
#include "src/tool_protocol/tool_call_values.hpp"
#include "src/tool_protocol/unfinished_syntax.hpp"
#include "src/tool_protocol/xml_arguments.hpp"
#include "src/tool_protocol/xml_forms.hpp"
