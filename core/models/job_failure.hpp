#pragma once
// JobExecutionFailure: how a job that cannot complete failed, as one value handed from layer to
// layer (the tool-call protocol, the execution router, the backends, the job runner): the text,
// the class reported in the `fail` report and, when unusable model output caused it, that output.
// It stays as produced; cleaning and bounding happen where it leaves the node.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/job_reports.hpp"

namespace zarn::models {

struct JobExecutionFailure {
  std::string message;
  // Trimmed of surrounding white space; never empty when present.
  std::optional<std::string> raw_output;
  NodeJobFailureClass failure_class = NodeJobFailureClass::RuntimeFailure;

  JobExecutionFailure() = default;
  // A failure without raw output.
  JobExecutionFailure(NodeJobFailureClass failure_class, std::string message)
      : message(std::move(message)), failure_class(failure_class) {}

  // The failure with `raw` (trimmed) as its raw output; unchanged when `raw` trims to nothing,
  // so an earlier raw output stays.
  JobExecutionFailure with_raw_output(std::string_view raw) &&;

  // A failure from an error: the message is the error's whole chain joined by ": "; the class
  // is `timeout` when that text (ASCII case folded) says "timed out", `process_failure` when it
  // says "failed to spawn", "exit status" or "terminated by signal", else `runtime_failure`.
  static JobExecutionFailure from_runtime_error(const std::exception& error);
  static JobExecutionFailure from_runtime_error(const std::exception_ptr& error);

  bool operator==(const JobExecutionFailure&) const = default;
};

// The class of a failure whose error text is `message`, by the rule of from_runtime_error.
NodeJobFailureClass classify_runtime_failure(std::string_view message);

// Whether the class lays the fault with the node (`runtime_failure`, `process_failure`,
// `timeout`) rather than with the model's output (the four protocol classes).
bool is_local_failure_class(NodeJobFailureClass failure_class) noexcept;

}  // namespace zarn::models
