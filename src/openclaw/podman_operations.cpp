#include "src/openclaw/podman_operations.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <array>
#include <utility>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/async/process_run.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"

namespace zarn::openclaw {
namespace {

constexpr std::string_view kScopeVariable = "ZARN_OPENCLAW_PODMAN_SYSTEMD_SCOPE";
constexpr std::size_t kFailureOutputBytes = 12000;
// Enough of each stream for the error text, which keeps at most 12000 bytes of the two.
constexpr std::size_t kCapturedBytes = 64 * 1024;

constexpr std::array<std::string_view, 5> kScopeRequiredWords{"1", "on", "yes", "true", "required"};
constexpr std::array<std::string_view, 6> kScopeOffWords{"0", "no", "off", "false", "never", "disabled"};

std::string folded_scope_setting(const config::Environment& environment, std::string_view fallback) {
  const std::optional<std::string> value = environment.text(kScopeVariable);
  return text::ascii_lowercase(text::trim(value ? std::string_view(*value) : fallback));
}

bool scope_wanted(const config::Environment& environment) {
  if (openclaw_podman_systemd_scope_required(environment)) return true;
  if (text::is_one_of(folded_scope_setting(environment, "auto"), kScopeOffWords)) return false;
  return environment.raw("INVOCATION_ID").has_value();
}

async::ProcessOutput run_captured(const std::string& program, std::vector<std::string> args) {
  async::RunOptions options{.stdout_handling = async::CaptureOutput{.max_bytes = kCapturedBytes},
                            .stderr_handling = async::CaptureOutput{.max_bytes = kCapturedBytes}};
  return async::run_blocking({.program = program, .args = std::move(args)}, std::move(options));
}

std::string rendered_output(const async::ProcessOutput& output) {
  return render_command_failure(json::utf8::to_valid_lossy(output.stdout_output.bytes),
                                json::utf8::to_valid_lossy(output.stderr_output.bytes));
}

// Runs `program` with `args`; `shown` is how error texts name the command.
void run_status(const std::string& program, std::vector<std::string> args, const std::string& shown) {
  const async::ProcessOutput output =
      with_context(fmt::format("failed to execute {}", shown), [&] { return run_captured(program, std::move(args)); });
  if (!output.status.success()) throw Error(fmt::format("{} failed: {}", shown, rendered_output(output)));
}

}  // namespace

bool openclaw_podman_systemd_scope_required(const config::Environment& environment) {
  if (!environment.text(kScopeVariable)) return false;
  return text::is_one_of(folded_scope_setting(environment, ""), kScopeRequiredWords);
}

void run_openclaw_podman_status(const std::string& podman_path, const std::vector<std::string>& args,
                                const OpenClawHostTools& tools) {
  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  const bool may_use_scope = !args.empty() && (args.front() == "run" || args.front() == "start");
  if (may_use_scope && scope_wanted(tools.environment)) {
    std::vector<std::string> scoped{"--user", "--scope", "--quiet", "--collect", "--property=Delegate=yes", podman_path};
    scoped.insert(scoped.end(), args.begin(), args.end());
    try {
      run_status(tools.systemd_run, std::move(scoped), fmt::format("systemd-run --user --scope podman {}", joined));
      return;
    } catch (const std::exception& error) {
      if (openclaw_podman_systemd_scope_required(tools.environment)) throw;
      spdlog::warn(config::log_line(
          "failed to launch persistent OpenClaw Podman command in a systemd scope; falling back to direct execution",
          {{"error", config::format_error_detail(error)}}));
    }
  }
  run_status(podman_path, args, fmt::format("podman {}", joined));
}

bool openclaw_container_exists(const std::string& podman_path, const std::string& container) {
  try {
    async::RunOptions options{.stdout_handling = async::DiscardOutput{}, .stderr_handling = async::DiscardOutput{}};
    return async::run_blocking({.program = podman_path, .args = {"container", "exists", container}}, std::move(options))
        .status.success();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> read_openclaw_container_label(const std::string& podman_path, const std::string& container,
                                                         std::string_view key) {
  const async::ProcessOutput output =
      with_context(fmt::format("failed to inspect OpenClaw container {}", container), [&] {
        return run_captured(podman_path, {"inspect", "--format",
                                          fmt::format("{{{{ index .Config.Labels \"{}\" }}}}", key), container});
      });
  if (!output.status.success()) {
    throw Error(fmt::format("podman inspect {} failed: {}", container, rendered_output(output)));
  }
  const std::string value(text::trim(json::utf8::to_valid_lossy(output.stdout_output.bytes)));
  if (value.empty() || value == "<no value>") return std::nullopt;
  return value;
}

bool openclaw_container_requires_recreate(const std::optional<std::string>& image_label,
                                          const std::optional<std::string>& cgroups_label,
                                          std::string_view configured_image) {
  if (!image_label || text::trim(*image_label) != text::trim(configured_image)) return true;
  return !cgroups_label || text::trim(*cgroups_label) != "split";
}

std::string render_command_failure(std::string_view stdout_text, std::string_view stderr_text) {
  const std::string_view out = text::trim(stdout_text);
  const std::string_view err = text::trim(stderr_text);
  std::string rendered;
  if (out.empty() && err.empty()) {
    rendered = "no stdout or stderr";
  } else if (out.empty() || err.empty()) {
    rendered = out.empty() ? err : out;
  } else {
    rendered = fmt::format("stderr:\n{}\n\nstdout:\n{}", err, out);
  }
  return text::truncate_text_bytes(rendered, kFailureOutputBytes);
}

}  // namespace zarn::openclaw
