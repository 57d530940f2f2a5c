// Preloaded into the agent by whole-process tests, as a network or FUSE mount that stopped
// answering:
// - statvfs of one path (ZARN_TEST_SLOW_STATVFS_PATH) takes ZARN_TEST_SLOW_STATVFS_SECS seconds
//   (8 unless set) before it answers;
// - every file call on a path below one folder (ZARN_TEST_SLOW_FOLDER) waits while the file
//   named by ZARN_TEST_SLOW_FOLDER_SWITCH exists, so that a test can let the agent start first
//   and end the hang when it likes, ZARN_TEST_SLOW_FOLDER_SECS seconds at most (60 unless set).
//   With ZARN_TEST_SLOW_FOLDER_CALLS=exec only starts of a program there wait (posix_spawn,
//   posix_spawnp, execve), as when the folder's metadata is cached but its files cannot be read.
// - open of exactly ZARN_TEST_FAILING_OPEN fails with EIO, as a folder that cannot be opened
//   to flush its entries to storage.
// Other paths are untouched. Children inherit the shim, as they would the mount. Only absolute
// paths are matched. No system header that declares these calls is included: its declarations
// would clash with these definitions' linkage and noexcept markings.

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

struct stat;
struct stat64;
struct statx;
struct statvfs;
struct statvfs64;
struct __dirstream;
struct _IO_FILE;

