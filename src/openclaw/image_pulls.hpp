#pragma once
// The host's image brought into podman's local store: asked for, and when missing pulled once,
// however many sessions need it at the same time. A session that finds a pull running waits for
// that pull instead of starting a second full download; each waiting session is still bounded by
// its own stop (its deadline included) and leaves the pull to the others when it stops, and the
// pull is killed once no session waits for it any more. Each pull downloads into a private TMPDIR
// (pull_downloads.hpp).

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "src/openclaw/podman_operations.hpp"

namespace zarn::openclaw {

// Shared by the sessions of one host. Thread-safe.
class OpenClawImagePulls {
 public:
  OpenClawImagePulls(std::string podman_path, std::string image, std::filesystem::path runtime_root);

  // Returns once the image is in the local store: asks podman (within `bounds`), and when it is
  // missing pulls it, or waits for the pull that another session started. The pull runs on the
  // blocking pool with no time limit (a large image on a modest link needs longer than any other
  // command may take). Throws OpenClawStopped when `bounds.stop` asks for a stop first; `Error`
  // with the pull's failure (every session that waited for that pull gets the same text) or the
  // existence test's error.
  boost::asio::awaitable<void> ensure_image(const OpenClawCommandBounds& bounds) const;

 private:
  struct Pull;
  struct State;
  class Waiter;

  std::shared_ptr<State> state_;
};

}  // namespace zarn::openclaw
