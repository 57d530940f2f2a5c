#pragma once
// How the failures of the one-shot llama.cpp tools are told: the exit code in the form
// operators know from the tools' own reports, and the tool's last words.

#include <string>
#include <string_view>

#include "src/async/process.hpp"

namespace zarn::backends {

// "Some(2)" for an exit with code 2; "None" when a signal ended the process.
std::string exit_code_text(const async::ExitStatus& status);

// `bytes` as UTF-8 (invalid sequences replaced), trimmed.
std::string decoded_trimmed(std::string_view bytes);

// Standard error decoded and trimmed, or standard output when standard error says nothing.
std::string tool_failure_output(std::string_view stderr_bytes, std::string_view stdout_bytes);

// The output of a failed warm-up for its error text: "stderr:\n{}\n\nstdout:\n{}" when both
// said something, else the one that did, else "no stdout or stderr"; cut to 12000 bytes on a
// character boundary.
std::string llama_warmup_failure_output(std::string_view stdout_bytes, std::string_view stderr_bytes);

}  // namespace zarn::backends