namespace {

constexpr int kCreate = 0100;         // O_CREAT
constexpr int kTemporary = 020000000;  // the bit of O_TMPFILE that no other flag shares

unsigned seconds_from(const char* name, unsigned fallback) {
  const char* seconds = std::getenv(name);
  return seconds != nullptr ? static_cast<unsigned>(std::atoi(seconds)) : fallback;
}

void sleep_seconds(double seconds) {
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(seconds);
  wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
  while (::nanosleep(&wait, &wait) != 0) {
  }
}

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool switch_on(const char* path) {
  using Access = int (*)(const char*, int);
  static const Access real_access = real<Access>("access");
  return real_access(path, 0) == 0;
}

bool below_slow_folder(const char* path) {
  const char* folder = std::getenv("ZARN_TEST_SLOW_FOLDER");
  if (folder == nullptr || path == nullptr || path[0] != '/') return false;
  const std::size_t length = std::strlen(folder);
  return std::strncmp(path, folder, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// Waits while the folder hangs, when `path` lies below it and calls of this kind hang. The
// caller's errno is kept: the look at the switch must not show in the call it delays.
void wait_if_hung(const char* path, bool starts_a_program) {
  if (!below_slow_folder(path)) return;
  const char* calls = std::getenv("ZARN_TEST_SLOW_FOLDER_CALLS");
  if (!starts_a_program && calls != nullptr && std::strcmp(calls, "exec") == 0) return;
  const char* on_while = std::getenv("ZARN_TEST_SLOW_FOLDER_SWITCH");
  if (on_while == nullptr) return;
  const int kept_errno = errno;
  const unsigned limit = seconds_from("ZARN_TEST_SLOW_FOLDER_SECS", 60);
  for (unsigned tenths = 0; tenths < limit * 10 && switch_on(on_while); ++tenths) sleep_seconds(0.1);
  errno = kept_errno;
}

void wait_if_hung(const char* path) { wait_if_hung(path, false); }

// Whether an open of `path` is to fail, with errno set.
bool open_fails(const char* path) {
  const char* failing = std::getenv("ZARN_TEST_FAILING_OPEN");
  if (failing == nullptr || path == nullptr || std::strcmp(path, failing) != 0) return false;
  errno = EIO;
  return true;
}

// The mode argument of open and openat, present when the flags create a file.
unsigned mode_argument(int flags, std::va_list arguments) {
  return (flags & (kCreate | kTemporary)) != 0 ? va_arg(arguments, unsigned) : 0U;
}

}  // namespace

// A call on `path` that waits while the folder hangs, then is the real call.
#define ZARN_HUNG_PATH_CALL(Result, name, parameters, arguments)      \
  Result name parameters {                                             \
    wait_if_hung(path);                                                \
    static const auto real_call = real<Result(*) parameters>(#name);   \
    return real_call arguments;                                        \
  }

extern "C" {

int statvfs(const char* path, struct statvfs* buffer) {
  const char* slow = std::getenv("ZARN_TEST_SLOW_STATVFS_PATH");
  if (slow != nullptr && path != nullptr && std::strcmp(path, slow) == 0) {
    sleep_seconds(seconds_from("ZARN_TEST_SLOW_STATVFS_SECS", 8));
  }
  wait_if_hung(path);
  static const auto real_call = real<int(*)(const char*, struct statvfs*)>("statvfs");
  return real_call(path, buffer);
}

ZARN_HUNG_PATH_CALL(int, statvfs64, (const char* path, struct statvfs64* buffer), (path, buffer))
ZARN_HUNG_PATH_CALL(int, stat, (const char* path, struct stat* buffer), (path, buffer))
ZARN_HUNG_PATH_CALL(int, stat64, (const char* path, struct stat64* buffer), (path, buffer))
ZARN_HUNG_PATH_CALL(int, lstat, (const char* path, struct stat* buffer), (path, buffer))
ZARN_HUNG_PATH_CALL(int, lstat64, (const char* path, struct stat64* buffer), (path, buffer))
ZARN_HUNG_PATH_CALL(int, fstatat, (int directory, const char* path, struct stat* buffer, int flags),
                    (directory, path, buffer, flags))
ZARN_HUNG_PATH_CALL(int, fstatat64, (int directory, const char* path, struct stat64* buffer, int flags),
                    (directory, path, buffer, flags))
ZARN_HUNG_PATH_CALL(int, statx, (int directory, const char* path, int flags, unsigned mask, struct statx* buffer),
                    (directory, path, flags, mask, buffer))
ZARN_HUNG_PATH_CALL(int, access, (const char* path, int mode), (path, mode))
ZARN_HUNG_PATH_CALL(int, faccessat, (int directory, const char* path, int mode, int flags),
                    (directory, path, mode, flags))

int open(const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const unsigned mode = mode_argument(flags, arguments);
  va_end(arguments);
  wait_if_hung(path);
  if (open_fails(path)) return -1;
  static const auto real_call = real<int(*)(const char*, int, ...)>("open");
  return real_call(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const unsigned mode = mode_argument(flags, arguments);
  va_end(arguments);
  wait_if_hung(path);
  if (open_fails(path)) return -1;
  static const auto real_call = real<int(*)(const char*, int, ...)>("open64");
  return real_call(path, flags, mode);
}

int __open_2(const char* path, int flags) {
  wait_if_hung(path);
  if (open_fails(path)) return -1;
  static const auto real_call = real<int(*)(const char*, int)>("__open_2");
  return real_call(path, flags);
}

int __open64_2(const char* path, int flags) {
  wait_if_hung(path);
  if (open_fails(path)) return -1;
  static const auto real_call = real<int(*)(const char*, int)>("__open64_2");
  return real_call(path, flags);
}

int openat(int directory, const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const unsigned mode = mode_argument(flags, arguments);
  va_end(arguments);
  wait_if_hung(path);
  static const auto real_call = real<int(*)(int, const char*, int, ...)>("openat");
  return real_call(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const unsigned mode = mode_argument(flags, arguments);
  va_end(arguments);
  wait_if_hung(path);
  static const auto real_call = real<int(*)(int, const char*, int, ...)>("openat64");
  return real_call(directory, path, flags, mode);
}

ZARN_HUNG_PATH_CALL(__dirstream*, opendir, (const char* path), (path))
ZARN_HUNG_PATH_CALL(_IO_FILE*, fopen, (const char* path, const char* mode), (path, mode))
ZARN_HUNG_PATH_CALL(_IO_FILE*, fopen64, (const char* path, const char* mode), (path, mode))
ZARN_HUNG_PATH_CALL(long, readlink, (const char* path, char* buffer, unsigned long size), (path, buffer, size))
ZARN_HUNG_PATH_CALL(char*, realpath, (const char* path, char* resolved), (path, resolved))
ZARN_HUNG_PATH_CALL(int, mkdir, (const char* path, unsigned mode), (path, mode))

int rename(const char* from, const char* to) {
  wait_if_hung(from);
  wait_if_hung(to);
  static const auto real_call = real<int(*)(const char*, const char*)>("rename");
  return real_call(from, to);
}

ZARN_HUNG_PATH_CALL(int, unlink, (const char* path), (path))
ZARN_HUNG_PATH_CALL(int, rmdir, (const char* path), (path))

int posix_spawn(int* pid, const char* path, const void* actions, const void* attributes, char* const argv[],
                char* const envp[]) {
  wait_if_hung(path, true);
  static const auto real_call = real<int(*)(int*, const char*, const void*, const void*, char* const*, char* const*)>("posix_spawn");
  return real_call(pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(int* pid, const char* file, const void* actions, const void* attributes, char* const argv[],
                 char* const envp[]) {
  wait_if_hung(file, true);
  static const auto real_call = real<int(*)(int*, const char*, const void*, const void*, char* const*, char* const*)>("posix_spawnp");
  return real_call(pid, file, actions, attributes, argv, envp);
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  wait_if_hung(path, true);
  static const auto real_call = real<int(*)(const char*, char* const*, char* const*)>("execve");
  return real_call(path, argv, envp);
}

}  // extern "C"
