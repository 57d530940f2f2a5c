/*
 * Gives the runtime status its printed names and wire spellings, so that the records holding it
 * can be read and written.
 */
#include "core/models/open_claw_runtime_status.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {
namespace {

// A new enumerator needs a row here too, since this table links the enumerator to both of its
// texts.
constexpr auto kOpenClawRuntimeStatus = wire::enumeration<OpenClawRuntimeStatus>("OpenClawRuntimeStatus", {
    {OpenClawRuntimeStatus::Starting, "Starting", "starting"},
    {OpenClawRuntimeStatus::Ready, "Ready", "ready"},
    {OpenClawRuntimeStatus::Running, "Running", "running"},
    {OpenClawRuntimeStatus::Paused, "Paused", "paused"},
    {OpenClawRuntimeStatus::Unavailable, "Unavailable", "unavailable"},
    {OpenClawRuntimeStatus::Failed, "Failed", "failed"},
});

}  // namespace

ZARN_WIRE_ENUM_IMPL(OpenClawRuntimeStatus, kOpenClawRuntimeStatus)

}  // namespace zarn::models
