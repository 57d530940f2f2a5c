/*
 * Keeps the runtime in a function-local static, whose construction C++ makes thread-safe.
 */
#include "tests/support/run_async.hpp"

namespace zarn::test_support {

async::Runtime& test_runtime() {
  static async::Runtime runtime;
  return runtime;
}

}  // namespace zarn::test_support
