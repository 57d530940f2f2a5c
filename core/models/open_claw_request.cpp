/*
 * Ties the payload of an OpenClaw job and the three enumerations it uses to their wire form. Each
 * constexpr table pairs C++ enumerators or members with wire names, and the macros at the end
 * attach the tables to the codecs that the header declares.
 */
#include "core/models/open_claw_request.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// A row holds the enumerator, its variant name for printed text and its wire spelling; a change to
// the last one changes what the other side has to send.
constexpr auto kOpenClawRuntimeScope = wire::enumeration<OpenClawRuntimeScope>("OpenClawRuntimeScope", {
    {OpenClawRuntimeScope::User, "User", "user"},
});

constexpr auto kOpenClawRuntimeBackend = wire::enumeration<OpenClawRuntimeBackend>("OpenClawRuntimeBackend", {
    {OpenClawRuntimeBackend::PodmanRootless, "PodmanRootless", "podman_rootless"},
});

constexpr auto kOpenClawNetworkProfile = wire::enumeration<OpenClawNetworkProfile>("OpenClawNetworkProfile", {
    {OpenClawNetworkProfile::DenyByDefault, "DenyByDefault", "deny_by_default"},
    {OpenClawNetworkProfile::PackageWeb, "PackageWeb", "package_web"},
    {OpenClawNetworkProfile::OpenEgress, "OpenEgress", "open_egress"},
});

// The 3 covers chat, openclaw_session_id and runtime_id, the fields without a default rule, so
// they have to stay in front. A payload with just these reads with an empty user_id_hash, scope
// User, backend PodmanRootless and profile PackageWeb, which is not the first-listed
// DenyByDefault.
constexpr auto kOpenClawExecutionRequest = wire::record_with_min_length<OpenClawExecutionRequest>(
    "OpenClawExecutionRequest", 3,
    field("chat", &OpenClawExecutionRequest::chat),
    field("openclaw_session_id", &OpenClawExecutionRequest::openclaw_session_id),
    field("runtime_id", &OpenClawExecutionRequest::runtime_id),
    field("user_id_hash", &OpenClawExecutionRequest::user_id_hash, Written::Always, Read::DefaultWhenAbsent),
    field("runtime_scope", &OpenClawExecutionRequest::runtime_scope, Written::Always, Read::DefaultWhenAbsent),
    field("runtime_backend", &OpenClawExecutionRequest::runtime_backend, Written::Always, Read::DefaultWhenAbsent),
    field("network_profile", &OpenClawExecutionRequest::network_profile, Written::Always,
          Read::DefaultWhenAbsent));

}  // namespace

ZARN_WIRE_ENUM_IMPL(OpenClawRuntimeScope, kOpenClawRuntimeScope)
ZARN_WIRE_ENUM_IMPL(OpenClawRuntimeBackend, kOpenClawRuntimeBackend)
ZARN_WIRE_ENUM_IMPL(OpenClawNetworkProfile, kOpenClawNetworkProfile)
ZARN_WIRE_RECORD_IMPL(OpenClawExecutionRequest, kOpenClawExecutionRequest)

}  // namespace zarn::models
