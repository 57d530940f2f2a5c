// The agent's own small files refuse what is not a small regular file, with an error naming
// the file, before reading anything: a FIFO would block start-up for ever, a link to an endless
// device would be read until memory runs out.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "src/config/agent_env_file.hpp"
#include "src/config/option_parser.hpp"
#include "src/identity/enrollment_identity.hpp"
#include "src/identity/enrollment_token.hpp"
#include "src/identity/installation_id.hpp"
#include "src/identity/session_file.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::identity {
namespace {

// Tries four loaders against three kinds of bad file, twelve pairs in all, and compares the full
// error text each time.
TEST(AgentFiles, EachLoaderRefusesAFifoADeviceLinkAndAnOversizedFileByName) {
  test_support::TempDir dir;
  // The session file is the only path given, and the empty environment keeps variables of the
  // machine from moving the other paths that the Cli derives.
  const config::Cli cli =
      config::parse_cli({"zarn-agent", "--session-file", (dir / "session.json").string()}, config::Environment::fixed({}));
  struct Loader {
    // Both the place where the bad file is put and the path the error must name.
    std::filesystem::path path;
    std::string error_prefix;
    std::function<void()> load;
  };
  const auto env_path = dir / "agent.env";
  const Loader loaders[] = {
      {cli.session_path(), "failed to read session file ", [&] { load_session(cli.session_path()); }},
      {cli.enrollment_key_path(), "failed to read enrollment key ", [&] { load_or_create_enrollment_identity(cli); }},
      {cli.installation_id_path(), "failed to read installation id file ", [&] { resolve_installation_id(cli); }},
      {env_path, "failed to read agent env file ",
       [&] { resolve_agent_enrollment_token(config::Environment::fixed({{"ZARN_AGENT_ENV_FILE", env_path.string()}})); }},
  };
  // The link points at a device that never reports an end, and the last file is twice the allowed
  // size.
  const std::pair<std::function<void(const std::filesystem::path&)>, std::string> bad_files[] = {
      {[](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {[](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); }, "not a regular file"},
      {[](const auto& path) { test_support::write_file(path, std::string(2 * 1024 * 1024, '#')); }, "larger than 1 MiB"},
  };
  for (const auto& loader : loaders) {
    for (const auto& [make, error] : bad_files) {
      // Removes a link itself and not the device it points to. On the first round there may be
      // nothing to remove, which is not an error.
      std::filesystem::remove(loader.path);
      make(loader.path);
      // symlink_status does not follow links, so the link case is remembered as a link and not as
      // a character device.
      const auto made = std::filesystem::symlink_status(loader.path).type();
      EXPECT_EQ(test_support::error_text(loader.load), loader.error_prefix + loader.path.string() + ": " + error);
      // An unchanged type shows that the loader did not swap the bad file for a fresh one, which
      // matters most for the key loader, as it creates a file when none exists.
      EXPECT_EQ(std::filesystem::symlink_status(loader.path).type(), made) << "a refused file is left where it is";
    }
  }
}

}  // namespace
}  // namespace zarn::identity
