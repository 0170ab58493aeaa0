/*
 * Checks the state record and its Store against real files. A StateFileTest case works in its own
 * directory under /tmp, and besides the result of Load or Save it may compare the file's bytes,
 * its mode and any temporary files left behind. Failures are provoked through the system itself,
 * with a file size limit, directory modes and blocked paths, so saves run through the default
 * writer. One test needs root and another is skipped for root, so a single run does not cover
 * both.
 */
#include "internal/state/state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "testing/zone.h"

namespace marvek::state {
namespace {

namespace fs = std::filesystem;

// Has the length and alphabet of a generated key, though Decode checks neither: other cases load
// the key "k".
const std::string kKey(64, 'a');

// Gives a test a fresh directory and a `path_` in it that names no file yet; the test creates one
// through writeFile or Save.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/marvek-state-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state.json";
  }
  void TearDown() override {
    // With an error_code, a failed clean-up is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void writeFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    // An explicit chmod is needed for an exact mode: the umask removes bits when a file is
    // created, and an existing file keeps its old mode. A failed ASSERT leaves only this helper,
    // and the calling test goes on.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // For an empty file this inserts nothing and sets failbit on `ss`, yet str() still gives the
    // empty string that the damaged-file test expects.
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // The mask drops the file type bits, so the result compares directly with values such as 0600.
    return st.st_mode & 07777;
  }
  // Names of leftover temporary files in `dir`.
  static std::vector<std::string> temps(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      // rfind from position 0 can match only at the start, which makes it a prefix test.
      if (n.rfind(".state-", 0) == 0) out.push_back(n);
    }
    return out;
  }

  // Gives every field a value other than its default, so a member lost in Encode or Decode shows
  // as an inequality after a round trip. Schema is the exception, since Load turns a missing one
  // into 1 as well.
  static State full() {
    State s;
    s.Schema = 1;
    s.DeviceKey = kKey;
    s.DeviceID = "dev-1";
    s.DeviceName = "box";
    s.AccessToken = "at";
    s.RefreshToken = "rt";
    // The half second makes the round trip cover the fraction too.
    s.AccessExpiresAt = base::Time::FromUnix(1900000000, 500000000);
    s.AutoConnect = true;
    s.LastServerID = "srv-7";
    s.LastServerName = "Frankfurt 2";
    s.LastServerCountry = "DE";
    s.KillSwitch = "on";
    return s;
  }

  std::string dir_;
  std::string path_;
};

TEST(StoreTest, EmptyPathMeansDefault) {
  // Only Path() is asked, and building a Store does no file access, so neither location is
  // touched.
  EXPECT_EQ(NewStore("").Path(), "/var/lib/marvek/state.json");
  EXPECT_EQ(NewStore("/x/s.json").Path(), "/x/s.json");
}

TEST_F(StateFileTest, MissingFileIsFreshAndWritesNothing) {
  Store store(path_);
  auto got = store.Load();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->state.Schema, 1);
  EXPECT_EQ(got->state.DeviceKey, "");
  EXPECT_FALSE(got->tightened);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StateFileTest, WritesExactBytes) {
  State fresh;
  // Schema stays 0 here; the 1 in the expected text comes from Save.
  fresh.DeviceKey = kKey;
  const State all = full();
  struct Case {
    const char* name;
    State state;
    std::string want;
  };
  const Case cases[] = {
      {"fresh", fresh,
       "{\n  \"schema\": 1,\n  \"device_key\": \"" + kKey +
           "\",\n  \"access_expires_at\": \"0001-01-01T00:00:00Z\"\n}"},
      {"full", all,
       "{\n  \"schema\": 1,\n  \"device_key\": \"" + kKey +
           "\",\n  \"device_id\": \"dev-1\",\n  \"device_name\": \"box\",\n  \"access_token\": \"at\",\n"
           "  \"refresh_token\": \"rt\",\n  \"access_expires_at\": \"" +
           all.AccessExpiresAt.RFC3339() +
           "\",\n  \"autoconnect\": true,\n  \"last_server_id\": \"srv-7\",\n"
           "  \"last_server_name\": \"Frankfurt 2\",\n  \"last_server_country\": \"DE\",\n"
           "  \"kill_switch\": \"on\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same path, so the second save also covers replacing an existing file.
    Store store(path_);
    ASSERT_TRUE(store.Save(c.state).ok());
    EXPECT_EQ(readFile(path_), c.want);
    EXPECT_EQ(modeOf(path_), 0600u);
    EXPECT_TRUE(temps(dir_).empty());
  }
}

TEST_F(StateFileTest, RoundTrip) {
  Store store(path_);
  ASSERT_TRUE(store.Save(full()).ok());
  auto got = store.Load();
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Equality holds because full() has Schema 1; with another value it would fail, as Save writes
  // 1.
  EXPECT_EQ(got->state, full());
  EXPECT_FALSE(got->tightened);
}

TEST_F(StateFileTest, TimeWithOffsetAndFractionKeepsItsInstant) {
  testing::ScopedZone zone("XST+03:15");  // 3 h 15 min west of UTC, unlike the offset in the file
  const std::string text = "2030-05-06T07:08:09.123456789+05:30";
  auto want = base::Time::Parse(text);
  ASSERT_TRUE(want.ok());
  writeFile(path_, R"({"device_key":"k","access_expires_at":")" + text + R"("})");
  Store store(path_);
  auto first = store.Load();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->state.AccessExpiresAt, *want);
  ASSERT_TRUE(store.Save(first->state).ok());
  // 07:08:09 at +05:30 is 01:38:09 UTC, and 3 h 15 min less gives 22:23:09 on the day before. The
  // instant and its nanoseconds are kept; the file's original offset is not.
  EXPECT_NE(readFile(path_).find(R"("access_expires_at": "2030-05-05T22:23:09.123456789-03:15")"), std::string::npos)
      << readFile(path_);
  auto second = store.Load();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->state.AccessExpiresAt, *want);
}

