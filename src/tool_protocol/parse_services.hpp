#pragma once
// What reading model output takes from outside the text and the request: where new tool-call
// ids come from, and whether a file exists on the node. The defaults are the node's own; tests
// inject deterministic ones.

#include "src/tool_protocol/call_ids.hpp"
#include "src/tool_protocol/rust_source.hpp"

namespace zarn::tool_protocol {

struct ParseServices {
  CallIdSource ids;
  PathExists path_exists = node_path_exists;
};

// Random ids and the node's file system. Thread-safe.
const ParseServices& node_parse_services();

}  // namespace zarn::tool_protocol
