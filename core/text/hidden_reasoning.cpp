/*
 * Copies the text around reasoning segments into the caller's storage in one forward pass. It
 * tracks the next opening marker of each kind and skips from the earlier one to the closing marker
 * of the same kind. For "a<think>b</think>c" it appends "a", moves `at` to 17 and appends "c".
 */
#include "core/text/hidden_reasoning.hpp"

namespace zarn::text {
namespace {

struct ReasoningMarkers {
  std::string_view open;
  std::string_view close;
};

constexpr ReasoningMarkers kThinkTags{"<think>", "</think>"};
constexpr ReasoningMarkers kThinkingBrackets{"[Start thinking]", "[End thinking]"};

}  // namespace

std::string_view strip_hidden_reasoning_segments(std::string_view text, std::string& storage) {
  std::size_t tag = text.find(kThinkTags.open);
  std::size_t bracket = text.find(kThinkingBrackets.open);
  if (tag == std::string_view::npos && bracket == std::string_view::npos) return text;

  // `text` must not view `storage`, since this would wipe the input before it is copied.
  storage.clear();
  std::size_t at = 0;
  for (;;) {
    // Each search starts where the rest starts, so a marker found before `at` is looked up again.
    if (tag != std::string_view::npos && tag < at) tag = text.find(kThinkTags.open, at);
    if (bracket != std::string_view::npos && bracket < at) bracket = text.find(kThinkingBrackets.open, at);
    if (tag == std::string_view::npos && bracket == std::string_view::npos) {
      storage.append(text.substr(at));
      break;
    }
    // At least one marker exists here, so a missing tag means the bracket is valid.
    const bool bracket_first = tag == std::string_view::npos || (bracket != std::string_view::npos && bracket < tag);
    const ReasoningMarkers& markers = bracket_first ? kThinkingBrackets : kThinkTags;
    const std::size_t open = bracket_first ? bracket : tag;
    storage.append(text.substr(at, open - at));
    // Only the matching closing marker counts, so markers of the other kind inside the segment are
    // dropped with it.
    const std::size_t close = text.find(markers.close, open + markers.open.size());
    if (close == std::string_view::npos) break;
    at = close + markers.close.size();
  }
  return storage;
}

}  // namespace zarn::text
