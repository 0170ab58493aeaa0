/*
 * Exercises DirOf, MkdirAll and Absolute against a table of paths, a temporary directory and the
 * process's own working directory.
 */
#include "internal/base/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace marvek::base {
namespace {

TEST(DirOf, ParentOfTheLastElement) {
  struct {
    const char* path;
    const char* dir;
  } cases[] = {{"a/b", "a"}, {"b", "."}, {"/b", "/"}, {"/a//b", "/a"}, {"/a/b/", "/a"}, {"/", "/"}};
  for (auto c : cases) EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
}

TEST(MkdirAll, MakesMissingParentsAndKeepsExistingModes) {
  marvek::testing::TempDir dir;
  // Gives the parent a mode other than 0700, so the stat below can tell a kept mode from one that
  // MkdirAll applied.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  EXPECT_TRUE(MkdirAll(dir / "a/b/c", 0700).ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(MkdirAll(dir / "a/b/c", 0700).ok());
  marvek::testing::WriteFile(dir / "file", "x");
  // The error names "file", the element that is in the way, and not the longer path that was asked
  // for.
  EXPECT_EQ(MkdirAll(dir / "file/sub", 0700).text(), "mkdir " + (dir / "file") + ": not a directory");
}

TEST(Fs, AbsoluteJoinsTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*Absolute("/run/x.sock"), "/run/x.sock");
  EXPECT_EQ(*Absolute("rel.sock"), std::string(cwd) + "/rel.sock");
  EXPECT_EQ(*Absolute("a/b"), std::string(cwd) + "/a/b");
}

}  // namespace
}  // namespace marvek::base
