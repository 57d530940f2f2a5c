#pragma once
// src/execution: the vocabulary of one running job that the job runner, the runtime and the
// backends share: its stop signal, the prepared job and the outcome of its execution, failures
// and the bounds on texts that leave the node, progress updates and their channel, and the
// clean-up of generated output.

#include "src/execution/execution_failure.hpp"
#include "src/execution/execution_outcome.hpp"
#include "src/execution/generation_progress.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/prepared_job.hpp"
#include "src/execution/progress_channel.hpp"
