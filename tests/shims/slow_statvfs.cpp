// Preloaded into the agent by whole-process tests: statvfs of one path
// (ZARN_TEST_SLOW_STATVFS_PATH) takes ZARN_TEST_SLOW_STATVFS_SECS seconds (8 unless set) before
// it answers, as on a network or FUSE mount that stopped answering. Other paths are untouched.
// <sys/statvfs.h> stays out: its declaration would clash with this definition's linkage.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

struct statvfs;

extern "C" int statvfs(const char* path, struct statvfs* buffer) {
  using Real = int (*)(const char*, struct statvfs*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "statvfs"));
  const char* slow = std::getenv("ZARN_TEST_SLOW_STATVFS_PATH");
  if (slow != nullptr && path != nullptr && std::strcmp(path, slow) == 0) {
    const char* seconds = std::getenv("ZARN_TEST_SLOW_STATVFS_SECS");
    ::sleep(seconds != nullptr ? static_cast<unsigned>(std::atoi(seconds)) : 8U);
  }
  return real(path, buffer);
}
