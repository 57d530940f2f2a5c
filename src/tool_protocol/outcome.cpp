/*
 * Builds protocol errors as a chain of strings, message before cause, and joins them into one
 * text. Both constructors store at least one entry, which lets the join read the front unchecked.
 */
#include "src/tool_protocol/outcome.hpp"

namespace zarn::tool_protocol {

ProtocolError::ProtocolError(std::string message) : chain_{std::move(message)} {}

ProtocolError::ProtocolError(std::string message, std::string cause)
    : chain_{std::move(message), std::move(cause)} {}

std::string ProtocolError::message() const {
  std::string joined = chain_.front();
  // Starts at 1 because the front is already copied: {"bad call", "no name"} gives "bad call: no
  // name", and a lone message gets no separator.
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    joined += ": ";
    joined += chain_[i];
  }
  return joined;
}

}  // namespace zarn::tool_protocol
