#include "src/status/software_info.hpp"

#include "zarn/build_info.hpp"

namespace zarn::status {
namespace {

// What the binary runs on is what it was compiled for, whatever the host reports.
#if defined(__x86_64__)
constexpr const char* kPlatformArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kPlatformArch = "aarch64";
#else
#error "unsupported build architecture"
#endif

}  // namespace

models::NodeSoftwareInfo agent_software_info() {
  return {
      .agent_version = build_info::kVersion,
      .build_version = build_info::kVersion,
      .build_commit = std::nullopt,
      .tool_protocol_version = "openai_tool_calls_v1",
      .platform_os = "linux",
      .platform_arch = kPlatformArch,
  };
}

}  // namespace zarn::status
