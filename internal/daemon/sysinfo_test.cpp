/*
 * Checks the device name, the operating-system text and the hardware ID against sources the tests
 * control. The fixture fills a SysInfoSource with a host-name callback and paths inside a
 * temporary directory; a test then sets fixture fields or writes those files and calls the
 * function under test. The fixture creates none of the files itself, so one that a test does not
 * write counts as missing. The last test uses the real system and so checks only the form of the
 * values, which differ between machines.
 */
#include "internal/daemon/sysinfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "testing/process.h"

namespace marvek::daemon {
namespace {

class SysInfoTest : public ::testing::Test {
 protected:
  SysInfoTest() {
    // The callback reads hostFails_ and host_ when it is called, not when it is set up, so a test
    // can change either one between two deviceName calls.
    src_.hostname = [this]() -> base::Result<std::string> {
      if (hostFails_) return base::Error::New("uname: operation not permitted");
      return host_;
    };
    src_.osRelease = dir_ / "os-release";
    src_.machineID = dir_ / "machine-id";
    src_.dbusMachineID = dir_ / "dbus-machine-id";
  }

  std::string nameFor(const std::string& host) {
    host_ = host;
    return deviceName(src_);
  }
  // Successive calls write to the same path, so each case replaces the content the previous one
  // left.
  std::string osFor(const std::string& osRelease) {
    testing::WriteFile(src_.osRelease, osRelease, 0644);
    return osVersion(src_);
  }

