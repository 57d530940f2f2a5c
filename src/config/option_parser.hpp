#pragma once
// The command-line parser of the agent options: long flags only, a value as the next argument
// or after "=", then the option's ZARN_ variable, then its default text.

#include <exception>
#include <string>
#include <vector>

#include "src/config/cli.hpp"
#include "src/config/environment.hpp"

namespace zarn::config {

// The process arguments as the operating system gave them (bytes, not necessarily UTF-8);
// element 0 stands for the program.
using ArgList = std::vector<std::string>;

// Ends the command: a help request (status 0, the help on standard output) or a rejected
// option list (status 2, the message on standard error). The process entry prints it and
// exits with its status; nothing else of the command runs.
class CliExit : public std::exception {
 public:
  CliExit(int status, std::string output) : status_(status), output_(std::move(output)) {}

  int status() const noexcept { return status_; }
  const std::string& output() const noexcept { return output_; }
  bool to_stdout() const noexcept { return status_ == 0; }
  const char* what() const noexcept override { return output_.c_str(); }

 private:
  int status_;
  std::string output_;
};

// Parses `args` against the option table; option variables are read from `env` at the time
// of the call. Throws `CliExit` on "-h"/"--help" and on any rejected argument or value.
Cli parse_cli(const ArgList& args, const Environment& env = Environment::process());

// The help that "--help" prints, showing the current values of the option variables.
std::string help_text(const Environment& env = Environment::process());

}  // namespace zarn::config
