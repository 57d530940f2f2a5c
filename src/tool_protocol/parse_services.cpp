/*
 * Hands out one shared, read-only set of default services, built on the first call and reused by
 * later ones.
 */
#include "src/tool_protocol/parse_services.hpp"

namespace zarn::tool_protocol {

const ParseServices& node_parse_services() {
  static const ParseServices services;
  return services;
}

}  // namespace zarn::tool_protocol
