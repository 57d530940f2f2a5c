#include "src/config/host_resources.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "core/text/text.hpp"
#include "core/types/unique_fd.hpp"
#include "src/config/refreshed_value.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/paths.hpp"

namespace zarn::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMountInfo = "/proc/self/mountinfo";

std::optional<std::string> read_small_file(const fs::path& path) {
  try {
    return paths::read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> read_number(const fs::path& path) {
  const auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return text::parse_unsigned(text::trim(*text), UINT64_MAX);
}

// CPUs allowed by a quota of `quota` microseconds per `period`, rounded up.
unsigned quota_cpus(std::uint64_t quota, std::uint64_t period) {
  return static_cast<unsigned>(std::max<std::uint64_t>(1, (quota + period - 1) / period));
}

// The tightest quota from `leaf` up to `root`, read by `read_quota` in each directory.
template <class ReadQuota>
std::optional<unsigned> tightest_quota(const fs::path& root, const fs::path& leaf, ReadQuota read_quota) {
  std::optional<unsigned> tightest;
  for (fs::path dir = leaf;; dir = dir.parent_path()) {
    if (const auto cpus = read_quota(dir); cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
    if (dir == root || !paths::starts_with_components(dir, root) || dir == dir.parent_path()) break;
  }
  return tightest;
}

// The cgroup quota of this process, from /proc/self/cgroup ("0::/path" for v2, "n:cpu,...:/path" for v1).
std::optional<unsigned> cgroup_cpu_quota() {
  const auto cgroups = read_small_file("/proc/self/cgroup");
  if (!cgroups) return std::nullopt;
  std::istringstream lines(*cgroups);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path relative = fs::path(line.substr(second + 1)).relative_path();
    if (controllers.empty()) {
      const fs::path root = "/sys/fs/cgroup";
      return tightest_quota(root, root / relative, [](const fs::path& dir) -> std::optional<unsigned> {
        const auto max = read_small_file(dir / "cpu.max");
        if (!max) return std::nullopt;
        std::istringstream fields(*max);
        std::string quota, period;
        fields >> quota >> period;
        const auto q = text::parse_unsigned(quota, UINT64_MAX);
        const auto p = text::parse_unsigned(period, UINT64_MAX);
        if (!q || !p || *p == 0) return std::nullopt;  // "max": no quota
        return quota_cpus(*q, *p);
      });
    }
    const auto names = text::split_any(controllers, ",");
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    for (const fs::path root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      if (!fs::exists(root)) continue;
      return tightest_quota(root, root / relative, [](const fs::path& dir) -> std::optional<unsigned> {
        const auto q = read_number(dir / "cpu.cfs_quota_us");  // -1 (no quota) does not read as a number
        const auto p = read_number(dir / "cpu.cfs_period_us");
        if (!q || !p || *p == 0) return std::nullopt;
        return quota_cpus(*q, *p);
      });
    }
  }
  return std::nullopt;
}

// Undoes the octal escapes (\040 for a blank) of /proc mount fields.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The host's mount table, and the mount points already looked up in it, both valid while `lock`
// (taken here) is held. Every heartbeat asks for the same few directories, and the table can be
// long (a container host lists hundreds of mounts), so it is read again only when it changed: the
// kernel reports a mount or unmount to poll() on an open mountinfo descriptor as a priority event.
struct MountTable {
  std::vector<fs::path> mounts;
  std::unordered_map<std::string, std::optional<fs::path>> found;  // by directory
};

MountTable& locked_mount_table(std::unique_lock<std::mutex>& lock) {
  static std::mutex mutex;
  static UniqueFd watch;                  // guarded by mutex
  static std::optional<MountTable> table;  // guarded by mutex
  lock = std::unique_lock(mutex);
  if (watch.get() < 0) watch = UniqueFd(::open(kMountInfo, O_RDONLY | O_CLOEXEC));
  bool changed = !table || watch.get() < 0;
  if (!changed) {
    pollfd event{.fd = watch.get(), .events = POLLPRI, .revents = 0};
    changed = ::poll(&event, 1, 0) != 0;
  }
  if (changed) {
    std::vector<fs::path> mounts;
    if (const auto info = read_small_file(kMountInfo)) {
      std::istringstream lines(*info);
      for (std::string line; std::getline(lines, line);) {
        // "id parent major:minor root mount-point options ..."
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        if (fields >> id >> parent >> device >> root >> mount_point) mounts.emplace_back(unescape_mount_field(mount_point));
      }
    }
    table = MountTable{.mounts = std::move(mounts), .found = {}};
  }
  return *table;
}

}  // namespace

std::optional<unsigned> available_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const auto allowed = static_cast<unsigned>(CPU_COUNT(&set));
  if (allowed == 0) return std::nullopt;
  // The quota takes a walk up the cgroup tree, file by file, and every heartbeat asks: it is
  // read again once a minute (a changed quota shows within that time).
  static RefreshedValue<std::monostate, std::optional<unsigned>> quota_cache(std::chrono::minutes(1));
  const auto quota = quota_cache.get({}, cgroup_cpu_quota);
  return quota ? std::min(allowed, *quota) : allowed;
}

std::optional<fs::path> mount_point_holding(const fs::path& directory) {
  // A caller that walks many directories must not grow the memo without bound.
  constexpr std::size_t kMaxRemembered = 32;
  std::unique_lock<std::mutex> lock;
  MountTable& table = locked_mount_table(lock);
  if (const auto known = table.found.find(directory.native()); known != table.found.end()) return known->second;
  auto mount_point = mount_point_for(directory, table.mounts);
  if (table.found.size() >= kMaxRemembered) table.found.clear();
  table.found.emplace(directory.native(), mount_point);
  return mount_point;
}

std::optional<fs::path> mount_point_for(const fs::path& directory, const std::vector<fs::path>& mounts) {
  if (!directory.is_absolute()) return std::nullopt;
  std::optional<fs::path> best;
  for (const auto& mount : mounts) {
    if (!paths::starts_with_components(directory, mount)) continue;
    if (!best || mount.native().size() > best->native().size()) best = mount;
  }
  return best;
}

std::optional<std::uint64_t> available_bytes(const fs::path& mount_point) {
  struct statvfs info {};
  if (::statvfs(mount_point.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace zarn::config
