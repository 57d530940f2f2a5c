#pragma once
// Hidden reasoning in model output: segments between "<think>" and "</think>", or between
// "[Start thinking]" and "[End thinking]", are the model's private notes and never part of an
// answer. Shared by output clean-up, progress updates and the chat output parser.

#include <string>
#include <string_view>

namespace zarn::text {

// `text` without its reasoning segments; an opening marker without its closing marker drops
// everything from it on. Text between segments stays exactly as it was (not trimmed), and a
// closing marker without an opening one before it stays too. Without any opening marker the
// result is `text` itself, not a copy; otherwise it is built in `storage` and views that.
std::string_view strip_hidden_reasoning_segments(std::string_view text, std::string& storage);

}  // namespace zarn::text
