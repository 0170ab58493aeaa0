/*
 * Exercises Listen and lookupGID on real files and Unix sockets in throwaway directories: which id
 * a group file yields, what modes and group the socket and its directory get, when an existing
 * path is replaced or refused, and what a failed start leaves untouched. statOf reads the
 * resulting state, and canConnect tells a live listener from a leftover socket file. Some
 * expectations depend on the user running the tests, because an ordinary user can give files only
 * to its own groups.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/proto/server.h"

namespace marvek::proto {
namespace {

// Owns a fresh directory and deletes it with its contents at the end of the test. Each test
// declares it first, so it is destroyed last, after the listeners that use it.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/marvek-listen-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(p) << text;
    return p;
  }
};

// lstat does not follow symbolic links, which lets a test see that a link is still a link.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool canConnect(const std::string& path) {
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed, so copying at most one byte less than the field leaves a
  // terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TEST(LookupGIDTest, ReadsTheGroupFile) {
  TempDir dir;
  const std::string file = dir.Write("group",
                                     "# comment:x:1:\n"
                                     "root:x:0:\n"
                                     "marvek:x:4242:alice,bob\n"
                                     "weird:x:12a:\n"
                                     "short:x:77\n"
                                     "signed:x:-5:\n"
                                     "twice:x:bad:\n"
                                     "twice:x:31:\n");
  struct Case {
    std::string name;
    std::optional<unsigned> want;
  };
  // A malformed line does not end the search: "twice" has a bad id first and still gives 31 from
  // its second line. "mar" shows that a prefix of a name does not match.
  const Case cases[] = {
      {"marvek", 4242u},        {"root", 0u},
      {"", std::nullopt},       {"missing", std::nullopt},
      {"weird", std::nullopt},  {"short", std::nullopt},
      {"signed", std::nullopt}, {"twice", 31u},
      {"mar", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookupGID(c.name, file), c.want) << c.name;
  // A group file that does not exist gives the same answer as an unknown name.
  EXPECT_EQ(lookupGID("marvek", dir.path + "/none"), std::nullopt);
}

TEST(ListenTest, SetsModesAndGroup) {
  TempDir dir;
  // As root any id will do, which shows it came from the file; otherwise our own group.
  const unsigned gid = ::geteuid() == 0 ? 4242u : static_cast<unsigned>(::getegid());
  const std::string groups = dir.Write("group", "marvek:x:" + std::to_string(gid) + ":\n");
  const std::string sockDir = dir.path + "/run/marvek";
  const std::string path = sockDir + "/marvekd.sock";

  // Neither run nor run/marvek exists yet, so Listen has to make both levels.
  base::Result<Listener> l = Listen(path, "marvek", groups);
  ASSERT_TRUE(l.ok()) << l.error().text();
  struct stat d = statOf(sockDir), s = statOf(path);
  EXPECT_TRUE(S_ISDIR(d.st_mode));
  // The mask 07777 also keeps the setuid, setgid and sticky bits, so a stray one fails the
  // comparison.
  EXPECT_EQ(d.st_mode & 07777, 0750u);
  EXPECT_EQ(d.st_gid, gid);
  EXPECT_TRUE(S_ISSOCK(s.st_mode));
  EXPECT_EQ(s.st_mode & 07777, 0660u);
  EXPECT_EQ(s.st_gid, gid);
  // Close-on-exec keeps programs the service starts from inheriting the listening socket.
  EXPECT_EQ(::fcntl(l->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE(canConnect(path));
}

TEST(ListenTest, MissingGroupLeavesOwnershipAlone) {
  TempDir dir;
  const std::string groups = dir.Write("group", "other:x:4242:\n");
  const std::string path = dir.path + "/run/marvekd.sock";
  // An existing empty directory (as a service manager makes it) gets its mode fixed.
  ASSERT_EQ(::mkdir((dir.path + "/run").c_str(), 0777), 0);
  base::Result<Listener> l = Listen(path, "marvek", groups);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(statOf(dir.path + "/run").st_mode & 07777, 0750u);
  // The group file has no "marvek" entry; the start still succeeds and the socket keeps the group
  // of the process.
  EXPECT_EQ(statOf(path).st_gid, ::getegid());
  EXPECT_EQ(statOf(path).st_mode & 07777, 0660u);
}

TEST(ListenTest, RefusesWhenAnotherInstanceListens) {
  TempDir dir;
  const std::string path = dir.path + "/marvekd.sock";
  base::Result<Listener> first = Listen(path, "");
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The first listener is still in scope, so a live socket answers on the path and must not be
  // replaced.
  base::Result<Listener> second = Listen(path, "");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "another marvekd already listens on " + path);
  // The running instance keeps its socket.
  EXPECT_TRUE(canConnect(path));
}

TEST(ListenTest, ReplacesAStaleSocket) {
  TempDir dir;
  const std::string path = dir.path + "/marvekd.sock";
  {
    base::Result<Listener> old = Listen(path, "");
    ASSERT_TRUE(old.ok());
  }  // closed without removing the file, as after a crash
  // Confirms the setup: the socket file has outlived its listener and refuses connections, which
  // is the state the next Listen has to take over.
  ASSERT_TRUE(S_ISSOCK(statOf(path).st_mode));
  ASSERT_FALSE(canConnect(path));
  base::Result<Listener> l = Listen(path, "");
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_TRUE(canConnect(path));
}

TEST(ListenTest, LeavesAnythingButASocketInPlace) {
  TempDir dir;
  const std::string file = dir.Write("data", "keep me");
  const std::string link = dir.path + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string sub = dir.path + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  // A regular file, a link to it and a directory get the same refusal, and none may be removed to
  // make room for the socket.
  for (const std::string& path : {file, link, sub}) {
    base::Result<Listener> l = Listen(path, "");
    ASSERT_FALSE(l.ok()) << path;
    EXPECT_EQ(l.error().text(), path + " exists and is not a socket");
  }
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
}

TEST(ListenTest, ReportsADirectoryThatCannotBeMade) {
  TempDir dir;
  const std::string file = dir.Write("plain", "");
  // "plain" is a file, so no directory can be made below it; the message names the component that
  // stood in the way.
  base::Result<Listener> l = Listen(file + "/run/marvekd.sock", "");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().text(), "mkdir " + file + ": not a directory");
}

// A directory that holds other files is shared (/tmp, /run, the current directory): its mode and
// group stay as they are, also its sticky bit; the socket still gets its own mode and group.
TEST(ListenTest, LeavesASharedDirectoryAsItIs) {
  TempDir dir;
  const unsigned gid = ::geteuid() == 0 ? 4242u : static_cast<unsigned>(::getegid());
  const std::string groups = dir.Write("group", "marvek:x:" + std::to_string(gid) + ":\n");
  const std::string shared = dir.path + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // The umask can trim the mode given to mkdir, so chmod sets the exact bits, the sticky bit
  // included.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // One file that is not the service's is enough to make the directory count as shared.
  std::ofstream(shared + "/someone-elses.txt") << "x";
  const struct stat before = statOf(shared);

  auto l = Listen(shared + "/marvekd.sock", "marvek", groups);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l->sharedDir, shared);
  const struct stat after = statOf(shared);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(statOf(shared + "/marvekd.sock").st_mode & 07777, 0660u);
  EXPECT_EQ(statOf(shared + "/marvekd.sock").st_gid, gid);
}

// The service's own files (a stale socket, its tunnel configuration) do not make a directory
// shared.
TEST(ListenTest, OwnFilesKeepTheDirectoryOurs) {
  TempDir dir;
  const std::string run = dir.path + "/run";
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  {
    auto old = Listen(run + "/marvekd.sock", "");
    ASSERT_TRUE(old.ok());
  }
  std::ofstream(run + "/sing-box.json") << "{}";
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  // Declares sing-box.json as the service's own, so next to the leftover socket the directory
  // holds nothing foreign.
  auto own = [](std::string_view name) { return name == "sing-box.json"; };
  auto l = Listen(run + "/marvekd.sock", "", kGroupFile, own);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l->sharedDir, "");
  EXPECT_EQ(statOf(run).st_mode & 07777, 0750u);
}

// Whatever stops the start, the directories stay as they were.
TEST(ListenTest, AFailedStartChangesNothing) {
  TempDir dir;
  const std::string run = dir.path + "/run";
  ASSERT_EQ(::mkdir(run.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
  // A regular file at the socket path makes Listen refuse, and the mode checked below shows that
  // the directory was not tightened to 0750 first.
  std::ofstream(run + "/marvekd.sock") << "not a socket";
  EXPECT_FALSE(Listen(run + "/marvekd.sock", "").ok());
  EXPECT_EQ(statOf(run).st_mode & 07777, 0777u);

  // 200 characters are fine for a directory name, but the whole path does not fit a Unix socket
  // address, so the length has to be judged before any directory is made.
  const std::string tooLong = run + "/" + std::string(200, 'x') + "/marvekd.sock";
  base::Result<Listener> l = Listen(tooLong, "");
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().text().find("file name too long"), std::string::npos) << l.error().text();
  EXPECT_EQ(statOf(run).st_mode & 07777, 0777u);
  EXPECT_FALSE(std::filesystem::exists(run + "/" + std::string(200, 'x'))) << "nothing made";

  // A bind that fails (the directory refuses new entries) removes the directories it made.
  if (::geteuid() != 0) {
    // Root is skipped because directory permissions do not stop it; for other users 0555 forbids
    // new entries.
    ASSERT_EQ(::chmod(run.c_str(), 0555), 0);
    EXPECT_FALSE(Listen(run + "/sub/marvekd.sock", "").ok());
    // The directory still holds the marvekd.sock file, and TempDir can delete that only with write
    // permission here.
    ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
  }
}

}  // namespace
}  // namespace marvek::proto
