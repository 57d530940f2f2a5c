#pragma once
// Checking the node's Ed25519 signatures the way the control plane does, from the base64
// texts the node sends.

#include <string_view>

namespace zarn::test_support {

// Whether `signature` (standard base64) is a valid Ed25519 signature of `message` under
// `public_key` (standard base64 of the 32 raw bytes). False for texts that do not decode.
bool ed25519_verifies(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace zarn::test_support
