/*
 * Turns what a finished tool left behind, its exit status and raw output bytes, into text for
 * error messages. Both failure texts pass through decoded_trimmed before they are tested for
 * emptiness, so a stream holding only white space counts as silent.
 */
#include "src/backends/llama/tool_output.hpp"

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zarn::backends {

std::string exit_code_text(const async::ExitStatus& status) {
  const std::optional<int> code = status.code();
  return code ? fmt::format("Some({})", *code) : "None";
}

std::string decoded_trimmed(std::string_view bytes) {
  const std::string decoded = json::utf8::to_valid_lossy(bytes);
  return std::string(text::trim(decoded));
}

std::string tool_failure_output(std::string_view stderr_bytes, std::string_view stdout_bytes) {
  std::string error = decoded_trimmed(stderr_bytes);
  return error.empty() ? decoded_trimmed(stdout_bytes) : error;
}

// Takes standard output first, the reverse of tool_failure_output; both parameters have the same
// type, so swapped arguments would still compile.
std::string llama_warmup_failure_output(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  constexpr std::size_t kMaxWarmupOutputBytes = 12000;
  const std::string out = decoded_trimmed(stdout_bytes);
  const std::string err = decoded_trimmed(stderr_bytes);
  if (out.empty() && err.empty()) return "no stdout or stderr";
  std::string text;
  if (!out.empty() && !err.empty()) {
    text = fmt::format("stderr:\n{}\n\nstdout:\n{}", err, out);
  } else {
    text = err.empty() ? out : err;
  }
  // The limit covers the joined text, headings included, not each stream on its own.
  return text::truncate_text_bytes(text, kMaxWarmupOutputBytes);
}

}  // namespace zarn::backends
