// libFuzzer target for the JSON reader and the record readers built on it: any input must
// either parse or fail with a WireError, and whatever reads must write back and read again
// to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/wire/codec.hpp"
#include "tests/support/wire_samples.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto tree = zarn::json::parse(text);
    zarn::json::Writer writer;
    writer.value(tree);
    if (!(zarn::json::parse(writer.str()) == tree)) __builtin_trap();
  } catch (const zarn::json::WireError&) {
  }
  try {
    const auto record = zarn::wire::from_json<zarn::test_support::SampleRecord>(text);
    if (!(zarn::wire::from_json<zarn::test_support::SampleRecord>(zarn::wire::to_json(record)) == record)) {
      // NaN never equals itself; everything else must survive the round trip.
      if (record.ratio == record.ratio) __builtin_trap();
    }
  } catch (const zarn::json::WireError&) {
  }
  return 0;
}
