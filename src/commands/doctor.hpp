#pragma once
// The doctor report: where the node keeps its files, which control planes it is configured for,
// whether the llama.cpp tools run, which managed models it holds and what the running agent last
// wrote into its status file, gathered without contacting the control plane. `run_doctor`
// (commands.hpp) prints it; the support bundle stores it.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "src/config/cli.hpp"

namespace zarn::commands {

// The payload, keys in sorted order: `configured_control_planes` (empty when the configured
// list does not parse), `installation_id_path`, `managed_model_inventory` (the inventory
// reports, or {"error": chain} when the runtime cannot be built), `runtime_preflight` ("ok" or
// the error chain of the llama.cpp check, which may run the automatic set-up when the
// environment allows it), `session_path`, `status` (the status file's record, null when there is
// no file) and `status_path`; in every text the user-info of each URL is masked
// (text::mask_url_credentials). Throws "failed to read agent status file {}" or "failed to parse
// agent status file {}"; nothing else fails it. Runs its blocking checks on the blocking pool.
boost::asio::awaitable<nlohmann::json> build_doctor_payload(config::Cli cli);

// The summary that `doctor` prints without --json, one line feed after every line.
std::string doctor_summary_text(const nlohmann::json& payload);

// Two-space indentation, keys in the value's sorted order, no final line feed.
std::string pretty_json(const nlohmann::json& value);

}  // namespace zarn::commands