  testing::TempDir dir_;
  SysInfoSource src_;
  std::string host_;
  bool hostFails_ = false;
};

// Built from kArch, so the expected text follows the architecture the test is compiled for.
const std::string kFallbackOS = std::string("linux/") + kArch;

TEST_F(SysInfoTest, DeviceNameTrimsFallsBackAndFitsIn100Bytes) {
  struct Case {
    std::string host, want;
  } cases[] = {
      {"", "marvek (headless)"},
      {" \t\n", "marvek (headless)"},
      {"box\n", "box (headless)"},
      {"  box  ", "box (headless)"},
      {std::string(120, 'a'), std::string(89, 'a') + " (headless)"},
      {std::string(89, 'b'), std::string(89, 'b') + " (headless)"},
  };
  for (const auto& c : cases) {
    std::string got = nameFor(c.host);
    EXPECT_EQ(got, c.want) << "host " << c.host.size() << " bytes: " << c.host;
    // The suffix takes 11 bytes, so 89 bytes of host name fill the limit exactly: the 120-byte
    // host loses 31 bytes, the 89-byte host none.
    EXPECT_LE(got.size(), 100u);
  }
  // A failing lookup gives the same name as a blank host, and the text in host_ must not show
  // through.
  hostFails_ = true;
  EXPECT_EQ(nameFor("ignored"), "marvek (headless)");
}

TEST_F(SysInfoTest, ClipThatCutsACharacterStillSerialisesAsValidJSON) {
  // 88 ASCII bytes and a two-byte "é": the 89-byte clip keeps only its first byte.
  std::string name = nameFor(std::string(88, 'a') + "\xC3\xA9" + "tail");
  ASSERT_EQ(name, std::string(88, 'a') + "\xC3" + " (headless)");
  ASSERT_EQ(name.size(), 100u);

  std::string text = base::Dump(base::Json{{"device_name", name}});
  auto back = base::ParseJson(text);
  ASSERT_TRUE(back.ok()) << text;
  // The lone lead byte became U+FFFD, which takes three bytes in UTF-8. The 100-byte limit
  // therefore holds for the name before serialisation only: here 88 + 3 + 11 = 102 bytes come
  // back.
  EXPECT_EQ((*back)["device_name"], std::string(88, 'a') + "\xEF\xBF\xBD (headless)");
}

TEST_F(SysInfoTest, ClipCountsBytes) {
  EXPECT_EQ(clip("abc", 5), "abc");
  EXPECT_EQ(clip("abc", 3), "abc");
  EXPECT_EQ(clip("abcdef", 3), "abc");
  EXPECT_EQ(clip("\xE2\x82\xAC", 2), "\xE2\x82");
  EXPECT_EQ(clip("", 0), "");
}

TEST_F(SysInfoTest, OsVersionFromPrettyName) {
  const std::string arch = kArch;
  struct Case {
    std::string file, want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
       "(bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm) " + arch},
      {"PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19 " + arch},
      {"PRETTY_NAME=Arch Linux\n", "Arch Linux " + arch},
      {"PRETTY_NAME=Arch Linux", "Arch Linux " + arch},                     // no final line feed
      {"PRETTY_NAME=\"Fedora 40\"\r\nID=fedora\r\n", "Fedora 40 " + arch},  // CR LF lines
      {"PRETTY_NAME=  \"Ubuntu 24.04\"  \n", "Ubuntu 24.04 " + arch},
      {"PRETTY_NAME=\"My \"Own\" OS\"\n", "My \"Own\" OS " + arch},  // inner quotes stay
      {"PRETTY_NAME=\"'\"'\nPRETTY_NAME=\"Later\"\n", "Later " + arch},
      {"PRETTY_NAME=\nPRETTY_NAME=Later\n", "Later " + arch},
      {std::string(65536, '#') + "\nPRETTY_NAME=After a 64 KiB line\n", "After a 64 KiB line " + arch},
      // Not counted: leading blank, other case, no PRETTY_NAME at all, empty file.
      {" PRETTY_NAME=\"Indented\"\n", kFallbackOS},
      {"pretty_name=\"lower\"\n", kFallbackOS},
      {"NAME=Debian\nID=debian\n", kFallbackOS},
      {"", kFallbackOS},
      {"PRETTY_NAME=\"\"\n", kFallbackOS},
      // A line longer than 64 KiB ends the reading, with or without its line feed.
      {std::string(65537, '#') + "\nPRETTY_NAME=Too late\n", kFallbackOS},
      {"PRETTY_NAME=" + std::string(70000, 'x'), kFallbackOS},
  };
  // Quotes of either kind are stripped at the ends only. A value made of nothing but quotes is
  // empty after that, so the search goes on to the next PRETTY_NAME line. The two '#' cases mark
  // the line limit: 65536 bytes are still skipped over, 65537 stop the reading.
  for (const auto& c : cases) {
    // Some cases are over 64 KiB long, so a failure prints only the start of the file.
    EXPECT_EQ(osFor(c.file), c.want) << c.file.substr(0, 80);
  }
}

TEST_F(SysInfoTest, OsVersionIsClippedTo100Bytes) {
  // The value, a space and the architecture word: the word is cut in part or lost.
  std::string v97(97, 'x');
  // 97 bytes and the space make 98, which leaves two bytes for the architecture: "amd64" shrinks
  // to "am".
  EXPECT_EQ(osFor("PRETTY_NAME=" + v97 + "\n"), v97 + " " + std::string(kArch).substr(0, 2));
  std::string v150(150, 'y');
  EXPECT_EQ(osFor("PRETTY_NAME=\"" + v150 + "\"\n"), std::string(100, 'y'));
}

TEST_F(SysInfoTest, OsVersionFallsBackWhenTheFileCannotBeRead) {
  EXPECT_EQ(osVersion(src_), kFallbackOS);  // no such file
  src_.osRelease = dir_.path();             // opens, but reading fails
  EXPECT_EQ(osVersion(src_), kFallbackOS);
}

// SHA-256 of "vorbat-unmanned:" followed by the machine IDs below.
constexpr char kID1[] = "0123456789abcdef0123456789abcdef";
// Written out instead of computed here, so a change to the prefix, the trimming or the hash fails
// the test; such a change would give every machine a new ID.
constexpr char kDigest1[] = "e79115e57e2a84a71d99599b54796db41cb76e657f071119a6a610bfa695541c";
constexpr char kID2[] = "fedcba9876543210fedcba9876543210";
constexpr char kDigest2[] = "3bc24d4a591886c290ab03a14972b48ff2a0ba889108a5d3c4d888ae7a11e4d0";

TEST_F(SysInfoTest, HardwareIDDigestsTheFirstMachineID) {
  struct Case {
    const char* name;
    // nullopt means the file is not created at all, while "" creates an empty one; both must lead
    // on to the next source.
    std::optional<std::string> etc, dbus;
    std::string want;
  } cases[] = {
      {"plain", kID1, std::nullopt, kDigest1},
      {"line feed ignored", std::string(kID1) + "\n", std::nullopt, kDigest1},
      {"blanks ignored", std::string("  ") + kID1 + " \n", std::nullopt, kDigest1},
      {"first wins", kID1, kID2, kDigest1},
      {"empty first", "", std::string(kID2) + "\n", kDigest2},
      {"blank first", " \n", kID2, kDigest2},
      {"missing first", std::nullopt, kID2, kDigest2},
      {"none", std::nullopt, std::nullopt, ""},
      {"both empty", "\n", "", ""},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps a file of an earlier case from standing in for one that
    // should be missing.
    testing::TempDir d;
    src_.machineID = d / "machine-id";
    src_.dbusMachineID = d / "dbus-machine-id";
    if (c.etc) testing::WriteFile(src_.machineID, *c.etc, 0444);
    if (c.dbus) testing::WriteFile(src_.dbusMachineID, *c.dbus, 0444);
    EXPECT_EQ(hardwareID(src_), c.want) << c.name;
  }
}

TEST_F(SysInfoTest, HardwareIDSkipsAnUnreadableFile) {
  src_.machineID = dir_.path();  // a directory: opens, but reading fails
  testing::WriteFile(src_.dbusMachineID, kID2, 0444);
  EXPECT_EQ(hardwareID(src_), kDigest2);
}

TEST(SysInfoSystemTest, RealSourcesGiveWellFormedValues) {
  std::string name = deviceName();
  EXPECT_TRUE(name.ends_with(" (headless)")) << name;
  EXPECT_LE(name.size(), 100u);
  std::string os = osVersion();
  EXPECT_FALSE(os.empty());
  EXPECT_LE(os.size(), 100u);
  std::string id = hardwareID();
  // An empty ID is accepted because a system, a minimal container for instance, may have neither
  // machine-id file.
  EXPECT_TRUE(id.empty() || (id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos)) << id;
}

}  // namespace
}  // namespace marvek::daemon
