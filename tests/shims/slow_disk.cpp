// Preloaded into the agent by whole-process tests, as a network or FUSE mount that stopped
// answering: statvfs of one path (ZARN_TEST_SLOW_STATVFS_PATH) takes ZARN_TEST_SLOW_STATVFS_SECS
// seconds (8 unless set) before it answers; stat of any path below ZARN_TEST_SLOW_STAT_PREFIX
// takes ZARN_TEST_SLOW_STAT_SECS seconds (8 unless set), but only while the file named by
// ZARN_TEST_SLOW_STAT_SWITCH exists, so that a test can let the agent start first. Other paths
// are untouched. <sys/stat.h> and <sys/statvfs.h> stay out: their declarations would clash with
// these definitions' linkage.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

struct stat;
struct statvfs;

namespace {

unsigned seconds_from(const char* name) {
  const char* seconds = std::getenv(name);
  return seconds != nullptr ? static_cast<unsigned>(std::atoi(seconds)) : 8U;
}

}  // namespace

extern "C" int statvfs(const char* path, struct statvfs* buffer) {
  using Real = int (*)(const char*, struct statvfs*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "statvfs"));
  const char* slow = std::getenv("ZARN_TEST_SLOW_STATVFS_PATH");
  if (slow != nullptr && path != nullptr && std::strcmp(path, slow) == 0) ::sleep(seconds_from("ZARN_TEST_SLOW_STATVFS_SECS"));
  return real(path, buffer);
}

extern "C" int stat(const char* path, struct stat* buffer) {
  using Real = int (*)(const char*, struct stat*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "stat"));
  const char* prefix = std::getenv("ZARN_TEST_SLOW_STAT_PREFIX");
  const char* on_while = std::getenv("ZARN_TEST_SLOW_STAT_SWITCH");
  if (prefix != nullptr && on_while != nullptr && path != nullptr &&
      std::strncmp(path, prefix, std::strlen(prefix)) == 0 && ::access(on_while, F_OK) == 0) {
    ::sleep(seconds_from("ZARN_TEST_SLOW_STAT_SECS"));
  }
  return real(path, buffer);
}
