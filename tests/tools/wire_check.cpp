#include "tests/tools/wire_check.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <iterator>

int main(int argc, char** argv) {
  using zarn::wire_check::records;
  if (argc != 2) {
    std::fputs("usage: wire-check RECORD < input.json\n", stderr);
    return 2;
  }
  const std::string_view name = argv[1];
  for (const auto& entry : records()) {
    if (entry.name != name) continue;
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    try {
      fmt::print("{}\n", entry.round_trip(input));
      return 0;
    } catch (const std::exception& e) {
      fmt::print("error: {}\n", e.what());
      return 1;
    }
  }
  fmt::print(stderr, "wire-check: unknown record {}\n", name);
  return 2;
}
