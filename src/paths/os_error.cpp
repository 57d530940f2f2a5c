/*
 * Turns a system error code into an `Error` by wrapping it as the inner exception beneath the
 * caller's context; neither function returns.
 */
#include "src/paths/os_error.hpp"

#include <cerrno>

#include "core/error/error.hpp"

namespace zarn::paths {

void throw_os_error(std::string context, std::error_code code) {
  throw Error::wrap(std::make_exception_ptr(std::system_error(code)), std::move(context));
}

void throw_errno(std::string context) { throw_os_error(std::move(context), std::error_code(errno, std::generic_category())); }

}  // namespace zarn::paths
