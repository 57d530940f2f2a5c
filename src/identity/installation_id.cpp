/*
 * Settles the installation id once and keeps it in a file, and derives from it the wallet address
 * used when none is configured. Later calls read the stored id back, so that derived address stays
 * the same for as long as the file does.
 */
#include "src/identity/installation_id.hpp"

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "core/types/uuid.hpp"
#include "src/identity/configured_text.hpp"
#include "src/identity/session_file.hpp"
#include "src/paths/atomic_write.hpp"
#include "src/paths/file_access.hpp"

namespace zarn::identity {

std::string resolve_installation_id(const config::Cli& cli) {
  const std::filesystem::path path = cli.installation_id_path();
  if (paths::metadata_readable(path)) {
    const std::string text = with_context(fmt::format("failed to read installation id file {}", path.string()),
                                          [&] { return paths::read_agent_file(path); });
    const std::string_view id = text::trim(text);
    // A blank file is treated like an absent one: control falls through and the file is written
    // anew.
    if (!id.empty()) return std::string(id);
  }

  // An agent that registered before installation ids existed keeps its node id as one, so
  // the control plane sees the same installation.
  const auto session = load_session(cli.session_path());
  std::string id = session ? session->node_id : Uuid::random_v4().to_string();
  // Written before it is returned; if the write throws, no caller goes on with an id that the next
  // start would not find.
  paths::write_atomic_with_permissions(path, id, paths::Permissions::Default);
  return id;
}

std::optional<std::string> configured_wallet_address(const config::Cli& cli) {
  return configured_identity_text(cli.wallet_address);
}

std::string effective_wallet_address(const config::Cli& cli, std::string_view installation_id) {
  // Without a configured address, the id " abc " gives "local:abc"; trimming keeps stray white
  // space out of the address.
  return configured_wallet_address(cli).value_or(fmt::format("local:{}", text::trim(installation_id)));
}

}  // namespace zarn::identity
