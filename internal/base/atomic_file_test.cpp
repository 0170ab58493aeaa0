#include "internal/base/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace marvek::base {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesTheWholeFileWithMode0600) {
  testing::TempDir dir;
  const std::string path = dir / "conf.json";
  testing::WriteFile(path, "an older and longer content", 0644);
  const mode_t old = ::umask(0277);  // the mode is set explicitly, whatever the umask
  Error err = WriteFileAtomic(path, "{}", ".conf-*.tmp");
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(testing::ReadFile(path), "{}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"conf.json"});
}

TEST(WriteFileAtomic, AFailedWriteRemovesTheTemporaryFileAndKeepsTheOldOne) {
  testing::TempDir dir;
  const std::string path = dir / "conf.json";
  testing::WriteFile(path, "old", 0600);
  Error err;
  {  // Files may not grow beyond 4 bytes: the write fails part-way, as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lim = saved;
    lim.rlim_cur = 4;
    setrlimit(RLIMIT_FSIZE, &lim);
    err = WriteFileAtomic(path, "a much longer new content", ".conf-*.tmp");
    setrlimit(RLIMIT_FSIZE, &saved);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("write " + dir.path() + "/.conf-", 0), 0u) << err.text();
  EXPECT_NE(err.text().find(".tmp: file too large"), std::string::npos) << err.text();
  EXPECT_EQ(testing::ReadFile(path), "old");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"conf.json"});
}

TEST(WriteFileAtomic, AFailedRenameRemovesTheTemporaryFile) {
  testing::TempDir dir;
  const std::string path = dir / "taken";
  fs::create_directory(path);
  testing::WriteFile(path + "/inside", "x", 0600);  // a non-empty directory cannot be replaced
  Error err = WriteFileAtomic(path, "data", ".taken-*.tmp");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("rename " + dir.path() + "/.taken-", 0), 0u) << err.text();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(testing::ReadFile(path + "/inside"), "x");
}

TEST(WriteFileAtomic, AMissingDirectoryFailsWithoutCreatingIt) {
  testing::TempDir dir;
  Error err = WriteFileAtomic(dir / "no/such/file", "data", ".f-*.tmp");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("open " + dir.path() + "/no/such/.f-", 0), 0u) << err.text();
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(RemoveTempFiles, RemovesOnlyWhatAKilledSaveLeavesBehind) {
  testing::TempDir dir;
  const std::string path = dir / "state.json";
  testing::WriteFile(path, "{}", 0600);
  struct Entry {
    std::string name;
    bool removed;
  } entries[] = {
      {".state-1.tmp", true},       {".state-4294967295.tmp", true}, {".state-.tmp", false},  // no digits
      {".state-12a.tmp", false},                                                              // not only digits
      {".state-12.tmp.bak", false},                                                           // more after the pattern
      {"state-12.tmp", false},                                                                // less before it
      {".sing-box-12.tmp", false},                                                            // another file's pattern
  };
  for (const Entry& e : entries) testing::WriteFile(dir / e.name, "token", 0600);
  fs::create_directory(dir / ".state-77.tmp");                             // not a regular file
  fs::create_symlink(path, dir / ".state-88.tmp");                         // a link is not followed
  ASSERT_FALSE(WriteFileAtomic(dir / "other.json", "x", ".state-*.tmp"));  // a finished save
  Error err = RemoveTempFiles(path, ".state-*.tmp");
  ASSERT_FALSE(err) << err.text();

  std::vector<std::string> want = {".state-77.tmp", ".state-88.tmp", "other.json", "state.json"};
  for (const Entry& e : entries) {
    if (!e.removed) want.push_back(e.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(dir.path()), want);
  EXPECT_EQ(testing::ReadFile(path), "{}");
}

TEST(RemoveTempFiles, MissingDirectoryIsNoErrorAndANonDirectoryIs) {
  testing::TempDir dir;
  EXPECT_FALSE(RemoveTempFiles(dir / "no/such/state.json", ".state-*.tmp"));
  testing::WriteFile(dir / "plain", "x", 0600);
  Error err = RemoveTempFiles(dir / "plain/state.json", ".state-*.tmp");
  EXPECT_EQ(err.text(), "open " + dir.path() + "/plain: not a directory");
}

}  // namespace
}  // namespace marvek::base