TEST(ModeOKTest, Modes) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  // 0400 and 0700 pass because the owner's bits are not tested, 0610 fails on the single group bit
  // 0010, and the directory and the link fail on their type despite private modes.
  const Case cases[] = {
      {S_IFREG | 0600, true},  {S_IFREG | 0400, true},  {S_IFREG | 0700, true},  {S_IFREG | 0640, false},
      {S_IFREG | 0604, false}, {S_IFREG | 0610, false}, {S_IFDIR | 0700, false}, {S_IFLNK | 0600, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOK(c.mode), c.ok) << std::oct << c.mode;
}

TEST_F(StateFileTest, OpenModeIsTightened) {
  const std::string body = R"({"schema":1,"device_key":"k"})";
  struct Case {
    mode_t before;
    bool tightened;
    mode_t after;
  };
  // 0400 grants nothing to others, so Load leaves it alone rather than widening it to 0600. It
  // comes last because writeFile, run without root, could not reopen a read-only file for a
  // further case.
  const Case cases[] = {{0644, true, 0600}, {0660, true, 0600}, {0400, false, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    writeFile(path_, body, c.before);
    auto got = Store(path_).Load();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->tightened, c.tightened);
    EXPECT_EQ(got->state.DeviceKey, "k");
    EXPECT_EQ(modeOf(path_), c.after);
    EXPECT_EQ(readFile(path_), body);
  }
}

TEST_F(StateFileTest, ForeignOwnerIsRefusedAndFileUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  const std::string body = R"({"schema":1,"device_key":"k"})";
  // 0644 is a mode Load would tighten, so finding it unchanged at the end shows that the owner is
  // checked before fchmod.
  writeFile(path_, body, 0644);
  // Under root the effective uid is 0, so uid 1000 matches neither of the owners checkOwner
  // accepts.
  ASSERT_EQ(::chown(path_.c_str(), 1000, 1000), 0);
  auto got = Store(path_).Load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), path_ + ": state file is owned by another user");
  // The path prefix changes the text only; the sentinel can still be matched beneath it.
  EXPECT_TRUE(base::Is(got.error(), ErrForeignOwner));
  EXPECT_EQ(readFile(path_), body);
  EXPECT_EQ(modeOf(path_), 0644u);
}

TEST_F(StateFileTest, NonRegularFileIsRefused) {
  const std::string good = dir_ + "/good.json";
  const std::string body = R"({"schema":1,"device_key":"k"})";
  // Had Load followed the link, it would have tightened this 0644 target to 0600, which the mode
  // check at the end would catch.
  writeFile(good, body, 0644);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  // The lstat check stops all four before open. That matters for the fifo, where a plain read-only
  // open waits for a writer.
  const Case cases[] = {
      {"symlink to a good file", [&](const std::string& p) { ASSERT_EQ(::symlink(good.c_str(), p.c_str()), 0); }},
      {"dangling symlink", [&](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent", p.c_str()), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir_ + "/case" + std::to_string(i++);
    c.make(p);
    auto got = Store(p).Load();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), p + " is not a regular file");
  }
  EXPECT_EQ(readFile(good), body);
  EXPECT_EQ(modeOf(good), 0644u);
}

