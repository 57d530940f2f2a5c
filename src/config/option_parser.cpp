/*
 * Turns the arguments, the option variables and the table's default texts into a Cli. parse_cli
 * makes two passes: the arguments from left to right, with parse_option marking each row it meets
 * in `given`, then the unmarked rows, which take their variable or else their default. Apart from
 * bare flags, values from all three sources go through store_or_reject and so obey the same rules.
 * A refused argument or value leaves as a CliExit, so the caller gets no partly filled Cli.
 */
#include "src/config/option_parser.hpp"

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "src/config/option_table.hpp"

namespace zarn::config {
namespace {

constexpr std::string_view kAbout = "ZARN agent for registering a node and executing local inference jobs.";
constexpr std::string_view kUsageLine = "Usage: zarn-agent [OPTIONS]";

// Callers rely on this not returning: parse_option uses `row` right after rejecting a null one.
[[noreturn]] void reject(std::string message, std::string tip = {}) {
  std::string out = fmt::format("error: {}\n\n", message);
  if (!tip.empty()) out += fmt::format("  tip: {}\n\n", tip);
  out += fmt::format("{}\n\nFor more information, try '--help'.\n", kUsageLine);
  throw CliExit(2, std::move(out));
}

std::string shown(std::string_view bytes) { return json::utf8::to_valid_lossy(bytes); }

// How a value appears in the help and in messages; a secret never does.
std::string displayed_value(const OptionSpec& row, std::string_view value) {
  return row.secret ? "[redacted]" : shown(value);
}

void store_or_reject(Cli& cli, const OptionSpec& row, const std::string& value) {
  // Cleared only when the value is valid UTF-8 and its field accepts it. Exact spelling means a
  // flag's variable must read true or false.
  std::optional<std::string> reason = "invalid UTF-8";
  if (json::utf8::is_valid(value)) reason = store_option_value(cli, row, value, FlagSpelling::Exact);
  if (reason) reject(fmt::format("invalid value '{}' for '{}': {}", displayed_value(row, value), row.usage(), *reason));
}

// Consumes the option at args[i] (and its separate value), storing what it gives.
void parse_option(Cli& cli, const ArgList& args, std::size_t& i, std::vector<bool>& given) {
  const std::string& arg = args[i];
  const std::size_t eq = arg.find('=');
  const std::string name = arg.substr(0, eq);
  const std::string_view long_name = std::string_view(name).substr(2);
  // parse_cli has already handled a plain "--help", so an "=" is present here and eq + 1 is a real
  // position.
  if (name == "--help") reject(fmt::format("unexpected value '{}' for '--help' found; no more were expected", shown(arg.substr(eq + 1))));
  const OptionSpec* row = find_option_by_long_name(long_name);
  if (row == nullptr) reject(fmt::format("unexpected argument '{}' found", shown(name)));

  // Valid only because the lookup returns a pointer into the same array that option_table() spans.
  const auto index = static_cast<std::size_t>(row - option_table().data());
  if (given[index]) reject(fmt::format("the argument '{}' cannot be used multiple times", row->usage()));
  given[index] = true;

  if (row->is_flag()) {
    if (eq != std::string::npos) {
      reject(fmt::format("unexpected value '{}' for '{}' found; no more were expected", shown(arg.substr(eq + 1)),
                         row->flag()));
    }
    // An argument can only turn a flag on. Turning off one that defaults to true takes its
    // variable, or agent.env where the row allows it.
    cli.*std::get<bool Cli::*>(row->field) = true;
    return;
  }
  if (eq != std::string::npos) {
    store_or_reject(cli, *row, arg.substr(eq + 1));
    return;
  }
  // A following "-..." is taken for the next option, never for a value: "--ram-gb -1" would
  // otherwise read differently from "--ram-gb --node-name x".
  if (i + 1 >= args.size() || args[i + 1].starts_with("-")) {
    // A secret option gets no tip, since the next argument may be the secret itself.
    const std::string tip = i + 1 < args.size() && !row->secret
                                ? fmt::format("to pass '{}' as a value, use '{}={}'", shown(args[i + 1]),
                                              row->flag(), shown(args[i + 1]))
                                : std::string();
    reject(fmt::format("a value is required for '{}' but none was supplied", row->usage()), tip);
  }
  // Leaves i on the value, so the loop in parse_cli goes on with the argument after it.
  store_or_reject(cli, *row, args[++i]);
}

}  // namespace

Cli parse_cli(const ArgList& args, const Environment& env) {
  const auto table = option_table();
  Cli cli;
  std::vector<bool> given(table.size(), false);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Order decides: "--help --bogus" prints the help, "--bogus --help" is rejected.
    if (arg == "-h" || arg == "--help") throw CliExit(0, help_text(env));
    if (!arg.starts_with("--")) reject(fmt::format("unexpected argument '{}' found", shown(arg)));
    parse_option(cli, args, i, given);
  }
  for (std::size_t index = 0; index < table.size(); ++index) {
    const OptionSpec& row = table[index];
    if (given[index]) continue;
    // A variable that is set beats the default even when empty; if it does not read, it is
    // rejected, not skipped. The variable of an option given as an argument is not read.
    if (const auto value = env.raw(row.variable())) {
      store_or_reject(cli, row, *value);
    } else if (row.default_text) {
      // Defaults are read like user input; the table tests keep every one of them readable.
      store_or_reject(cli, row, std::string(*row.default_text));
    }
  }
  return cli;
}

std::string help_text(const Environment& env) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAbout, kUsageLine);
  for (const auto& row : option_table()) {
    out += fmt::format("      {}\n", row.usage());
    if (!row.help.empty()) out += fmt::format("          {}\n\n", row.help);
    const auto value = env.raw(row.variable());
    // An unset variable prints the same as one set to nothing.
    out += fmt::format("          [env: {}={}]\n", row.variable(), value ? displayed_value(row, *value) : "");
    if (!row.is_flag() && row.default_text && !row.hide_default) {
      out += fmt::format("          [default: {}]\n", *row.default_text);
    }
    out += '\n';
  }
  out += "  -h, --help\n          Print help\n";
  return out;
}

}  // namespace zarn::config
