#pragma once
// RefreshedValue: a fact of the host worked out again only when its key changed or its
// lifetime passed, for what every heartbeat asks and what seldom changes (which tools are on
// the search path, the cgroup's CPU quota).

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace zarn::config {

// Thread-safe: the work runs under the lock, so callers asking together share one round.
template <class Key, class Value>
class RefreshedValue {
 public:
  explicit RefreshedValue(std::chrono::steady_clock::duration lifetime) : lifetime_(lifetime) {}

  // The value worked out for `key` less than the lifetime ago, else `work()`, kept.
  template <class Work>
  Value get(const Key& key, Work&& work) {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    if (!entry_ || !(entry_->key == key) || now - entry_->taken_at >= lifetime_) {
      entry_.emplace(Entry{key, now, std::forward<Work>(work)()});
    }
    return entry_->value;
  }

  // The value `get` would give for `key` without working it out, when it has one that is still
  // fresh; none when `get` would work, and none while a round is being worked out (it never
  // waits for one). For callers that must keep work off their thread but need not a lookup.
  std::optional<Value> fresh(const Key& key) {
    const auto now = std::chrono::steady_clock::now();
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (!entry_ || !(entry_->key == key) || now - entry_->taken_at >= lifetime_) return std::nullopt;
    return entry_->value;
  }

 private:
  struct Entry {
    Key key;
    std::chrono::steady_clock::time_point taken_at;
    Value value;
  };
  const std::chrono::steady_clock::duration lifetime_;
  std::mutex mutex_;
  std::optional<Entry> entry_;  // guarded by mutex_
};

}  // namespace zarn::config
