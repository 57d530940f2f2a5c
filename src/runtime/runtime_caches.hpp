#pragma once
// The runtime's two small bounded caches of repeated work: token counts by count key
// (`TokenCountCache`) and rendered prompt text by render key (`PromptRenderCache`). Both drop
// the least recently stored or hit entry when they are full.
//
// Every hit and every store takes a fresh stamp from a use counter that only grows (saturating
// at 2^64 - 1); eviction removes the entry with the smallest stamp, found by one walk over all
// entries. No list of entries in order of use is kept: a store into a full cache costs one walk,
// which at the default size (4096) is a few microseconds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zarn::runtime {

// Not thread-safe: a lookup changes stamps, so every operation needs exclusive access (the
// runtime keeps each cache behind its own asynchronous lock).
template <class Value>
class StampedLruCache {
 public:
  // Capacity 0 turns the cache off: nothing is stored and the counter never moves.
  explicit StampedLruCache(std::size_t capacity) : capacity_(capacity) {}

  // The value under exactly `key` (bytes compared), stamped as just used; none on a miss, which
  // leaves the counter alone.
  std::optional<Value> get(std::string_view key) {
    if (entries_.empty()) return std::nullopt;
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    found->second.last_used = next_stamp();
    return found->second.value;
  }

  // Stores `value` under `key`, replacing the value and stamp of an entry already there, then
  // removes least recently used entries while there are more than the capacity.
  void insert(std::string key, Value value) {
    if (capacity_ == 0) return;
    const std::uint64_t stamp = next_stamp();
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), stamp});
    while (entries_.size() > capacity_) evict_least_recently_used();
  }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return entries_.size(); }
  std::uint64_t tick() const noexcept { return tick_; }

 private:
  struct Entry {
    Value value;
    std::uint64_t last_used;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  std::uint64_t next_stamp() noexcept {
    if (tick_ != std::numeric_limits<std::uint64_t>::max()) ++tick_;
    return tick_;
  }

  // Among equal smallest stamps (only once the counter saturated) the first met is removed.
  void evict_least_recently_used() {
    auto oldest = entries_.begin();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->second.last_used < oldest->second.last_used) oldest = entry;
    }
    entries_.erase(oldest);
  }

  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
  std::size_t capacity_;
  std::uint64_t tick_ = 0;
};

// Token counts (unsigned 32-bit) by count key.
using TokenCountCache = StampedLruCache<std::uint32_t>;
// Rendered prompt text by render key; `get` returns a copy.
using PromptRenderCache = StampedLruCache<std::string>;

}  // namespace zarn::runtime
