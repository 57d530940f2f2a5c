#pragma once
// The report the process entry writes to standard error for an error that ends the command.

#include <exception>
#include <string>

namespace zarn::config {

// "Error: " and the outermost message; when there are causes, an empty line, "Caused by:" and
// one line per cause, innermost last: indented by four spaces for a single cause, numbered
// from 0 in a five-character field for several, with continuation lines aligned under the
// text. Ends with a line feed.
std::string format_error_report(const std::exception& error);

// The same without the leading "Error: " and the final line feed: the detailed form that log
// fields named `error` carry.
std::string format_error_detail(const std::exception& error);
// The same for a caught exception of any type ("unknown error" when it is no std::exception).
std::string format_error_detail(const std::exception_ptr& error);

}  // namespace zarn::config
