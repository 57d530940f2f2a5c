#include "src/execution/job_stop.hpp"

namespace zarn::execution {

std::string_view variant_name(JobStopSignal signal) noexcept {
  switch (signal) {
    case JobStopSignal::Continue:
      return "Continue";
    case JobStopSignal::ControlPlaneCancel:
      return "ControlPlaneCancel";
    case JobStopSignal::Shutdown:
      return "Shutdown";
    case JobStopSignal::RuntimeDeadline:
      return "RuntimeDeadline";
  }
  return "Continue";
}

}  // namespace zarn::execution
