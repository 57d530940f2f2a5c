/*
 * Runs podman, directly or under systemd-run, and turns the way each command ends into a return
 * value or an exception. The public functions build the arguments and hand them to one of the
 * helpers, which run the program on the calling thread within the caller's bounds. A stop and an
 * overrun are sorted out before the exit status is looked at, so neither passes for an ordinary
 * failure or for a "no". Nothing is kept between calls; the scope setting is read from the
 * environment each time.
 */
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

// The fallback counts only when the variable has no value: " On " becomes "on", while a value of
// blanks becomes an empty string, which is in neither word list.
std::string folded_scope_setting(const config::Environment& environment, std::string_view fallback) {
  const std::optional<std::string> value = environment.text(kScopeVariable);
  return text::ascii_lowercase(text::trim(value ? std::string_view(*value) : fallback));
}

// The required words win, then the off words. Whatever else is set, and "auto" when nothing is,
// leaves the choice to INVOCATION_ID.
bool scope_wanted(const config::Environment& environment) {
  if (openclaw_podman_systemd_scope_required(environment)) return true;
  if (text::is_one_of(folded_scope_setting(environment, "auto"), kScopeOffWords)) return false;
  return environment.raw("INVOCATION_ID").has_value();
}

async::RunOptions bounded(const OpenClawCommandBounds& bounds, async::OutputHandling output) {
  async::RunOptions options{.stdout_handling = output, .stderr_handling = output, .stop = bounds.stop};
  if (bounds.time_limit) options.time_limit = *bounds.time_limit;
  return options;
}

async::ProcessOutput run_captured(async::Command command, const OpenClawCommandBounds& bounds) {
  return async::run_blocking(std::move(command), bounded(bounds, async::CaptureOutput{.max_bytes = kCapturedBytes}));
}

// A command that did not run to its own end: stopped, or over its limit (`shown` names it).
void throw_if_cut_short(const async::ProcessOutput& output, const OpenClawCommandBounds& bounds,
                        std::string_view shown) {
  // The stop is tested first, so a command with both flags set counts as stopped. The limit is
  // dereferenced below on the rule that only a command given a limit can overrun.
  if (output.stopped) throw OpenClawStopped{};
  if (output.timed_out) throw Error(fmt::format("{} {}", shown, openclaw_command_overran(*bounds.time_limit)));
}

std::string rendered_output(const async::ProcessOutput& output) {
  return render_command_failure(json::utf8::to_valid_lossy(output.stdout_output.bytes),
                                json::utf8::to_valid_lossy(output.stderr_output.bytes));
}

// Runs `command`; `shown` is how error texts name it.
void run_status(async::Command command, const std::string& shown, const OpenClawCommandBounds& bounds) {
  // The context covers only the run itself: a program that cannot start reads "failed to execute
  // ...", while an overrun or a bad exit status, thrown further down, carries its own wording.
  const async::ProcessOutput output = with_context(fmt::format("failed to execute {}", shown), [&] {
    return run_captured(std::move(command), bounds);
  });
  // Must come before the status test: a killed program has no successful status either and would
  // be reported as having failed by itself.
  throw_if_cut_short(output, bounds, shown);
  if (!output.status.success()) throw Error(fmt::format("{} failed: {}", shown, rendered_output(output)));
}

// Whether podman with `args` exits with 0; a podman that cannot start answers no.
bool podman_answers_yes(const std::string& podman_path, std::vector<std::string> args,
                        const OpenClawCommandBounds& bounds) {
  // Built before the arguments are moved into the command.
  const std::string shown = fmt::format("podman {}", fmt::join(args, " "));
  std::optional<async::ProcessOutput> output;
  try {
    output = async::run_blocking({.program = podman_path, .args = std::move(args)},
                                 bounded(bounds, async::DiscardOutput{}));
  } catch (const std::exception&) {
    // Only a failure to run ends here. The check for a stop or an overrun stands outside the try
    // block, so those are thrown and not answered as "no".
    return false;
  }
  throw_if_cut_short(*output, bounds, shown);
  return output->status.success();
}

}  // namespace

std::string openclaw_command_overran(std::chrono::milliseconds limit) {
  // 120000 ms gives "120 s", 1500 ms gives "1500 ms".
  if (limit.count() % 1000 == 0) return fmt::format("did not finish within {} s", limit.count() / 1000);
  return fmt::format("did not finish within {} ms", limit.count());
}

