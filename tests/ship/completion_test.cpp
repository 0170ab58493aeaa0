// The shell completions of marvek: bash's function answers what it should for each position
// of a command line; the zsh and fish files parse, and fish offers the same words; connect's
// country codes and server names come from the demo's service.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/netns.h"
#include "testing/process.h"
#include "tests/ship/cli_words.h"
#include "tests/ship/run.h"

namespace marvek {
namespace {

const std::string kDir = MARVEK_SOURCE_DIR "/packaging/completions/";

bool Have(const std::string& program) { return access(program.c_str(), X_OK) == 0; }

struct Case {
  std::vector<std::string> words;  // the command line; the last word is the one being completed
  std::string want;                // the offers, one per line
};

// "DIR" stands for a fresh folder holding the file "my sock" (a name with a blank).
const Case kCases[] = {
    {{"marvek", ""},
     "--"
     "socket\nlogin\nlogout\nservers\nconnect\ndisconnect\nstatus\nactivate\nautoconnect\nkillswitch\nmetrics\ndoctor\n"
     "wait\nversion\nhelp\n"},
    {{"marvek", "lo"}, "login\nlogout\n"},
    {{"marvek", "connect", "--"}, "--country\n--server\n"},
    // No service behind the default socket here: nothing to offer, and nothing said.
    {{"marvek", "--socket", "/nonexistent/marvekd.sock", "connect", "--country", ""}, ""},
    {{"marvek", "--socket", "/nonexistent/marvekd.sock", "connect", "--server", "Fr"}, ""},
    {{"marvek", "connect", "--country", "de", "--s"}, "--server\n"},
    {{"marvek", "logout", "-"}, "--remove-device\n"},
    {{"marvek", "login", "--"}, "--no-qr\n--qr\n"},
    {{"marvek", "servers", "--"}, "--json\n"},
    {{"marvek", "status", "--j"}, "--json\n"},
    {{"marvek", "disconnect", "--"}, ""},
    {{"marvek", "autoconnect", ""}, "on\noff\n"},
    {{"marvek", "autoconnect", "o"}, "on\noff\n"},
    {{"marvek", "autoconnect", "on", ""}, ""},
    {{"marvek", "killswitch", ""}, "off\non\nalways\n"},
    {{"marvek", "killswitch", "o"}, "off\non\n"},
    {{"marvek", "killswitch", "al"}, "always\n"},
    {{"marvek", "killswitch", "always", ""}, ""},
    {{"marvek", "--socket", "/tmp/x.sock", "killswitch", "of"}, "off\n"},
    {{"marvek", "doctor", "--"}, "--json\n"},
    {{"marvek", "do"}, "doctor\n"},
    {{"marvek", "--socket", "/tmp/x.sock", "st"}, "status\n"},
    {{"marvek", "-socket", "/tmp/x.sock", "autoconnect", "of"}, "off\n"},
    {{"marvek", "--socket", "DIR/my s"}, "DIR/my sock\n"},
    {{"marvek", "status", "--w"}, "--watch\n"},
    {{"marvek", "wait", ""}, "--timeout\nconnected\ndisconnected\nsigned-in\nsigned-out\n"},
    {{"marvek", "wait", "si"}, "signed-in\nsigned-out\n"},
    {{"marvek", "wait", "--timeout", ""}, ""},
    {{"marvek", "wait", "--timeout", "30s", "d"}, "disconnected\n"},
    {{"marvek", "wait", "connected", ""}, ""},
};

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

// What bash's completion offers for the words (the last one being completed).
testing::Outcome Bash(const std::vector<std::string>& words) {
  std::string list;
  for (const std::string& w : words) list += " " + Quote(w);
  testing::ProcessOptions o;
  o.argv = {"/bin/bash", "--norc", "--noprofile", "-c",
            "source " + Quote(kDir + "marvek.bash") + " && COMP_WORDS=(" + list +
                ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _marvek && "
                "{ [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\"; }"};
  return testing::RunProgram(o, std::chrono::seconds(10));
}

// What fish's completion offers for the command line, without the descriptions.
testing::Outcome Fish(const std::string& line) {
  testing::ProcessOptions o;
  o.argv = {
      "/usr/bin/fish", "--no-config", "-c",
      "source " + Quote(kDir + "marvek.fish") + "; complete -C " + Quote(line) + " | string replace -r '\\t.*' ''"};
  o.env = {{"HOME", "/nonexistent"}};
  return testing::RunProgram(o, std::chrono::seconds(10));
}

// `offers` (the offers, one per line, for the words of a command line, the last one being
// completed) names every command of the program after "marvek", and exactly a command's options
// after "marvek <command> --".
void ExpectEveryCommandAndItsOptions(const std::function<std::string(const std::vector<std::string>&)>& offers) {
  const std::set<std::string> offered = Lines(offers({"marvek", ""}));
  for (const std::string& command : shiptest::Commands()) {
    EXPECT_EQ(offered.count(command), 1u) << command;
    std::set<std::string> want;
    for (const std::string& o : shiptest::OptionsOf(command)) want.insert("--" + o);
    EXPECT_EQ(Lines(offers({"marvek", command, "--"})), want) << command;
  }
}

TEST(BashCompletion, OffersWhatEachPositionTakes) {
  if (!Have("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  testing::TempDir dir;
  testing::WriteFile(dir / "my sock", "");
  auto fill = [&](std::string w) { return w.rfind("DIR/", 0) == 0 ? dir.path() + w.substr(3) : w; };
  for (const Case& c : kCases) {
    std::vector<std::string> words;
    for (const std::string& w : c.words) words.push_back(fill(w));
    auto r = Bash(words);
    EXPECT_EQ(r.code, 0) << words.back() << ": " << r.err;
    EXPECT_EQ(r.out, fill(c.want)) << ::testing::PrintToString(words);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(words);
  }
}

// Checked against the program's own usage and option summaries, so a new command or
// option shows up here.
TEST(BashCompletion, KnowsEveryCommandAndOptionOfTheProgram) {
  if (!Have("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  ExpectEveryCommandAndItsOptions([](const std::vector<std::string>& words) { return Bash(words).out; });
}

TEST(BashCompletion, IsRegisteredForMarvek) {
  if (!Have("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  testing::ProcessOptions o;
  o.argv = {"/bin/bash", "--norc", "-c", "source " + Quote(kDir + "marvek.bash") + " && complete -p marvek"};
  auto r = testing::RunProgram(o, std::chrono::seconds(10));
  EXPECT_EQ(r.out, "complete -F _marvek marvek\n") << r.err;
}

TEST(ZshCompletion, Parses) {
  if (!Have("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed (scripts/install-deps installs it)";
  auto r = shiptest::Run({"/usr/bin/zsh", "-n", kDir + "_marvek"}, {}, std::chrono::seconds(10));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::ReadFile(kDir + "_marvek").rfind("#compdef marvek\n", 0), 0u) << "zsh finds it by this line";
}

TEST(FishCompletion, ParsesAndOffersTheSameWords) {
  const std::string fish = "/usr/bin/fish";
  if (!Have(fish)) GTEST_SKIP() << "fish is not installed (scripts/install-deps installs it)";
  auto r = shiptest::Run({fish, "-n", kDir + "marvek.fish"}, {}, std::chrono::seconds(10));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const struct {
    std::string line, want;
  } cases[] = {
      {"marvek lo", "login\nlogout\n"},
      {"marvek autoconnect ", "off\non\n"},
      {"marvek autoconnect on ", ""},
      {"marvek killswitch ", "always\noff\non\n"},
      {"marvek killswitch al", "always\n"},
      {"marvek killswitch off ", ""},
      {"marvek --", "--socket\n"},
      {"marvek --socket /nonexistent/marvekd.sock connect --country ", ""},
      {"marvek wait si", "signed-in\nsigned-out\n"},
      {"marvek wait --timeout 1m c", "connected\n"},
      {"marvek wait connected ", ""},
  };
  for (const auto& c : cases) {
    auto out = Fish(c.line);
    EXPECT_EQ(out.out, c.want) << c.line << ": " << out.err;
  }
  ExpectEveryCommandAndItsOptions([](const std::vector<std::string>& words) {
    std::string line = words[0];
    for (size_t i = 1; i < words.size(); i++) line += " " + words[i];
    return Fish(line).out;
  });
}

TEST(ZshCompletion, NamesEveryCommandAndOptionOfTheProgram) {
  const std::string text = testing::ReadFile(kDir + "_marvek");
  for (const std::string& command : shiptest::Commands()) {
    EXPECT_NE(text.find("'" + command + ":"), std::string::npos) << command;
    for (const std::string& o : shiptest::OptionsOf(command)) {
      EXPECT_NE(text.find("'--" + o + "["), std::string::npos) << command << " --" << o;
    }
  }
}

// The values after connect's --country and --server come from the demo's service through the
// --socket of the command line: none while the device is signed out, then the countries and
// the servers' names and ids.
class ServerValues : public ::testing::Test {
 protected:
  void SetUp() override {
    MARVEK_REQUIRE_PRIVATE_NETWORK();
    if (access("/usr/bin/unshare", X_OK) != 0 || access("/usr/bin/nsenter", X_OK) != 0) {
      GTEST_SKIP() << "unshare and nsenter (util-linux) are needed for the demo";
    }
    testing::ProcessOptions o;
    o.argv = {MARVEK_SOURCE_DIR "/scripts/demo"};
    o.env = {{"BUILD_DIR", MARVEK_BINARY_DIR}, {"DEMO_DIR", tmp_ / "demo"}, {"DEMO_SKIP_BUILD", "1"}};
    o.unsetEnv = {"MARVEK_STATE", "MARVEK_SOCKET", "MARVEK_SINGBOX", "MARVEK_API_BASE"};
    demo_ = std::make_unique<testing::Process>(o);
    ASSERT_TRUE(demo_->WaitForStdout("stops the demo.\n", std::chrono::seconds(30))) << demo_->Stderr();
  }
  void TearDown() override {
    if (!demo_) return;
    demo_->Signal(SIGTERM);
    EXPECT_EQ(demo_->ExitCode(std::chrono::seconds(10)), 0) << demo_->Stderr();
  }
  std::string socket() const { return tmp_ / "demo/marvekd.sock"; }
  // The words of "marvek --socket SOCKET connect", the program named by its path.
  std::vector<std::string> Connect(std::vector<std::string> rest) const {
    std::vector<std::string> words = {MARVEK_BINARY_DIR "/marvek", "--socket", socket(), "connect"};
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
  }
  std::string Line(const std::vector<std::string>& words) const {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
  }

  testing::TempDir tmp_;
  std::unique_ptr<testing::Process> demo_;
};

TEST_F(ServerValues, OfferedFromTheServiceOnceSignedIn) {
  auto signedOut = Bash(Connect({"--country", ""}));
  EXPECT_EQ(signedOut.out, "");
  EXPECT_EQ(signedOut.err, "");

  testing::ProcessOptions login;
  login.argv = {MARVEK_BINARY_DIR "/marvek", "--socket", socket(), "login", "--no-qr"};
  auto in = testing::RunProgram(login, std::chrono::seconds(60));
  ASSERT_EQ(in.code, 0) << in.out << in.err;

  const struct {
    std::vector<std::string> rest;
    std::string want;
  } cases[] = {
      {{"--country", ""}, "DE\nFI\nNL\nTR\nUS\n"},     {{"--country", "d"}, "DE\n"},  // any letter case
      {{"--server", "Fr"}, "Frankfurt\\ 1\n"},         {{"--server", "New\\ Y"}, "New\\ York\\ 1\n"},
      {{"--server", "srv-d"}, "srv-de-1\nsrv-de-2\n"}, {{"--server", "x"}, ""},
  };
  for (const auto& c : cases) {
    auto r = Bash(Connect(c.rest));
    EXPECT_EQ(r.out, c.want) << ::testing::PrintToString(c.rest);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.rest);
  }

  if (Have("/usr/bin/fish")) {
    EXPECT_EQ(Fish(Line(Connect({"--country", ""}))).out, "DE\nFI\nNL\nTR\nUS\n");
    EXPECT_EQ(Fish(Line(Connect({"--server", "Ne"}))).out, "New York 1\n");
  }
  if (Have("/usr/bin/zsh")) {
    // The helper behind zsh's offers (the completion system itself needs a terminal).
    auto r = shiptest::Run({"/usr/bin/zsh", "-f", "-c",
                            "source " + Quote(kDir + "_marvek") + " 2>/dev/null; _marvek_prog=" +
                                Quote(MARVEK_BINARY_DIR "/marvek") + " _marvek_socket=" + Quote(socket()) +
                                "; _marvek_servers country | sort -u; _marvek_servers name | grep York"},
                           {}, std::chrono::seconds(10));
    EXPECT_EQ(r.out, "DE\nFI\nNL\nTR\nUS\nNew York 1\n") << r.err;
  }
}

}  // namespace
}  // namespace marvek
