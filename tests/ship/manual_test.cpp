// The manuals marvek(1) and marvekd(8): groff finds nothing to warn about, they have the
// sections a manual has, name each other, and document every command, option, flag and
// environment variable that the programs themselves list.
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/process.h"
#include "tests/ship/cli_words.h"
#include "tests/ship/run.h"

namespace marvek {
namespace {

const std::string kMan = MARVEK_SOURCE_DIR "/packaging/man/";

// How a word appears in roff source: every "-" escaped.
std::string Roff(const std::string& word) {
  // For example, "signed-in" becomes "signed\-in"; a word without a dash comes back unchanged.
  std::string out;
  for (char c : word) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(Manuals, GroffFindsNothingToWarnAbout) {
  if (access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "groff is not installed";
  for (const char* page : {"marvek.1", "marvekd.8"}) {
    // The -ww option turns on all of groff's warnings and -z suppresses the formatted page.
    // Warnings need not change the exit code, so stderr has to be empty as well.
    auto r = shiptest::Run({"/usr/bin/groff", "-man", "-ww", "-z", kMan + page});
    EXPECT_EQ(r.code, 0) << page;
    EXPECT_EQ(r.err, "") << page;
  }
}

TEST(Manuals, HaveTheSectionsAndNameEachOther) {
  const struct {
    const char* page;
    // The reference as it stands in the roff source, with the name in bold and the section number
    // in roman type.
    const char* other;
  } pages[] = {{"marvek.1", ".BR marvekd (8)"}, {"marvekd.8", ".BR marvek (1)"}};
  for (const auto& p : pages) {
    const std::string text = testing::ReadFile(kMan + p.page);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES", "EXIT STATUS", "SEE ALSO"}) {
      // The newlines around the heading demand a line of its own, so a longer heading that merely
      // starts with the same word does not count.
      EXPECT_NE(text.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << p.page << ": " << section;
    }
    // Cut from the heading on, so a mention of the other manual earlier in the page does not
    // count. The heading has to exist: substr throws when find returns npos, which fails the test.
    const std::string seeAlso = text.substr(text.find("\n.SH SEE ALSO\n"));
    EXPECT_NE(seeAlso.find(p.other), std::string::npos) << p.page;
  }
}

TEST(Manuals, MarvekDocumentsEveryCommandAndOption) {
  const std::string text = testing::ReadFile(kMan + "marvek.1");
  // The search begins at this heading, so a command named only in the synopsis before it is not
  // taken as documented.
  const std::string commands = text.substr(text.find("\n.SH COMMANDS\n"));
  for (const std::string& command : shiptest::Commands()) {
    // A command's entry may be set with .B or with .BR, the latter when text in another font
    // follows on the line.
    EXPECT_TRUE(commands.find("\n.B " + Roff(command)) != std::string::npos ||
                commands.find("\n.BR " + Roff(command)) != std::string::npos)
        << command;
    for (const std::string& option : shiptest::OptionsOf(command)) {
      // The dashes are added here in escaped form because OptionsOf returns bare names: "no-qr" is
      // looked for as "\-\-no\-qr".
      EXPECT_NE(commands.find("\\-\\-" + Roff(option)), std::string::npos) << command << " --" << option;
    }
  }
  for (const char* status : {"0", "1", "2", "130"}) {
    // Each exit status must be the whole tag of a .TP paragraph, so a "1" elsewhere in the text is
    // no match.
    EXPECT_NE(text.find(std::string("\n.TP\n.B ") + status + "\n"), std::string::npos) << "exit status " << status;
  }
  EXPECT_NE(text.find("\n.B MARVEK_SOCKET\n"), std::string::npos);
  EXPECT_NE(text.find("/run/marvek/marvekd.sock"), std::string::npos);
}

TEST(Manuals, MarvekdDocumentsEveryFlagAndVariable) {
  const std::string text = testing::ReadFile(kMan + "marvekd.8");
  const std::string options = text.substr(text.find("\n.SH OPTIONS\n"));
  // The flags come from marvekd's own summary, so a flag added to the program fails here until the
  // manual describes it.
  for (const std::string& flag : shiptest::ServiceFlags()) {
    EXPECT_NE(options.find("\\-\\-" + Roff(flag)), std::string::npos) << "--" << flag;
  }
  const std::string env = text.substr(text.find("\n.SH ENVIRONMENT\n"));
  for (const char* var :
       {"MARVEK_SOCKET", "MARVEK_STATE", "MARVEK_API_BASE", "MARVEK_SINGBOX", "MARVEK_METRICS_FILE"}) {
    // Looked for after the ENVIRONMENT heading and alone on a .B line; a mention in running text
    // is not enough.
    EXPECT_NE(env.find(std::string("\n.B ") + var + "\n"), std::string::npos) << var;
  }
  for (const char* status : {"0", "1", "2"}) {
    EXPECT_NE(text.find(std::string("\n.TP\n.B ") + status + "\n"), std::string::npos) << "exit status " << status;
  }
  for (const char* file : {"/run/marvek/marvekd.sock", "/var/lib/marvek/state.json"}) {
    EXPECT_NE(text.find(std::string(".I ") + Roff(file)), std::string::npos) << file;
  }
  // Where the tunnel core is looked for, in order.
  const size_t flag = text.find(".BR \\-\\-singbox ,"), var = text.find(".BR MARVEK_SINGBOX ,"),
               fixed = text.find(".IR /opt/marvek\\-vpn/bin/sing_box/sing\\-box ,"), path = text.find(".BR PATH .");
  // A phrase that is not found has the position npos, the largest size_t. Missing any of the first
  // three breaks the "<" that follows it, but a missing last one would pass as the greatest, hence
  // the extra comparison.
  EXPECT_TRUE(flag < var && var < fixed && fixed < path && path != std::string::npos);
}

}  // namespace
}  // namespace marvek
