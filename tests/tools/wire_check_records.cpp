#include "tests/support/wire_samples.hpp"
#include "tests/tools/wire_check.hpp"

namespace zarn::wire_check {

std::span<const Entry> records() {
  static constexpr Entry kRecords[] = {
      entry<test_support::SampleRecord>("SampleRecord"),
      entry<test_support::SamplePair>("SamplePair"),
      entry<test_support::SampleShape>("SampleShape"),
      entry<test_support::SampleChoice>("SampleChoice"),
  };
  return kRecords;
}

}  // namespace zarn::wire_check
