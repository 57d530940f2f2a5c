#pragma once
// wire-check: reads a record name and JSON on stdin, prints the record written back compactly,
// or "error: <message>" and exits 1. Every wire record is registered in wire_check_records.cpp.
// `wire-check --signing-payload NODE_ID` prints the exact signing text of the usage receipt on
// stdin instead. `wire-check --parse-chat-output` reads {"request": <ChatExecutionRequest>,
// "output": "<raw model text>"} and prints the chat output parser's outcome as one JSON line
// (tests/support/chat_output_check.hpp); `wire-check --repair-prompt` reads the same (with an
// optional "prompt") and prints {"prompt": ...}, the repair block for that rejected output.
// Input that does not read prints {"error": ...} and exits 2.

#include <span>
#include <string>
#include <string_view>

#include "tests/support/wire_testing.hpp"

namespace zarn::wire_check {

struct Entry {
  std::string_view name;
  std::string (*outcome)(std::string_view json);
};

template <class T>
constexpr Entry entry(std::string_view name) {
  return {name, &test_support::wire_outcome<T>};
}

std::span<const Entry> records();

int parse_chat_output_command();
int repair_prompt_command();

}  // namespace zarn::wire_check
