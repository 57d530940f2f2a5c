#pragma once
// Signed usage receipts: one per completed job, submitted to the control plane, with the
// exact text their HMAC signature is computed over.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/codec.hpp"

namespace zarn::models {

struct NodeUsageReceipt {
  Uuid receipt_id;
  Uuid request_id;
  std::string model;
  std::optional<std::string> execution_model;
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;
  std::uint64_t duration_ms = 0;
  bool success = false;
  std::optional<std::string> failure;
  UtcTime completed_at;
  std::optional<std::string> signature;  // lower-case hex HMAC-SHA-256 of signing_payload()

  // The text the signature covers: a fixed first line, the node id and every field but
  // `signature`, one per line, unescaped, joined by line feeds with none after the last. The
  // time always carries nine fraction digits so that signer and verifier agree on one form.
  std::string signing_payload(const Uuid& node_id) const;

  bool operator==(const NodeUsageReceipt&) const = default;
};
ZARN_WIRE_RECORD(NodeUsageReceipt);

// Body of POST /v1/nodes/{node_id}/usage-receipts.
struct NodeUsageReceiptSubmitRequest {
  std::vector<NodeUsageReceipt> receipts;
  bool operator==(const NodeUsageReceiptSubmitRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeUsageReceiptSubmitRequest);

struct NodeUsageReceiptSubmitResponse {
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::vector<std::string> rejected;  // one text per rejected receipt
  bool operator==(const NodeUsageReceiptSubmitResponse&) const = default;
};
ZARN_WIRE_RECORD(NodeUsageReceiptSubmitResponse);

}  // namespace zarn::models
