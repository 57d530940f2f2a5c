/*
 * Checks that an atomic write leaves either the old content or the new, with the right mode and no
 * temporary file behind. An fsync defined here logs the path behind each descriptor, which lets a
 * test see what was flushed and in which order, and a flag makes flushing a directory fail. The
 * fixture sets a known umask and empties the log before each test. The log, umask, working
 * directory and file-size limit belong to the whole process, so a test that changes one must see
 * it put back.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/error/error.hpp"
#include "src/paths/atomic_write.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

// Records what the agent flushes to storage: defined in the test program, this fsync takes the
// place of the C library's for every call linked into it, then does the real system call.
namespace {
std::mutex g_synced_mutex;
std::vector<std::string> g_synced;
// When set, syncing a directory fails as a failing disk would make it.
std::atomic<bool> g_fail_directory_sync{false};
}  // namespace

extern "C" int fsync(int fd) {
  struct stat info {};
  // Returns before anything is logged, so a flush made to fail does not appear among the synced
  // paths. Regular files still go through.
  if (g_fail_directory_sync && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EIO;
    return -1;
  }
  char link[64];
  // The link gives the file's name at the moment of the call, so a file flushed before its rename
  // shows up under its temporary name.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  {
    std::lock_guard lock(g_synced_mutex);
    // readlink adds no terminating zero, so the length comes from its result; if it fails, an
    // empty path is logged.
    g_synced.emplace_back(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Makes the system call directly, as calling fsync here would only lead back into this function.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace zarn::paths {
namespace {

using test_support::TempDir;

// Names that start with a dot are listed too, which is what makes a leftover temporary visible.
// Sorted because directory order is unspecified.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Empties the log as it reads it, so each call returns only what was synced since the last one.
std::vector<std::string> take_synced() {
  std::lock_guard lock(g_synced_mutex);
  return std::exchange(g_synced, {});
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this umask a file created as 0666 ends up as 0644, the mode the plain write is checked
    // for.
    old_umask_ = ::umask(022);
    take_synced();
  }
  void TearDown() override { ::umask(old_umask_); }

  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicWriteTest, OwnerOnlyCreatesDirectoriesAndSyncsFileAndDirectory) {
  const auto target = dir_ / "new/dir/session.json";
  write_atomic_with_permissions(target, "{\"node_secret\":\"s\"}", Permissions::OwnerOnly);
  EXPECT_EQ(test_support::read_file(target), "{\"node_secret\":\"s\"}");
  EXPECT_EQ(test_support::file_mode(target), 0600u);
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"session.json"});  // no temporary file left

  const auto synced = take_synced();
  // Stops the test here if the count is wrong, since both entries are indexed below.
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_TRUE(std::filesystem::path(synced[0]).filename().string().starts_with(".session.json."));  // before the rename
  // The log holds resolved paths, so the expected one is resolved too, in case the temporary
  // directory is reached through a symbolic link.
  EXPECT_EQ(synced[1], std::filesystem::canonical(target.parent_path()).string());
}

TEST_F(AtomicWriteTest, OwnerOnlyTightensAnExistingFileWhateverTheUmask) {
  const auto target = dir_ / "agent.env";
  test_support::write_file(target, "old");
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  ::umask(0);
  // With the umask at 0 nothing is masked out, so the 0600 below has to come from the write itself
  // and not from the environment or the old file's 0644.
  write_atomic_with_permissions(target, "new", Permissions::OwnerOnly);
  EXPECT_EQ(test_support::read_file(target), "new");
  EXPECT_EQ(test_support::file_mode(target), 0600u);
}

TEST_F(AtomicWriteTest, PlainWriteFollowsTheUmaskAndIsNotSynced) {
  const auto target = dir_ / "session.status.json";
  write_atomic_with_permissions(target, "{}", Permissions::Default);
  EXPECT_EQ(test_support::file_mode(target), 0644u);
  // Empty content is a valid write and must replace the "{}" from before.
  write_atomic_with_permissions(target, "", Permissions::Default);
  EXPECT_EQ(test_support::read_file(target), "");
  EXPECT_TRUE(take_synced().empty());
}

TEST_F(AtomicWriteTest, BareFileNameIsWrittenInTheWorkingDirectory) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // A bare name has an empty parent path, which has to be taken as the working directory.
  write_atomic_with_permissions("bare.json", "x", Permissions::OwnerOnly);
  std::filesystem::current_path(old);
  EXPECT_EQ(test_support::read_file(dir_ / "bare.json"), "x");
}

TEST_F(AtomicWriteTest, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  test_support::write_file(dir_ / "file", "x");
  // The parent is a regular file, so the write already fails while making the directory.
  EXPECT_EQ(test_support::error_text([&] { write_atomic_with_permissions(dir_ / "file/session.json", "x", Permissions::OwnerOnly); }),
            "failed to create session directory " + (dir_ / "file").string() + ": Not a directory");

  std::filesystem::create_directory(dir_ / "target-is-dir");
  test_support::write_file(dir_ / "target-is-dir/inside", "keep");
  // Here the temporary file is written and the rename fails, as a file cannot replace a directory;
  // the listing below shows that the temporary was removed again.
  EXPECT_EQ(test_support::error_text([&] { write_atomic_with_permissions(dir_ / "target-is-dir", "x", Permissions::Default); }),
            "failed to atomically replace file " + (dir_ / "target-is-dir").string() + ": Is a directory");
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"file", "target-is-dir"}));
}

TEST_F(AtomicWriteTest, FailedWriteRemovesThePartialTemporaryAndKeepsTheOldFile) {
  const auto target = dir_ / "session.json";
  test_support::write_file(target, "old secret");
  // A file-size limit makes the write stop part-way, as a full disk would.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Starts from the old limits so that the hard limit stays unchanged; the soft one can then be
  // raised again without privileges.
  rlimit limit = old_limit;
  // Four bytes fit and the rest of the 19 do not. The write then fails with an error only because
  // SIGXFSZ is ignored; by default that signal ends the process.
  limit.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const std::string error = test_support::error_text([&] { write_atomic_with_permissions(target, "a longer new secret", Permissions::OwnerOnly); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // Checked after the limit is lifted, as it would also hit test output sent to a file. The middle
  // of the temporary name varies, so only its start and end are compared.
  EXPECT_TRUE(error.starts_with("failed to write file " + dir_.path().string() + "/.session.json.")) << error;
  EXPECT_TRUE(error.ends_with(".tmp: File too large")) << error;
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"session.json"});
  EXPECT_EQ(test_support::read_file(target), "old secret");
}

TEST_F(AtomicWriteTest, ADirectoryThatCannotBeSyncedAfterTheRenameIsOnlyAWarning) {
  test_support::LogCapture log;
  const auto target = dir_ / "session.json";
  test_support::write_file(target, "old secret");
  g_fail_directory_sync = true;
  // By now the rename has put the new content in place, so an exception would report a failed save
  // that in fact took effect.
  EXPECT_NO_THROW(write_atomic_with_permissions(target, "new secret", Permissions::OwnerOnly));
  g_fail_directory_sync = false;
  EXPECT_EQ(test_support::read_file(target), "new secret");
  EXPECT_EQ(log.text(), "warning saved file but failed to sync its directory path=\"" + target.string() +
                            "\" error=\"Input/output error\"\n");
}

TEST_F(AtomicWriteTest, LeftoverTemporariesOfTheSameFileGoAtItsNextSave) {
  const auto target = dir_ / "session.json";
  const std::string hex(32, 'a');
  // What a crash between write and rename leaves, and names that are not such leftovers.
  const std::vector<std::string> leftovers = {".session.json." + hex + ".tmp", ".session.json.0123456789abcdef0123456789abcdef.tmp"};
  // Each name misses the pattern in one way: no 32 hex digits, another file's name, upper-case
  // digits, or no leading dot.
  const std::vector<std::string> kept = {".session.json.notes.tmp", ".other.json." + hex + ".tmp",
                                         ".session.json." + std::string(32, 'A') + ".tmp", "session.json." + hex + ".tmp"};
  for (const auto& name : leftovers) test_support::write_file(dir_ / name, "{\"node_secret\":\"old\"}");
  for (const auto& name : kept) test_support::write_file(dir_ / name, "x");

  write_atomic_with_permissions(target, "new", Permissions::OwnerOnly);
  std::vector<std::string> expected = kept;
  expected.push_back("session.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir_.path()), expected);

  // At start-up, before any save: the same clearing, for a file of a bare name too.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  test_support::write_file(dir_ / (".agent.env." + hex + ".tmp"), "ZARN_NODE_ENROLLMENT_TOKEN=t");
  // No agent.env exists here, and clearing does not create one, so the expected listing is the
  // same as before.
  remove_leftover_temporaries("agent.env");
  std::filesystem::current_path(old);
  EXPECT_EQ(entries(dir_.path()), expected);
}

TEST_F(AtomicWriteTest, ClearingLeftoversNeverTakesATemporaryBeingWritten) {
  const auto target = dir_ / "session.status.json";
  std::atomic<bool> writing{true};
  std::thread clearing([&] {
    while (writing) remove_leftover_temporaries(target);
  });
  std::size_t failed = 0;
  for (int i = 0; i < 300; ++i) {
    // An exception leaving the loop would destroy a thread that is still joinable and end the
    // program, so failures are counted instead. A temporary removed before its rename would show
    // up as one.
    try {
      write_atomic_with_permissions(target, std::to_string(i), Permissions::Default);
    } catch (const std::exception&) {
      ++failed;
    }
  }
  // Must come before the join, or the clearing loop would never end.
  writing = false;
  clearing.join();
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(test_support::read_file(target), "299");
}

}  // namespace
}  // namespace zarn::paths
