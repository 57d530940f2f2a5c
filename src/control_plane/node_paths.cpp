/*
 * Builds request paths under /v1/nodes/ from an encoded node id and the caller's tail; of the two,
 * only the id passes through the escaping loop.
 */
#include "src/control_plane/node_paths.hpp"

#include "core/text/text.hpp"

namespace zarn::control_plane {
namespace {

bool is_kept(unsigned char c) {
  return text::is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_kept(c)) {
      out += ch;
    } else {
      // The high four bits pick the first digit and the low four the second: "/" is 0x2F and comes
      // out as %2F.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string node_api_path(std::string_view node_id, std::string_view tail) {
  std::string path = "/v1/nodes/";
  path += percent_encode_path_segment(node_id);
  path += '/';
  path += tail;
  return path;
}

}  // namespace zarn::control_plane
