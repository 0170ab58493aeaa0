// The Debian package, made by CPack from this build folder's programs: its files, its
// dependencies and maintainer scripts, programs that run from it, a unit that systemd
// accepts with a small exposure, and lintian's verdict when lintian is installed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "testing/process.h"
#include "tests/ship/run.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

// Builds the Debian package once with cpack, unpacks it under a temporary root and checks both the
// archive and the unpacked tree with external tools. The suite setup fills shared statics: the
// archive path, the root, and a reason to skip when a required tool is not executable. SetUp then
// turns that state into a skip or a failure before each test body runs. Tests that need a further
// tool check for it themselves and skip alone. The systemd test adds files to the shared root,
// while the file listing is read from the archive and so is not affected.
bool Have(const std::string& program) { return access(program.c_str(), X_OK) == 0; }

// Built once for all the tests of this file.
class PackageTest : public ::testing::Test {
 protected:
  // A missing tool is only recorded here, and SetUp reports it for each test. root_ is assigned
  // after cpack has succeeded and the archive exists, so a failure before that point leaves it
  // empty, which SetUp checks.
  static void SetUpTestSuite() {
    for (const char* tool : {"/usr/bin/cpack", "/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps"}) {
      if (!Have(tool)) {
        skip_ = std::string(tool) + " is not installed";
        return;
      }
    }
    dir_ = new testing::TempDir();
    auto r = shiptest::Run({"/usr/bin/cpack", "--config", MARVEK_BINARY_DIR "/CPackConfig.cmake", "-B", dir_->path()},
                           {}, 120s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The file name carries the version and architecture, so a version bump has to change this
    // line together with the control fields and the --version outputs expected below.
    deb_ = dir_->path() + "/marvek_1.9.2_amd64.deb";
    ASSERT_TRUE(std::filesystem::exists(deb_)) << r.out;
    root_ = dir_->path() + "/root";
    auto x = shiptest::Run({"/usr/bin/dpkg-deb", "-x", deb_, root_});
    ASSERT_EQ(x.code, 0) << x.err;
  }
  static void TearDownTestSuite() {
    // When the setup returned early for a missing tool, dir_ is still null and the delete does
    // nothing.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_FALSE(root_.empty()) << "the package was not built";
  }

  static inline std::string skip_, deb_, root_;
  static inline testing::TempDir* dir_ = nullptr;
};

TEST_F(PackageTest, HoldsEveryFileInItsPlace) {
  auto r = shiptest::Run({"/usr/bin/dpkg-deb", "-c", deb_});
  ASSERT_EQ(r.code, 0) << r.err;
  std::map<std::string, std::string> modes;  // path -> mode and owner
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string mode, owner, size, date, time, path;
    f >> mode >> owner >> size >> date >> time >> path;
    // Archive paths start with a dot, so "./usr/bin/marvek" is stored as "/usr/bin/marvek", the
    // form used in the table below.
    modes[path.substr(1)] = mode + " " + owner;
  }
  const struct {
    const char* path;
    const char* mode;
  } want[] = {
      {"/usr/sbin/marvekd", "-rwxr-xr-x root/root"},
      {"/usr/bin/marvek", "-rwxr-xr-x root/root"},
      {"/usr/lib/systemd/system/marvekd.service", "-rw-r--r-- root/root"},
      {"/usr/lib/systemd/system/marvekd-killswitch.service", "-rw-r--r-- root/root"},
      {"/usr/lib/sysusers.d/marvek.conf", "-rw-r--r-- root/root"},
      {"/usr/share/bash-completion/completions/marvek", "-rw-r--r-- root/root"},
      {"/usr/share/zsh/vendor-completions/_marvek", "-rw-r--r-- root/root"},
      {"/usr/share/fish/vendor_completions.d/marvek.fish", "-rw-r--r-- root/root"},
      {"/usr/share/man/man1/marvek.1.gz", "-rw-r--r-- root/root"},
      {"/usr/share/man/man8/marvekd.8.gz", "-rw-r--r-- root/root"},
      {"/usr/share/doc/marvek/copyright", "-rw-r--r-- root/root"},
      {"/usr/share/doc/marvek/changelog.gz", "-rw-r--r-- root/root"},
  };
  size_t files = 0;
  // Adds one for each regular file, whose mode starts with '-'; directories start with 'd' and are
  // not counted. Matching the total against the table makes an unlisted extra file fail the test
  // too.
  for (const auto& [path, mode] : modes) files += mode[0] == '-';
  EXPECT_EQ(files, std::size(want)) << r.out;
  // For a path missing from the package, operator[] inserts an empty string, so the comparison
  // fails and names the path. The insertion is harmless because the count is already done.
  for (const auto& w : want) EXPECT_EQ(modes[w.path], w.mode) << w.path;
  EXPECT_NE(testing::ReadFile(root_ + "/usr/lib/sysusers.d/marvek.conf").find("\ng marvek -\n"), std::string::npos)
      << "the group line";
}

