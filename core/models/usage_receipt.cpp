/*
 * Gives usage receipts and their submission messages their wire form, and builds the text that a
 * receipt's signature covers. The two forms are independent: the wire tables work by key, while
 * the signed text depends on position alone. A field added to the receipt therefore has to be
 * considered in both places.
 */
#include "core/models/usage_receipt.hpp"

#include <fmt/format.h>

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// `signature` may be none, so a receipt can exist before it is signed; the other members must hold
// their final values by the time the signature is computed.
constexpr auto kNodeUsageReceipt = wire::record<NodeUsageReceipt>(
    "NodeUsageReceipt",
    field("receipt_id", &NodeUsageReceipt::receipt_id),
    field("request_id", &NodeUsageReceipt::request_id),
    field("model", &NodeUsageReceipt::model),
    field("execution_model", &NodeUsageReceipt::execution_model, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("tokens_in", &NodeUsageReceipt::tokens_in),
    field("tokens_out", &NodeUsageReceipt::tokens_out),
    field("duration_ms", &NodeUsageReceipt::duration_ms),
    field("success", &NodeUsageReceipt::success),
    field("failure", &NodeUsageReceipt::failure, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("completed_at", &NodeUsageReceipt::completed_at),
    field("signature", &NodeUsageReceipt::signature, Written::OmitWhenNone, Read::NoneWhenAbsent));

constexpr auto kNodeUsageReceiptSubmitRequest = wire::record<NodeUsageReceiptSubmitRequest>(
    "NodeUsageReceiptSubmitRequest", field("receipts", &NodeUsageReceiptSubmitRequest::receipts));

// Any key may be missing from the reply: one that carries only `accepted` with 3 reads as 3
// accepted, 0 duplicates and an empty `rejected` list.
constexpr auto kNodeUsageReceiptSubmitResponse = wire::record_with_min_length<NodeUsageReceiptSubmitResponse>(
    "NodeUsageReceiptSubmitResponse", 0,
    field("accepted", &NodeUsageReceiptSubmitResponse::accepted, Written::Always, Read::DefaultWhenAbsent),
    field("duplicates", &NodeUsageReceiptSubmitResponse::duplicates, Written::Always, Read::DefaultWhenAbsent),
    field("rejected", &NodeUsageReceiptSubmitResponse::rejected, Written::Always, Read::DefaultWhenAbsent));

}  // namespace

std::string NodeUsageReceipt::signing_payload(const Uuid& node_id) const {
  // A none value becomes an empty line, not a missing one, so the values after it keep their
  // places. For 120 tokens in, 45 out, 900 ms and success, the lines after `execution_model` are
  // 120, 45, 900, true, an empty line for `failure`, then the time. Changing the order or format
  // changes the signed bytes, so the verifying side must change with it.
  return fmt::format("zarn-node-usage-receipt:v1\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", node_id.to_string(),
                     receipt_id.to_string(), request_id.to_string(), model, execution_model.value_or(""), tokens_in,
                     tokens_out, duration_ms, success, failure.value_or(""), completed_at.to_string_nanos());
}

ZARN_WIRE_RECORD_IMPL(NodeUsageReceipt, kNodeUsageReceipt)
ZARN_WIRE_RECORD_IMPL(NodeUsageReceiptSubmitRequest, kNodeUsageReceiptSubmitRequest)
ZARN_WIRE_RECORD_IMPL(NodeUsageReceiptSubmitResponse, kNodeUsageReceiptSubmitResponse)

}  // namespace zarn::models
