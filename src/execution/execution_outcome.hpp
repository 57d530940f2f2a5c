#pragma once
// How one job's execution ended: completed with the body of its `complete` report, stopped by
// its stop signal, or failed. The runtime returns it; the job runner ends the job by it.

#include <variant>

#include "core/models/job_failure.hpp"
#include "core/models/job_reports.hpp"
#include "src/execution/job_stop.hpp"

namespace zarn::execution {

struct JobExecutionOutcome {
  struct Completed {
    models::NodeJobCompletionRequest completion;
  };
  struct Stopped {
    JobStopSignal signal;  // the signal seen
  };
  struct Failed {
    models::JobExecutionFailure failure;
  };
  std::variant<Completed, Stopped, Failed> value;
};

}  // namespace zarn::execution
