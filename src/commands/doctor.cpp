/*
 * Collects the agent's health into one JSON payload and prints it as pretty JSON or as a short
 * summary. The blocking checks run first through an offload, then the model inventory is awaited
 * on the coroutine, and the finished payload is masked before it is returned. The summary is built
 * from that payload alone, so both outputs rest on the same masked data. A failed preflight or
 * runtime setup becomes text in the report, while a status file that cannot be read or parsed ends
 * the command with an error.
 */
#include "src/commands/doctor.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/json/dynamic.hpp"
#include "core/json/writer.hpp"
#include "core/models/status_snapshot.hpp"
#include "core/text/text.hpp"
#include "core/wire/to_value.hpp"
#include "src/async/offload.hpp"
#include "src/commands/commands.hpp"
#include "src/model_cache/runtime_binaries.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/paths.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::commands {
namespace {

using Json = nlohmann::json;

// What the doctor finds on the host before it asks the runtime for its inventory.
struct DoctorFindings {
  // JSON null when there is no status file.
  Json status;
  std::vector<std::string> control_planes;
  std::string runtime_preflight;
  // Empty when the runtime could not be built; runtime_error then holds the reason.
  std::optional<runtime::LlamaCliRuntime> runtime;
  std::string runtime_error;
};

// Goes through the typed record and back to JSON, so the report shows the record's written form
// and a malformed file fails here with its path in the error.
Json read_status_record(const std::filesystem::path& path) {
  const auto content = with_context(fmt::format("failed to read agent status file {}", path.string()),
                                    [&] { return paths::read_file_if_present(path); });
  if (!content) return nullptr;
  const auto record = with_context(fmt::format("failed to parse agent status file {}", path.string()),
                                   [&] { return wire::from_json<models::AgentStatusSnapshot>(*content); });
  return wire::to_value(record);
}

// Each probe after the status read has its own try block, so one failure does not hide the results
// of the others. The executor is the caller's, passed in because this function runs inside the
// offload.
DoctorFindings gather_findings(const config::Cli& cli, const boost::asio::any_io_executor& executor) {
  DoctorFindings findings;
  findings.status = read_status_record(cli.status_path());
  try {
    findings.control_planes = cli.control_plane_base_urls();
  } catch (const std::exception&) {
    // An unusable list shows as no control plane; the agent itself reports why at start.
  }
  try {
    model_cache::ensure_llama_runtime_binaries(cli);
    // The summary compares against this exact word; any other text is shown as a problem.
    findings.runtime_preflight = "ok";
  } catch (const std::exception& e) {
    findings.runtime_preflight = format_error_chain(e);
  }
  // Tried even when the preflight failed, so the inventory may still be reported.
  try {
    findings.runtime.emplace(runtime::LlamaCliRuntime::from_config(cli, executor));
  } catch (const std::exception& e) {
    findings.runtime_error = format_error_chain(e);
  }
  return findings;
}

// The text of `key` when it is one; none otherwise.
std::optional<std::string> text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Anything that is not an array counts as 0, so an inventory of the form {"error": ...} gives "0
// item(s)" in the summary.
std::size_t array_size(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

boost::asio::awaitable<Json> build_doctor_payload(config::Cli cli) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // The lambda borrows cli and executor from this coroutine's frame, so both must stay in place
  // until the offload has finished.
  auto gather = [&cli, &executor] { return gather_findings(cli, executor); };
  DoctorFindings findings = co_await async::offload(std::move(gather));

  Json inventory;
  if (findings.runtime) {
    std::vector<models::NodeManagedModelInventoryReport> reports = co_await findings.runtime->managed_inventory_reports();
    inventory = wire::to_value(reports);
    // The reports are already copied into JSON, so the runtime can be released before the payload
    // is put together.
    findings.runtime.reset();
  } else {
    // The nested braces build an object with the single key "error", not an array.
    inventory = Json{{"error", findings.runtime_error}};
  }

  Json payload = Json::object();
  payload["configured_control_planes"] = findings.control_planes;
  payload["installation_id_path"] = paths::path_text(cli.installation_id_path());
  payload["managed_model_inventory"] = std::move(inventory);
  payload["runtime_preflight"] = findings.runtime_preflight;
  payload["session_path"] = paths::path_text(cli.session_path());
  payload["status"] = std::move(findings.status);
  payload["status_path"] = paths::path_text(cli.status_path());
  // Operators paste the report into tickets: no control-plane password goes with it, from the
  // configuration or from a URL in the status record's texts.
  json::transform_strings(payload, text::mask_url_credentials);
  co_return payload;
}

// Every lookup has a fallback, so a missing key or a value of the wrong type yields "unknown" or a
// skipped line instead of an exception.
std::string doctor_summary_text(const Json& payload) {
  std::string out = "ZARN agent doctor\n";
  out += fmt::format("  status file: {}\n", text_of(payload, "status_path").value_or("unknown"));
  out += fmt::format("  session file: {}\n", text_of(payload, "session_path").value_or("unknown"));

  std::vector<std::string> planes;
  if (const auto it = payload.find("configured_control_planes"); it != payload.end() && it->is_array()) {
    for (const auto& plane : *it) {
      if (plane.is_string()) planes.push_back(plane.get<std::string>());
    }
  }
  // Two planes come out as "a, b"; an empty list joins to an empty string, which selects "none
  // configured".
  const std::string joined = fmt::format("{}", fmt::join(planes, ", "));
  out += fmt::format("  control planes: {}\n", joined.empty() ? "none configured" : joined);

  const auto preflight = text_of(payload, "runtime_preflight");
  // An absent text compares unequal to "ok", so it takes the other branch and prints "unknown".
  if (preflight == "ok") {
    out += "  runtime preflight: ok\n";
  } else {
    out += fmt::format("  runtime preflight: needs attention\n    {}\n", preflight.value_or("unknown"));
  }
  out += fmt::format("  managed model inventory: {} item(s)\n", array_size(payload, "managed_model_inventory"));

  const auto status = payload.find("status");
  // Null is what read_status_record returns for an absent file, hence the "no status file yet"
  // text in the other branch.
  if (status != payload.end() && !status->is_null()) {
    // A record with node_name "n1" and no node_id prints "node: n1 (not enrolled)".
    out += fmt::format("  node: {} ({})\n", text_of(*status, "node_name").value_or("unknown"),
                       text_of(*status, "node_id").value_or("not enrolled"));
    if (const auto active = text_of(*status, "active_control_plane"); active && !active->empty()) {
      out += fmt::format("  active control plane: {}\n", *active);
    }
    if (const auto success = text_of(*status, "last_control_plane_success_at")) {
      out += fmt::format("  last control-plane success: {}\n", *success);
    }
    if (const auto error = text_of(*status, "last_control_plane_error"); error && !error->empty()) {
      out += fmt::format("  last control-plane error: {}\n", *error);
    }
    // The end iterator stands for both a status that is no object and a missing key, so the next
    // line dereferences only a real entry; without one the count is 0.
    const auto diagnostics = status->is_object() ? status->find("diagnostics") : status->end();
    const std::size_t issues = diagnostics != status->end() ? array_size(*diagnostics, "active_issues") : 0;
    out += fmt::format("  active diagnostics: {}\n", issues);
  } else {
    out += "  node: not enrolled or no status file yet\n";
  }
  out += "  json: zarn-agent doctor --json\n";
  out += "  support bundle: zarn-agent support-bundle\n";
  return out;
}

// Taking the text moves out of the writer, which must not be used afterwards.
std::string pretty_json(const Json& value) {
  zarn::json::Writer writer(zarn::json::Style::Pretty);
  zarn::json::write_dynamic(writer, value);
  return std::move(writer).take();
}

boost::asio::awaitable<void> run_doctor(config::Cli cli, bool json_output) {
  const Json payload = co_await build_doctor_payload(std::move(cli));
  // The summary already ends with a line feed, so one is added only to the JSON.
  const std::string text = json_output ? pretty_json(payload) + "\n" : doctor_summary_text(payload);
  // Written by length and not as a format string, so a percent sign in an error text prints
  // unchanged.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace zarn::commands
