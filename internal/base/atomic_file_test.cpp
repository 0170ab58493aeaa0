/*
 * Runs the replacement and the cleanup against real files, each test in its own temporary
 * directory. The failure cases provoke an error at a chosen step (open, write or rename), check
 * that its text starts with that step, and then look at what is left on disk. Random digits in the
 * names mean the texts are matched by their fixed parts only.
 */
#include "internal/base/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/process.h"

namespace marvek::base {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomic, ReplacesTheWholeFileWithMode0600) {
  testing::TempDir dir;
  const std::string path = dir / "conf.json";
  // The old content is longer and its mode differs, so an overwrite in place without truncation,
  // or an inherited mode, would show.
  testing::WriteFile(path, "an older and longer content", 0644);
  const mode_t old = ::umask(0277);  // the mode is set explicitly, whatever the umask
  Error err = WriteFileAtomic(path, "{}", ".conf-*.tmp");
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(testing::ReadFile(path), "{}");
  // The umask 0277 turns a requested 0600 into 0400 at open, so this passes only because of the
  // later fchmod.
  EXPECT_EQ(testing::ModeOf(path), 0600u);
  EXPECT_EQ(testing::Names(dir.path()), std::vector<std::string>{"conf.json"});
}

TEST(WriteFileAtomic, AFailedWriteRemovesTheTemporaryFileAndKeepsTheOldOne) {
  testing::TempDir dir;
  const std::string path = dir / "conf.json";
  testing::WriteFile(path, "old", 0600);
  Error err;
  {  // Files may not grow beyond 4 bytes: the write fails part-way, as on a full disk.
    // By default SIGXFSZ kills the process; when it is ignored, write fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered, so it can be raised again without privileges. It applies to
    // the whole process and is restored before the checks.
    rlimit lim = saved;
    lim.rlim_cur = 4;
    setrlimit(RLIMIT_FSIZE, &lim);
    err = WriteFileAtomic(path, "a much longer new content", ".conf-*.tmp");
    setrlimit(RLIMIT_FSIZE, &saved);
  }
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix: it can match only at the start.
  EXPECT_EQ(err.text().rfind("write " + dir.path() + "/.conf-", 0), 0u) << err.text();
  EXPECT_NE(err.text().find(".tmp: file too large"), std::string::npos) << err.text();
  EXPECT_EQ(testing::ReadFile(path), "old");
  EXPECT_EQ(testing::Names(dir.path()), std::vector<std::string>{"conf.json"});
}

TEST(WriteFileAtomic, AFailedRenameRemovesTheTemporaryFile) {
  testing::TempDir dir;
  const std::string path = dir / "taken";
  fs::create_directory(path);
  testing::WriteFile(path + "/inside", "x", 0600);  // a non-empty directory cannot be replaced
  Error err = WriteFileAtomic(path, "data", ".taken-*.tmp");
  ASSERT_TRUE(err);
  // Creating and writing the temporary succeed here, so the cleanup after the last step is what
  // gets tested.
  EXPECT_EQ(err.text().rfind("rename " + dir.path() + "/.taken-", 0), 0u) << err.text();
  EXPECT_EQ(testing::Names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(testing::ReadFile(path + "/inside"), "x");
}

TEST(WriteFileAtomic, AMissingDirectoryFailsWithoutCreatingIt) {
  testing::TempDir dir;
  Error err = WriteFileAtomic(dir / "no/such/file", "data", ".f-*.tmp");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("open " + dir.path() + "/no/such/.f-", 0), 0u) << err.text();
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// A killed save leaves its temporary file, credentials and all; the next start removes it and
// nothing else.
TEST(RemoveTemporaries, OnlyThePatternsRegularFilesGo) {
  testing::TempDir dir;
  // Only the first two fit the pattern, the second with the largest number the generator can draw.
  // The others lack digits, have a letter among them, miss the leading dot, or carry on after the
  // tail.
  for (const char* name : {".state-1.tmp", ".state-4294967295.tmp", ".state-.tmp", ".state-12x.tmp", "state-1.tmp",
                           ".state-1.tmp.bak", "state.json"}) {
    testing::WriteFile(dir / name, "secret", 0600);
  }
  // The link and the directory have matching names, so only the file type check spares them.
  fs::create_symlink(dir / "state.json", dir / ".state-7.tmp");
  fs::create_directory(dir / ".state-8.tmp");
  RemoveTemporaries(dir.path(), ".state-*.tmp");
  EXPECT_EQ(testing::Names(dir.path()),
            (std::vector<std::string>{".state-.tmp", ".state-1.tmp.bak", ".state-12x.tmp", ".state-7.tmp",
                                      ".state-8.tmp", "state-1.tmp", "state.json"}));
  EXPECT_TRUE(fs::is_symlink(dir / ".state-7.tmp")) << "a link is not followed";
  RemoveTemporaries(dir / "missing", ".state-*.tmp");  // nothing to do, no failure
}

}  // namespace
}  // namespace marvek::base
