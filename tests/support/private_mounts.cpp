/*
 * Sets up the mounts and runs the body on one short-lived thread, because unshare(CLONE_NEWNS)
 * moves only the calling thread to a new namespace. Each failed step returns early, so the body
 * sees all the replacements or does not run.
 */
#include "tests/support/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zarn::test_support {

std::optional<std::string> run_with_private_files(const FileMounts& mounts, const std::function<void()>& body) {
  std::optional<std::string> failure;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
      return;
    }
    // Private first: a shared root would carry the bind mounts back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    for (const auto& [replacement, target] : mounts) {
      if (::mount(replacement.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        failure = "cannot mount a private " + target.string() + ": " + std::strerror(errno);
        return;
      }
    }
    // No exception may leave the body: one that escapes a thread's function ends the whole
    // process.
    body();
  });
  thread.join();
  return failure;
}

}  // namespace zarn::test_support
