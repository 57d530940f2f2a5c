#pragma once
// src/tool_protocol: turning the raw text of a tool-enabled chat generation into tool calls or a
// final answer: the JSON tool-protocol object and the textual call forms models write instead
// (tagged markers, XML-like elements, function notation), with every call resolved against the
// tools the request offers. Model output is hostile input: every function here is pure, never
// throws for any text, and runs in time linear in the text's length.

#include "src/tool_protocol/call_ids.hpp"
#include "src/tool_protocol/function_style.hpp"
#include "src/tool_protocol/json_object_spans.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/outcome.hpp"
#include "src/tool_protocol/protocol_json.hpp"
#include "src/tool_protocol/tagged_forms.hpp"
#include "src/tool_protocol/tool_call_values.hpp"
#include "src/tool_protocol/xml_arguments.hpp"
#include "src/tool_protocol/xml_forms.hpp"
