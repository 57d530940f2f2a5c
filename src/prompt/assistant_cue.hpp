#pragma once
// The assistant cue, the marker line "[assistant]" under which the model writes its turn. A
// prompt ends with exactly one cue and a line feed, however often the cue is applied.

#include <string>
#include <string_view>

namespace zarn::prompt {

// `text` without trailing white space, then: "[assistant]\n" when nothing is left; one line feed
// when it already ends with "[assistant]"; else "\n\n[assistant]\n".
std::string append_assistant_prompt_cue(std::string_view text);
// The same in place, for a prompt too large to copy.
void append_assistant_prompt_cue_to(std::string& prompt);

// `text` without trailing white space and, when it then ends with "[assistant]", without that
// marker and the white space before it.
std::string strip_trailing_assistant_prompt_cue(std::string_view text);

}  // namespace zarn::prompt