TEST_F(PackageTest, DependsOnWhatItLinksAndOnLibqrencode) {
  auto r = shiptest::Run({"/usr/bin/dpkg-deb", "-f", deb_, "Package", "Version", "Architecture", "Depends"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Package: marvek\nVersion: 1.9.2\nArchitecture: amd64\n"), std::string::npos) << r.out;
  // libqrencode is loaded at run time, so only the explicit entry brings it in; the others
  // come from the programs' links.
  for (const char* dep : {"libqrencode4", "libc6", "libcurl4", "libssl3", "libsystemd0"}) {
    // The characters around the name force a whole-name match: " libcurl4 (" or " libcurl4,"
    // matches, but a longer name such as "libcurl4-openssl-dev" does not. The newline covers the
    // last entry of the line.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("[ ,]") + dep + "( \\(|,|\n)"))) << dep << "\n"
                                                                                                 << r.out;
  }
}

TEST_F(PackageTest, MaintainerScriptsCreateTheGroupAndReloadSystemd) {
  const std::string control = dir_->path() + "/control";
  ASSERT_EQ(shiptest::Run({"/usr/bin/dpkg-deb", "-e", deb_, control}).code, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string path = control + "/" + script;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << script;
    // The mask drops the file type bits, so a regular file's 0100755 compares as 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
    // With -n the shell only parses the script, so its syntax is checked without changing the
    // machine running the test.
    auto syntax = shiptest::Run({"/bin/sh", "-n", path});
    EXPECT_EQ(syntax.code, 0) << script << ": " << syntax.err;
  }
  const std::string postinst = testing::ReadFile(control + "/postinst");
  EXPECT_NE(postinst.find("systemd-sysusers marvek.conf"), std::string::npos);
  // This directory exists only when systemd is the running init, so the script can test for it
  // before calling systemctl.
  EXPECT_NE(postinst.find("[ -d /run/systemd/system ]"), std::string::npos);
  EXPECT_NE(postinst.find("systemctl --system daemon-reload"), std::string::npos);
}

TEST_F(PackageTest, ProgramsRunFromIt) {
  auto d = shiptest::Run({root_ + "/usr/sbin/marvekd", "--version"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out, "marvekd 1.9.2\n");
  auto c = shiptest::Run({root_ + "/usr/bin/marvek", "--version"});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "marvek 1.9.2\n");
  // The manuals are real gzip files of the sources.
  for (const char* page : {"man1/marvek.1", "man8/marvekd.8"}) {
    auto z = shiptest::Run({"/bin/gzip", "-dc", root_ + "/usr/share/man/" + page + ".gz"});
    EXPECT_EQ(z.code, 0) << page;
    // The sources lie in one flat folder, so "man1/marvek.1" is compared with
    // packaging/man/marvek.1.
    EXPECT_EQ(z.out, testing::ReadFile(std::string(MARVEK_SOURCE_DIR "/packaging/man/") +
                                       std::filesystem::path(page).filename().string()))
        << page;
  }
}

TEST_F(PackageTest, SystemdAcceptsTheUnitAndRatesItsExposureAtMostFive) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!Have(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify looks for the programs, the manuals and the targets the unit names inside the root:
  // the package's files plus the system's targets.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/systemd/system")) {
    if (e.path().extension() == ".target") {
      // Symlinked targets are copied as links, and skip_existing keeps a file already in the root,
      // so a rerun or a packaged unit of the same name does not raise an error.
      std::filesystem::copy(
          e.path(), root_ + "/usr/lib/systemd/system/" + e.path().filename().string(),
          std::filesystem::copy_options::copy_symlinks | std::filesystem::copy_options::skip_existing);
    }
  }
  for (const char* unitFile :
       {"/usr/lib/systemd/system/marvekd.service", "/usr/lib/systemd/system/marvekd-killswitch.service"}) {
    auto v = shiptest::Run({analyze, "verify", "--root=" + root_, unitFile}, {{"MANPATH", root_ + "/usr/share/man"}});
    EXPECT_EQ(v.code, 0) << unitFile << "\n" << v.out << v.err;
    // Warnings can be printed with a zero exit code, so empty output is required as well.
    EXPECT_EQ(v.out + v.err, "") << unitFile;
  }

  const std::string unitPath = root_ + "/usr/lib/systemd/system/marvekd.service";
  // Offline mode rates the unit file itself, so the service need not be loaded or running.
  auto s = shiptest::Run({analyze, "security", "--offline=true", "--no-pager", unitPath});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s.out, m, std::regex("Overall exposure level for marvekd.service: ([0-9.]+)")))
      << s.out << s.err;
  EXPECT_LE(std::stod(m[1]), 5.0) << s.out;

  // Every setting counted as unmet is either set (as far as it can be) or explained.
  std::istringstream unit(testing::ReadFile(unitPath));
  std::string settings, comments;
  // Splits the unit in two: lines with '#' in the first column go to comments, and the rest go to
  // settings.
  for (std::string line; std::getline(unit, line);) (line.rfind("#", 0) == 0 ? comments : settings) += line + "\n";
  std::istringstream rows(s.out);
  int unmet = 0;
  for (std::string row; std::getline(rows, row);) {
    std::smatch r;
    // Takes the name up to the first '=', so a row for "CapabilityBoundingSet=~CAP_SYS_ADMIN"
    // yields "CapabilityBoundingSet", and several rows may share one key.
    if (!std::regex_search(row, r, std::regex("^\u2717 ([A-Za-z]+)="))) continue;
    unmet++;
    const std::string key = r[1];
    // The newline before the key stops it matching the end of a longer name, as "User=" would
    // inside "DynamicUser=". In comments a mention anywhere in the line is enough.
    EXPECT_TRUE(settings.find("\n" + key + "=") != std::string::npos || comments.find(key + "=") != std::string::npos)
        << key << " is neither set nor explained";
  }
  // If the report's row format changed, the loop would match nothing and pass without checking a
  // setting; this makes that case fail.
  EXPECT_GT(unmet, 0) << s.out;
}

TEST_F(PackageTest, LintianFindsNoError) {
  if (!Have("/usr/bin/lintian")) GTEST_SKIP() << "lintian is not installed (scripts/install-deps installs it)";
  // Only error tags make lintian exit with a failure here, so warnings do not fail the test.
  auto r = shiptest::Run({"/usr/bin/lintian", "--fail-on", "error", deb_}, {}, 120s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace marvek