bool openclaw_podman_systemd_scope_required(const config::Environment& environment) {
  if (!environment.text(kScopeVariable)) return false;
  return text::is_one_of(folded_scope_setting(environment, ""), kScopeRequiredWords);
}

void run_openclaw_podman_status(const std::string& podman_path, const std::vector<std::string>& args,
                                const OpenClawHostTools& tools, const OpenClawCommandBounds& bounds) {
  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  const bool may_use_scope = !args.empty() && (args.front() == "run" || args.front() == "start");
  if (may_use_scope && scope_wanted(tools.environment)) {
    // What follows the options is the command to run in the scope, so podman_path comes last,
    // before its own arguments. Delegate=yes lets podman manage cgroups below the scope, and
    // --collect has systemd drop the unit even when it failed.
    std::vector<std::string> scoped{"--user", "--scope", "--quiet", "--collect", "--property=Delegate=yes", podman_path};
    scoped.insert(scoped.end(), args.begin(), args.end());
    try {
      run_status({.program = tools.systemd_run, .args = std::move(scoped)},
                 fmt::format("systemd-run --user --scope podman {}", joined), bounds);
      return;
    } catch (const std::exception& error) {
      // OpenClawStopped is no std::exception, so a stop passes this handler and never leads to a
      // second run. An overrun or a podman that failed inside the scope does arrive here, and the
      // direct run then gets the whole time limit again.
      if (openclaw_podman_systemd_scope_required(tools.environment)) throw;
      spdlog::warn(config::log_line(
          "failed to launch persistent OpenClaw Podman command in a systemd scope; falling back to direct execution",
          {{"error", config::format_error_detail(error)}}));
    }
  }
  run_status({.program = podman_path, .args = args}, fmt::format("podman {}", joined), bounds);
}

void pull_openclaw_image(const std::string& podman_path, const std::string& image,
                         const std::filesystem::path& download_dir, OpenClawStopWait stop) {
  async::Command pull{
      .program = podman_path, .args = {"pull", image}, .environment = {{"TMPDIR", download_dir.string()}}};
  // The explicit nullopt is needed: left out, time_limit would take its default of 120 s.
  run_status(std::move(pull), fmt::format("podman pull {}", image),
             {.time_limit = std::nullopt, .stop = std::move(stop)});
}

bool openclaw_container_exists(const std::string& podman_path, const std::string& container,
                               const OpenClawCommandBounds& bounds) {
  return podman_answers_yes(podman_path, {"container", "exists", container}, bounds);
}

bool openclaw_image_exists(const std::string& podman_path, const std::string& image,
                           const OpenClawCommandBounds& bounds) {
  return podman_answers_yes(podman_path, {"image", "exists", image}, bounds);
}

std::optional<std::string> read_openclaw_container_label(const std::string& podman_path, const std::string& container,
                                                         std::string_view key, const OpenClawCommandBounds& bounds) {
  const async::ProcessOutput output =
      with_context(fmt::format("failed to inspect OpenClaw container {}", container), [&] {
        // fmt halves the doubled braces, so for the key "a.b" podman receives {{ index
        // .Config.Labels "a.b" }}. Using index allows dots in the key; the key goes in unescaped
        // and must hold no double quote.
        std::vector<std::string> args{"inspect", "--format",
                                      fmt::format("{{{{ index .Config.Labels \"{}\" }}}}", key), container};
        return run_captured({.program = podman_path, .args = std::move(args)}, bounds);
      });
  throw_if_cut_short(output, bounds, fmt::format("podman inspect {}", container));
  if (!output.status.success()) {
    throw Error(fmt::format("podman inspect {} failed: {}", container, rendered_output(output)));
  }
  const std::string value(text::trim(json::utf8::to_valid_lossy(output.stdout_output.bytes)));
  // Go templates print "<no value>" for a missing entry. A label that is set but blank counts as
  // absent too.
  if (value.empty() || value == "<no value>") return std::nullopt;
  return value;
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
  // The limit covers the headings as well as both streams.
  return text::truncate_text_bytes(rendered, kFailureOutputBytes);
}

}  // namespace zarn::openclaw
