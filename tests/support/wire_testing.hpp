#pragma once
// Helpers for tests of wire records: the failure of a read that must fail, and fixture files.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "core/wire/codec.hpp"

namespace zarn::test_support {

struct ReadFailure {
  json::ErrorKind kind = json::ErrorKind::Syntax;
  std::string message;  // without the position
};

// Reads `text` as T expecting a failure; a read that succeeds fails the calling test.
template <class T>
ReadFailure read_failure(std::string_view text, const wire::ReadContext& ctx = {}) {
  try {
    wire::from_json<T>(text, ctx);
  } catch (const json::WireError& e) {
    return {e.kind(), e.message()};
  }
  ADD_FAILURE() << "read succeeded: " << text;
  return {};
}

struct FailureCase {
  std::string text;
  json::ErrorKind kind;
  std::string message;
};

// Reads each case's text as T and checks the kind and message of its failure.
template <class T>
void expect_read_failures(std::span<const FailureCase> cases, const wire::ReadContext& ctx = {}) {
  for (const auto& c : cases) {
    const auto failure = read_failure<T>(c.text, ctx);
    EXPECT_EQ(static_cast<int>(failure.kind), static_cast<int>(c.kind)) << c.text;
    EXPECT_EQ(failure.message, c.message) << c.text;
  }
}

// The content of tests/fixtures/<relative_path>.
std::string read_fixture(std::string_view relative_path);

}  // namespace zarn::test_support
