#pragma once
// The error type of the whole program: an exception carrying a chain of context messages,
// outermost first, and the typed exception the chain started from (so callers can still
// find, say, a control-plane HTTP error beneath their own context).

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // Outermost first; never empty.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // The outermost message.
  const char* what() const noexcept override { return chain_.front().c_str(); }
  // The exception that started the chain when it was not a plain `Error`; null otherwise.
  const std::exception_ptr& root() const noexcept { return root_; }

  // `cause` wrapped under `message`: the chain of `cause` (or its what()) follows `message`.
  static Error wrap(std::exception_ptr cause, std::string message);

 private:
  Error(std::vector<std::string> chain, std::exception_ptr root);

  std::vector<std::string> chain_;
  std::exception_ptr root_;
};

// Runs `f` and returns its result; anything it throws is rethrown as an `Error` whose chain
// starts with `message`.
template <class F>
decltype(auto) with_context(std::string message, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw Error::wrap(std::current_exception(), std::move(message));
  }
}

// For use inside a catch block (coroutines cannot wrap a co_await in `with_context`).
[[noreturn]] void rethrow_with_context(std::string message);

// `f(e)` for the std::exception `error` holds; `otherwise` when it holds anything else.
template <class F, class T>
T with_caught_exception(const std::exception_ptr& error, F&& f, T otherwise) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return std::forward<F>(f)(caught);
  } catch (...) {
  }
  return otherwise;
}

// The messages of the chain joined by ": ".
std::string format_error_chain(const std::exception& e);
std::string format_error_chain(const std::exception_ptr& e);

// Messages of the chain, outermost first, for any exception.
std::vector<std::string> error_chain(const std::exception& e);

// The exception of type T in `e` or beneath its context, or null.
template <class T>
const T* find_cause(const std::exception& e) noexcept {
  if (const auto* direct = dynamic_cast<const T*>(&e)) return direct;
  const auto* error = dynamic_cast<const Error*>(&e);
  if (error == nullptr || !error->root()) return nullptr;
  try {
    std::rethrow_exception(error->root());
  } catch (const T& found) {
    // The exception object lives as long as `error` holds its exception_ptr.
    return &found;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace zarn
