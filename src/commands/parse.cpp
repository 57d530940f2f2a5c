/*
 * Turns the words that follow a subcommand's name into the struct its runner takes. Each parser
 * walks the arguments left to right, takes the flags it knows and keeps the words it does not
 * know, in order, in `remaining`, so an unknown flag raises no error here. A repeated flag
 * overwrites the earlier value. The parsers share one helper for the env file flag, and only the
 * update parser also looks at the environment.
 */
#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/update.hpp"
#include "src/config/agent_config.hpp"
#include "src/config/environment.hpp"
#include "src/paths/paths.hpp"
#include "zarn/build_info.hpp"

namespace zarn::commands {
namespace {

constexpr std::string_view kAgentEnvFileFlag = "--agent-env-file";
constexpr std::string_view kAgentEnvFileMissing = "--agent-env-file requires a path";

// Takes "--agent-env-file <path>" or "--agent-env-file=<path>" at args[i] into `target`.
bool take_agent_env_file(const ArgList& args, std::size_t& i, std::optional<std::filesystem::path>& target) {
  // The two-word form uses up a second argument, so `i` is a reference and the caller's loop goes
  // on from where it is left. `target` changes only when the flag is there, and a true result
  // tells the caller not to keep the word in `remaining`.
  auto path = config::take_flag_value(args, i, kAgentEnvFileFlag, kAgentEnvFileMissing);
  if (path) target = paths::expand_path(*path);
  return path.has_value();
}

// Returns a view into the caller's text, which must outlive it: "base//" gives "base", and "//"
// gives an empty view.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

EnrollmentCommand parse_enrollment_command(const ArgList& args, std::size_t index, bool install) {
  struct Switch {
    std::string_view flag;
    bool EnrollmentCommand::*field;
    bool value;
  };
  // "--no-service" also means no start: a service that is not installed cannot be started.
  static constexpr Switch kSwitches[] = {
      {"--force", &EnrollmentCommand::force, true},          {"--service", &EnrollmentCommand::service, true},
      {"--no-service", &EnrollmentCommand::service, false}, {"--no-service", &EnrollmentCommand::start, false},
      {"--start", &EnrollmentCommand::start, true},          {"--no-start", &EnrollmentCommand::start, false},
  };
  // `install` only sets the defaults, both on or both off; the switches then change them in the
  // order given.
  EnrollmentCommand command{.service = install, .start = install};
  for (std::size_t i = index + 1; i < args.size(); ++i) {
    const std::string arg = args[i];
    // "-t" has no "=" form; "--token" has both.
    auto token = arg == "-t" ? config::take_flag_value(args, i, "-t", "-t requires a token")
                             : config::take_flag_value(args, i, "--token", "--token requires a token");
    if (token) {
      command.token = std::string(text::trim(*token));
      continue;
    }
    if (take_agent_env_file(args, i, command.agent_env_file)) continue;
    bool matched = false;
    // No break after a match: "--no-service" has two rows and both must apply. Each row writes
    // just its own field, so "--no-service --service" ends with service true and start false.
    for (const Switch& s : kSwitches) {
      if (s.flag != arg) continue;
      command.*(s.field) = s.value;
      matched = true;
    }
    if (!matched) command.remaining.push_back(arg);
  }
  // "--token=" or a token of blanks, even after a real one, leaves the node without a token.
  if (command.token && command.token->empty()) command.token.reset();
  return command;
}

// A flag wins over the environment variable, which wins over the built-in location. A flag with a
// blank value still counts as given: it reaches the check below as an empty string and does not
// fall back.
UpdateCommand parse_update_command(const ArgList& args, std::size_t index) {
  UpdateCommand command;
  std::optional<std::string> url;
  for (std::size_t i = index + 1; i < args.size(); ++i) {
    const std::string arg = args[i];
    std::optional<std::string> given;
    for (const std::string_view flag : {"--download-base-url", "--agent-download-base-url"}) {
      // Once the first spelling has matched, `i` may already stand on the value, so the second
      // spelling must not be tried.
      if (!given) given = config::take_flag_value(args, i, flag, fmt::format("{} requires a URL", flag));
    }
    if (given) {
      url = std::string(without_trailing_slashes(text::trim(*given)));
    } else {
      command.remaining.push_back(arg);
    }
  }
  if (!url) {
    // A variable of blanks or slashes alone names no location: the built-in one is used.
    const auto variable = config::Environment::process().text("ZARN_AGENT_DOWNLOAD_BASE_URL");
    // `value` points into `variable`, which has to stay alive until the copy into `url`.
    const std::string_view value = variable ? without_trailing_slashes(text::trim(*variable)) : std::string_view();
    url = value.empty() ? std::string(build_info::kDefaultDownloadBaseUrl) : std::string(value);
  }
  command.download_base_url = checked_download_base_url(*url);
  return command;
}

DoctorCommand parse_doctor_command(const ArgList& args, std::size_t index) {
  DoctorCommand command;
  for (std::size_t i = index + 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      command.json = true;
    } else if (!take_agent_env_file(args, i, command.agent_env_file)) {
      command.remaining.push_back(args[i]);
    }
  }
  return command;
}

// The action must be the word right after "service". A flag put before it is read as the action
// and refused as an unknown command.
ServiceCommand parse_service_command(const ArgList& args, std::size_t index) {
  static constexpr std::pair<std::string_view, ServiceAction> kActions[] = {
      {"install", ServiceAction::Install}, {"start", ServiceAction::Start},         {"stop", ServiceAction::Stop},
      {"restart", ServiceAction::Restart}, {"status", ServiceAction::Status},       {"uninstall", ServiceAction::Uninstall},
      {"remove", ServiceAction::Uninstall},
  };
  // A word that is no text could only be shown back as replacement characters: it is answered
  // like a missing one.
  if (index + 1 >= args.size() || !json::utf8::is_valid(args[index + 1])) {
    throw Error("service requires one of: install, start, stop, restart, status, uninstall");
  }
  const std::string& word = args[index + 1];
  const auto* action = std::find_if(std::begin(kActions), std::end(kActions), [&](const auto& a) { return a.first == word; });
  if (action == std::end(kActions)) throw Error(fmt::format("unknown service command '{}'", word));

  ServiceCommand command{.action = action->second};
  // Starts at `index` + 2, past the action word, which would otherwise land in `remaining`.
  for (std::size_t i = index + 2; i < args.size(); ++i) {
    if (!take_agent_env_file(args, i, command.agent_env_file)) command.remaining.push_back(args[i]);
  }
  return command;
}

SupportBundleCommand parse_support_bundle_command(const ArgList& args, std::size_t index) {
  SupportBundleCommand command;
  for (std::size_t i = index + 1; i < args.size(); ++i) {
    // The short form is matched as a whole word, so "-o=x" is not taken and ends up in
    // `remaining`, while "--output=x" works.
    auto output = args[i] == "-o" ? config::take_flag_value(args, i, "-o", "-o requires a path")
                                   : config::take_flag_value(args, i, "--output", "--output requires a path");
    if (output) {
      // Without the flag `output` stays empty, and the bundle command then picks a time-stamped
      // name beside the status file.
      command.output = paths::expand_path(*output);
    } else if (!take_agent_env_file(args, i, command.agent_env_file)) {
      command.remaining.push_back(args[i]);
    }
  }
  return command;
}

}  // namespace zarn::commands
