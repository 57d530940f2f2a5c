/*
 * Lays out the wire form of the software description and the execution profile, and supplies the
 * text that stands for an unknown software value. The software record accepts input that lacks any
 * of its keys, while the profile names fallbacks only for its optional members.
 */
#include "core/models/node_description.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

// The member initializers of NodeSoftwareInfo call this, and Read::DefaultWhenAbsent falls back on
// those defaults. A change here therefore alters both fresh descriptions and the reading of
// incomplete ones.
std::string unknown_software_value() { return "unknown"; }

namespace {

// No key is required, also at the end of the array form: each text the reader lacks becomes
// "unknown".
constexpr auto kNodeSoftwareInfo = wire::record_with_min_length<NodeSoftwareInfo>(
    "NodeSoftwareInfo", 0,
    field("agent_version", &NodeSoftwareInfo::agent_version, Written::Always, Read::DefaultWhenAbsent),
    field("build_version", &NodeSoftwareInfo::build_version, Written::Always, Read::DefaultWhenAbsent),
    field("build_commit", &NodeSoftwareInfo::build_commit, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("tool_protocol_version", &NodeSoftwareInfo::tool_protocol_version, Written::Always,
          Read::DefaultWhenAbsent),
    field("platform_os", &NodeSoftwareInfo::platform_os, Written::Always, Read::DefaultWhenAbsent),
    field("platform_arch", &NodeSoftwareInfo::platform_arch, Written::Always, Read::DefaultWhenAbsent));

// `context_window` has no omission rule, so its default of 0 is written like any other size.
constexpr auto kNodeExecutionProfile = wire::record<NodeExecutionProfile>(
    "NodeExecutionProfile",
    field("runtime_backend", &NodeExecutionProfile::runtime_backend),
    field("model_artifact_hash", &NodeExecutionProfile::model_artifact_hash, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("quantization", &NodeExecutionProfile::quantization, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("context_window", &NodeExecutionProfile::context_window),
    field("tokenizer_revision", &NodeExecutionProfile::tokenizer_revision, Written::OmitWhenNone,
          Read::NoneWhenAbsent));

}  // namespace

ZARN_WIRE_RECORD_IMPL(NodeSoftwareInfo, kNodeSoftwareInfo)
ZARN_WIRE_RECORD_IMPL(NodeExecutionProfile, kNodeExecutionProfile)

}  // namespace zarn::models
