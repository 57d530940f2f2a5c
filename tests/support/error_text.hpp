#pragma once
// The text of the error a call ends with, for tests that compare error messages.

#include <functional>
#include <string>

namespace zarn::test_support {

// The `zarn::Error` chain joined by ": ", or "no error" when `f` returns.
std::string error_text(const std::function<void()>& f);

}  // namespace zarn::test_support
