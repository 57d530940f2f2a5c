/*
 * Turns caught errors into failure values and sorts failure classes by where the fault lies. Both
 * from_runtime_error overloads flatten the error into one text and pass it to
 * classify_runtime_failure, so the class depends on the wording of the whole chain and not on the
 * exception's type. is_local_failure_class works on the class alone and never looks at the text.
 */
#include "core/models/job_failure.hpp"

#include "core/error/error.hpp"
#include "core/text/text.hpp"

namespace zarn::models {

JobExecutionFailure JobExecutionFailure::with_raw_output(std::string_view raw) && {
  const std::string_view trimmed = text::trim(raw);
  if (!trimmed.empty()) raw_output = std::string(trimmed);
  // Moves the object's contents into the result, so the object it was called on must not be read
  // afterwards.
  return std::move(*this);
}

JobExecutionFailure JobExecutionFailure::from_runtime_error(const std::exception& error) {
  std::string message = format_error_chain(error);
  // Must run before the return below, which moves the text out of `message`.
  const NodeJobFailureClass failure_class = classify_runtime_failure(message);
  return {failure_class, std::move(message)};
}

JobExecutionFailure JobExecutionFailure::from_runtime_error(const std::exception_ptr& error) {
  std::string message = format_error_chain(error);
  const NodeJobFailureClass failure_class = classify_runtime_failure(message);
  return {failure_class, std::move(message)};
}

NodeJobFailureClass classify_runtime_failure(std::string_view message) {
  const std::string folded = text::ascii_lowercase(message);
  // Tested first, so a text matching both rules, such as "exit status 1: timed out", becomes
  // Timeout and not ProcessFailure.
  if (folded.find("timed out") != std::string::npos) return NodeJobFailureClass::Timeout;
  for (const std::string_view process_text : {"failed to spawn", "exit status", "terminated by signal"}) {
    if (folded.find(process_text) != std::string::npos) return NodeJobFailureClass::ProcessFailure;
  }
  return NodeJobFailureClass::RuntimeFailure;
}

bool is_local_failure_class(NodeJobFailureClass failure_class) noexcept {
  switch (failure_class) {
    case NodeJobFailureClass::RuntimeFailure:
    case NodeJobFailureClass::ProcessFailure:
    case NodeJobFailureClass::Timeout:
      return true;
    case NodeJobFailureClass::ProtocolMismatch:
    case NodeJobFailureClass::ParseError:
    case NodeJobFailureClass::ToolProtocolEmptyFinal:
    case NodeJobFailureClass::RepeatedToolCallLoop:
      return false;
  }
  // Reached only by a value that is none of the enumerators; it counts as the node's fault.
  return true;
}

}  // namespace zarn::models
