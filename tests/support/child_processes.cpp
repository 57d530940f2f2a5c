/*
 * Looks up processes through Linux's /proc: the children of a process, those of them with a given
 * program name or an open file, and whether a process has ended. Each lookup is a snapshot, and
 * processes may vanish while it is taken. The functions with a limit therefore look again at short
 * intervals until the awaited state holds or time is up, and look at least once.
 */
#include "tests/support/child_processes.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zarn::test_support {
// A file that cannot be opened gives an empty string, which the callers take as a process that is
// gone.
std::string proc_file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<pid_t> child_processes(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // "pid (comm) state ppid ...": the command name may hold blanks, so read after its last ')'.
    const std::string stat = proc_file_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    // The process ended between the listing and the read.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie has already exited and only waits to be reaped, so it is left out.
    if (ppid == parent && state != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<pid_t> child_processes_named(pid_t parent, std::string_view program) {
  std::vector<pid_t> found = child_processes(parent);
  std::erase_if(found, [&](pid_t pid) {
    const std::string cmdline = proc_file_text(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline");
    // The arguments in cmdline are separated by NUL bytes; from "/opt/x/tool\0-v\0" the first is
    // cut out and its file name "tool" compared.
    return std::filesystem::path(cmdline.substr(0, cmdline.find('\0'))).filename() != program;
  });
  return found;
}

// Waits for the file to be let go: an empty result means no child holds it, otherwise the holders
// at the deadline are returned. A child with the file open on two descriptors appears twice.
std::vector<pid_t> children_holding(pid_t parent, const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pid_t> holders;
    for (const pid_t child : child_processes(parent)) {
      std::error_code error;
      const std::filesystem::path fds = std::filesystem::path("/proc") / std::to_string(child) / "fd";
      for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        // Linux adds " (deleted)" to the link target once the open file is unlinked. The
        // comparison is by text, so `file` must be spelled as the kernel reports it, as an
        // absolute path.
        if (target == file.string() || target == file.string() + " (deleted)") holders.push_back(child);
      }
    }
    if (holders.empty() || std::chrono::steady_clock::now() >= deadline) return holders;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool stopped_running_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string stat = proc_file_text(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    // A zombie counts as stopped here: the three characters from the last ')' are ") Z" for it.
    if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Stricter than stopped_running_within: the /proc entry of a zombie remains until its parent has
// waited for it.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::filesystem::path entry = "/proc/" + std::to_string(pid);
  while (std::filesystem::exists(entry)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zarn::test_support
