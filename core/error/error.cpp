/*
 * Builds and flattens chains of context messages. Wrapping puts a new message ahead of those
 * already collected and carries along the typed exception beneath them; formatting joins the
 * messages into one line.
 */
#include "core/error/error.hpp"

#include <typeinfo>

namespace zarn {

Error::Error(std::string message) : chain_{std::move(message)} {}

Error::Error(std::vector<std::string> chain, std::exception_ptr root)
    : chain_(std::move(chain)), root_(std::move(root)) {}

Error Error::wrap(std::exception_ptr cause, std::string message) {
  // Rethrowing is how the type behind the pointer is found. Wrapping a chain of "b", "c" under "a"
  // gives "a", "b", "c", a flat list with no nested errors.
  std::vector<std::string> chain{std::move(message)};
  std::exception_ptr root;
  try {
    std::rethrow_exception(cause);
  } catch (const Error& inner) {
    chain.insert(chain.end(), inner.chain().begin(), inner.chain().end());
    // A subclass (an HTTP error, a wire error) is kept so that find_cause still sees it.
    root = inner.root() ? inner.root() : (typeid(inner) == typeid(Error) ? nullptr : cause);
  } catch (const std::exception& inner) {
    chain.emplace_back(inner.what());
    // Kept beside its text so that find_cause can rethrow it and match its type.
    root = cause;
  } catch (...) {
    chain.emplace_back("unknown error");
    root = cause;
  }
  return Error(std::move(chain), std::move(root));
}

void rethrow_with_context(std::string message) {
  throw Error::wrap(std::current_exception(), std::move(message));
}

std::vector<std::string> error_chain(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->chain();
  return {e.what()};
}

std::string format_error_chain(const std::exception& e) {
  std::string out;
  for (const auto& message : error_chain(e)) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

std::string format_error_chain(const std::exception_ptr& e) {
  // A payload not derived from std::exception has no message to read, so it gets the same fixed
  // text as in `wrap`.
  return with_caught_exception(e, [](const std::exception& caught) { return format_error_chain(caught); },
                               std::string("unknown error"));
}

}  // namespace zarn
