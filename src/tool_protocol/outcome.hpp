#pragma once
// Failures of the tool-call protocol's inner steps are values, never exceptions: model output is
// hostile input, and every step must hand its verdict back to the chat output parser, which turns
// an error into a `protocol_mismatch` failure carrying the joined chain.

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zarn::tool_protocol {

// A fixed message, optionally followed by its causes (outermost first).
class ProtocolError {
 public:
  explicit ProtocolError(std::string message);
  ProtocolError(std::string message, std::string cause);

  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // The chain joined by ": ".
  std::string message() const;

  bool operator==(const ProtocolError&) const = default;

 private:
  std::vector<std::string> chain_;  // never empty
};

// Either a T or the ProtocolError that kept the step from producing one.
template <class T>
class Outcome {
 public:
  Outcome(ProtocolError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit
  template <class U>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, ProtocolError> &&
             !std::same_as<std::remove_cvref_t<U>, Outcome>)
  Outcome(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit

  bool ok() const noexcept { return state_.index() == 0; }
  // Each accessor requires the matching state.
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const ProtocolError& error() const& { return std::get<1>(state_); }

 private:
  std::variant<T, ProtocolError> state_;
};

}  // namespace zarn::tool_protocol
