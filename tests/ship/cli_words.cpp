/*
 * Runs the built marvek and marvekd and picks the command and flag names out of the usage text
 * they print. Each function starts a program, checks its exit code and filters the output line by
 * line with a regular expression, so the result depends on the layout of that text. Failed checks
 * are recorded in the calling test, which carries on with whatever was read.
 */
#include "tests/ship/cli_words.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "testing/process.h"
#include "tests/ship/run.h"

namespace marvek::shiptest {

namespace {

// The "-name" lines of a flag summary ("  -name[ value]").
std::vector<std::string> FlagNames(const std::string& summary) {
  std::vector<std::string> out;
  std::istringstream in(summary);
  // Two blanks and a single dash are required, so "  -json" gives "json" while a deeper-indented
  // description line gives nothing.
  const std::regex line("^  -([a-z][a-z-]*)( .*)?$");
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (std::regex_match(l, m, line)) out.push_back(m[1]);
  }
  return out;
}

}  // namespace

std::vector<std::string> Commands() {
  auto r = shiptest::Run({MARVEK_BINARY_DIR "/marvek", "help"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  const std::regex line("^  ([a-z]+)( .*)?$");
  std::smatch m;
  bool inCommands = false;
  for (std::string l; std::getline(in, l);) {
    if (l == "Commands:") inCommands = true;
    if (inCommands && std::regex_match(l, m, line)) out.push_back(m[1]);
  }
  // A changed layout would match nothing and let the callers' loops pass without checking a word;
  // the minimum turns that into a failure.
  EXPECT_GE(out.size(), 9u) << r.out;
  return out;
}

std::vector<std::string> OptionsOf(const std::string& command) {
  // Answered without running the program, so callers expect no options for this command.
  if (command == "version") return {};
  auto r = shiptest::Run({MARVEK_BINARY_DIR "/marvek", command, "-h"});
  EXPECT_EQ(r.code, 2) << command << ": " << r.err;
  return FlagNames(r.err);
}

std::vector<std::string> ServiceFlags() {
  auto r = shiptest::Run({MARVEK_BINARY_DIR "/marvekd", "-h"});
  EXPECT_EQ(r.code, 2) << r.err;
  auto names = FlagNames(r.err);
  EXPECT_GE(names.size(), 7u) << r.err;
  return names;
}

}  // namespace marvek::shiptest
