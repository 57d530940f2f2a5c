/*
 * Command-line front for the wire checks: the arguments pick a special command or a registered
 * record, and stdin supplies the input. On the record and signing paths status 1 means rejected
 * input; main itself returns 2 for wrong usage or an unknown name.
 */
#include "tests/tools/wire_check.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <iterator>

#include "core/models/usage_receipt.hpp"

namespace {

constexpr std::string_view kError = "error: ";

std::string read_stdin() { return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()}; }

// The signing text of the usage receipt on stdin, exactly as it is signed (no line feed added).
int signing_payload(std::string_view node_id_text) {
  // Parsed before stdin is touched, so a bad id fails without waiting for a receipt.
  const auto node_id = zarn::Uuid::parse(node_id_text);
  if (!node_id) {
    fmt::print("{}node id is not a UUID: {}\n", kError, node_id_text);
    return 1;
  }
  try {
    const auto receipt = zarn::wire::from_json<zarn::models::NodeUsageReceipt>(read_stdin());
    fmt::print("{}", receipt.signing_payload(*node_id));
    return 0;
  } catch (const zarn::json::WireError& e) {
    fmt::print("{}{}\n", kError, e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using zarn::wire_check::records;
  if (argc == 3 && std::string_view(argv[1]) == "--signing-payload") return signing_payload(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "--parse-chat-output") return zarn::wire_check::parse_chat_output_command();
  if (argc == 2 && std::string_view(argv[1]) == "--repair-prompt") return zarn::wire_check::repair_prompt_command();
  if (argc != 2) {
    std::fputs("usage: wire-check RECORD < input.json\n       wire-check --signing-payload NODE_ID < receipt.json\n"
               "       wire-check --parse-chat-output < chat.json\n       wire-check --repair-prompt < chat.json\n",
               stderr);
    return 2;
  }
  const std::string_view name = argv[1];
  for (const auto& entry : records()) {
    if (entry.name != name) continue;
    const std::string result = entry.outcome(read_stdin());
    fmt::print("{}\n", result);
    // The outcome is a bare string, so its prefix is the only sign of failure. Written JSON cannot
    // begin with "error: ", so a good record is not mistaken for one.
    return result.starts_with(kError) ? 1 : 0;
  }
  fmt::print(stderr, "wire-check: unknown record {}\n", name);
  return 2;
}
