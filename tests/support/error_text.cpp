/*
 * Runs the callable and turns a thrown zarn::Error into text; other exceptions pass through to the
 * caller.
 */
#include "tests/support/error_text.hpp"

#include "core/error/error.hpp"

namespace zarn::test_support {

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return format_error_chain(e);
  }
  return "no error";
}

}  // namespace zarn::test_support