TEST_F(StateFileTest, DamagedFileIsRefusedAndUntouched) {
  struct Case {
    const char* body;
    std::string detail;  // exact decoder message; empty: any
  };
  // The bodies run from text that is not valid JSON, through JSON that is not an object, to
  // members of the wrong type or form, and so exercise ParseJson, the object check and the Reader
  // in turn.
  const Case cases[] = {
      {"", ""},
      {"{", ""},
      {R"({"schema":1} trailing)", ""},
      {"[]", "json: cannot unmarshal array into value of type State"},
      {"null", "json: cannot unmarshal null into value of type State"},
      {"\"text\"", "json: cannot unmarshal string into value of type State"},
      {R"({"autoconnect":"yes"})", "json: cannot unmarshal string into field State.autoconnect of type bool"},
      {R"({"schema":1.5})", "json: cannot unmarshal number into field State.schema of type int"},
      {R"({"schema":"1"})", "json: cannot unmarshal string into field State.schema of type int"},
      {R"({"device_key":5})", "json: cannot unmarshal number into field State.device_key of type string"},
      {R"({"access_expires_at":"tomorrow"})", ""},
      {R"({"access_expires_at":0})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    writeFile(path_, c.body);
    auto got = Store(path_).Load();
    ASSERT_FALSE(got.ok());
    const std::string prefix = path_ + " is damaged: ";
    if (c.detail.empty()) {
      EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
      // The message must give some reason after the prefix.
      EXPECT_GT(got.error().text().size(), prefix.size());
    } else {
      EXPECT_EQ(got.error().text(), prefix + c.detail);
    }
    EXPECT_EQ(readFile(path_), c.body);
  }
}

TEST_F(StateFileTest, SchemaAndLenientMembers) {
  struct Case {
    const char* body;
    int64_t loaded;
  };
  const Case cases[] = {
      {R"({"device_key":"k"})", 1},
      {R"({"schema":0,"device_key":"k"})", 1},
      {R"({"schema":null,"device_key":"k"})", 1},
      {R"({"schema":7,"device_key":"k"})", 7},
      {R"({"schema":1,"device_key":"k","device_id":null,"future":{"a":[1]},"autoconnect":null})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    writeFile(path_, c.body);
    Store store(path_);
    auto got = store.Load();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->state.Schema, c.loaded);
    EXPECT_EQ(got->state.DeviceKey, "k");
    EXPECT_EQ(got->state.DeviceID, "");
    EXPECT_FALSE(got->state.AutoConnect);
    // All five bodies end as the same bytes: schema 7 becomes 1, null members are omitted, and
    // "future" disappears because State has no field for it.
    ASSERT_TRUE(store.Save(got->state).ok());
    EXPECT_EQ(readFile(path_),
              "{\n  \"schema\": 1,\n  \"device_key\": \"k\",\n  \"access_expires_at\": \"0001-01-01T00:00:00Z\"\n}");
  }
}

TEST(StateTest, LoggedIn) {
  // 1000 seconds after the epoch is still 1 January 1970, so a token with this expiry has run out.
  // LoggedIn ignores the expiry, hence the last case is true.
  const base::Time past = base::Time::FromUnix(1000);
  struct Case {
    const char* name;
    std::string id, access, refresh;
    base::Time expires;
    bool want;
  };
  const Case cases[] = {
      {"nothing", "", "", "", {}, false},
      {"only an access token", "", "at", "", past, false},
      {"access token and id", "d", "at", "", past, false},
      {"refresh token without id", "", "", "rt", {}, false},
      {"id and refresh token", "d", "", "rt", {}, true},
      {"expired access token", "d", "at", "rt", past, true},
  };
  for (const auto& c : cases) {
    State s;
    s.DeviceID = c.id;
    s.AccessToken = c.access;
    s.RefreshToken = c.refresh;
    s.AccessExpiresAt = c.expires;
    EXPECT_EQ(s.LoggedIn(), c.want) << c.name;
  }
}

TEST_F(StateFileTest, ClearSessionKeepsIdentityAndNextSaveOmitsTheRest) {
  State s = full();
  // 7 differs from both the default 0 and the 1 that Save writes, so it shows that ClearSession
  // itself leaves Schema alone.
  s.Schema = 7;
  s.ClearSession();
  // Starting from a default State makes the comparison cover the cleared fields as well as the
  // kept ones.
  State want;
  want.Schema = 7;
  want.DeviceKey = kKey;
  want.DeviceName = "box";
  want.KillSwitch = "on";  // a setting of the machine, not of the sign-in
  EXPECT_EQ(s, want);
  EXPECT_FALSE(s.LoggedIn());
  Store store(path_);
  ASSERT_TRUE(store.Save(s).ok());
  EXPECT_EQ(readFile(path_),
            "{\n  \"schema\": 1,\n  \"device_key\": \"" + kKey +
                "\",\n  \"device_name\": \"box\",\n  \"access_expires_at\": \"0001-01-01T00:00:00Z\",\n"
                "  \"kill_switch\": \"on\"\n}");
}

TEST_F(StateFileTest, SaveCreatesMissingDirectoriesPrivate) {
  // mkdtemp creates the directory with 0700; widening it first lets the later check tell an
  // untouched mode from one reset to 0700.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string p = dir_ + "/a/b/state.json";
  ASSERT_TRUE(Store(p).Save(full()).ok());
  EXPECT_EQ(modeOf(dir_ + "/a") & 0077, 0u);
  EXPECT_EQ(modeOf(dir_ + "/a/b") & 0077, 0u);
  EXPECT_EQ(modeOf(dir_), 0755u);  // an existing directory keeps its mode
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_TRUE(temps(dir_ + "/a/b").empty());
}

// Fails writes beyond `limit` bytes in this process while alive.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process. With the
    // signal ignored, the write fails with EFBIG instead.
    old_sig_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    // Only the soft limit is lowered; the hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    lim.rlim_cur = limit;
    // ASSERT macros cannot be used in a constructor, so the outcome is kept for the test to check
    // through ok().
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_sig_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  sighandler_t old_sig_;
  bool ok_ = false;
};

