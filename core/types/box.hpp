#pragma once
// Box<T>: a T kept on the heap that behaves like a plain T member. Large alternatives of a
// std::variant sit behind one so the variant stays small, without giving up value semantics.

#include <memory>
#include <utility>

namespace zarn {

// Never empty: copies are deep, and a moved-from box still holds a (moved-from) T, so every
// box can be dereferenced at any time. Not thread-safe beyond what T itself offers.
template <class T>
class Box {
 public:
  Box() : value_(std::make_unique<T>()) {}
  Box(const T& value) : value_(std::make_unique<T>(value)) {}        // NOLINT: implicit, like a T
  Box(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  // Allocates, so the source keeps a value of its own.
  Box(Box&& other) : value_(std::make_unique<T>(std::move(*other.value_))) {}
  Box& operator=(const Box& other) {
    if (this != &other) *value_ = *other.value_;
    return *this;
  }
  // Both boxes keep a value: they trade them.
  Box& operator=(Box&& other) noexcept {
    value_.swap(other.value_);
    return *this;
  }
  ~Box() = default;

  T& operator*() noexcept { return *value_; }
  const T& operator*() const noexcept { return *value_; }
  T* operator->() noexcept { return value_.get(); }
  const T* operator->() const noexcept { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  std::unique_ptr<T> value_;  // never null
};

}  // namespace zarn
