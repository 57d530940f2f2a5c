#pragma once
// src/jobs: the job runner: one claimed job from its claim to its outcome report, and the
// bounding of the failure texts that leave the node.

#include "src/jobs/failure_text.hpp"
#include "src/jobs/handle_job.hpp"