TEST_F(StateFileTest, FailedSaveLeavesOldFileAndNoTemporary) {
  const std::string old = "{\n  \"schema\": 1,\n  \"device_key\": \"old\"\n}";
  writeFile(path_, old);
  Store store(path_);

  {  // The write fails part-way: the temporary file exists by then.
    // The device key alone has 64 digits, so the record cannot fit in 16 bytes. The limit applies
    // to the whole process, which is why it is confined to this block.
    FileSizeLimit limit(16);
    ASSERT_TRUE(limit.ok());
    base::Error err = store.Save(full());
    ASSERT_FALSE(err.ok());
    // The prefix shows that writing the temporary file failed, not creating or renaming it.
    EXPECT_EQ(err.text().rfind("write " + dir_ + "/.state-", 0), 0u) << err.text();
    EXPECT_NE(err.text().find(".tmp: file too large"), std::string::npos) << err.text();
  }
  EXPECT_EQ(readFile(path_), old);
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_TRUE(temps(dir_).empty());

  // The directory cannot be made: one of its components is a regular file.
  writeFile(dir_ + "/blocker", "x");
  // MkdirAll fails first, so the writer is not called.
  base::Error err = Store(dir_ + "/blocker/sub/state.json").Save(full());
  EXPECT_EQ(err.text(), "mkdir " + dir_ + "/blocker: not a directory");

  // The rename fails: the path is a directory.
  const std::string asDir = dir_ + "/d";
  ASSERT_EQ(::mkdir(asDir.c_str(), 0700), 0);
  // The child lets the test see afterwards that the directory was not replaced or emptied.
  ASSERT_EQ(::mkdir((asDir + "/keep").c_str(), 0700), 0);
  err = Store(asDir).Save(full());
  ASSERT_FALSE(err.ok());
  // The temporary file belongs beside the target, so it is in `dir_` and not inside "d".
  EXPECT_EQ(err.text().rfind("rename " + dir_ + "/.state-", 0), 0u) << err.text();
  EXPECT_TRUE(fs::is_directory(asDir + "/keep"));
  EXPECT_TRUE(temps(dir_).empty());
}

TEST_F(StateFileTest, UnwritableDirectoryForNonRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  const std::string old = "{\"schema\":1,\"device_key\":\"old\"}";
  writeFile(path_, old);
  // 0500 allows entering and listing the directory but not creating a file in it, so the save
  // fails before the old file can be replaced.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  base::Error err = Store(path_).Save(full());
  ::chmod(dir_.c_str(), 0700);
  // Asserted only after the mode is restored: an earlier return would leave TearDown a directory
  // it could not empty.
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find(": permission denied"), std::string::npos) << err.text();
  EXPECT_EQ(readFile(path_), old);
  EXPECT_TRUE(temps(dir_).empty());
}

TEST(DeviceKeyTest, SixtyFourLowerHexAndFresh) {
  auto a = NewDeviceKey();
  auto b = NewDeviceKey();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  // Two independent 256-bit values are practically never equal, so a match would mean the bytes
  // were not freshly drawn.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace marvek::state
