#include "internal/proto/line_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace marvek::proto {
namespace {

// A stream handed out in reads of at most `step` bytes.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = s_.copy(buf, n, off_);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// The outcome as text: the line, "<too large>" or "<eof>".
std::string readLineOutcome(const std::string& stream, size_t maxLine) {
  StringReader r(stream);
  base::Result<std::string> got = readLine(r, maxLine);
  if (got.ok()) return *got;
  if (got.error() == ErrTooLarge) return "<too large>";
  if (got.error() == ErrEOF) return "<eof>";
  return "<" + got.error().text() + ">";
}

// The same stream fed to an assembler in the given pieces, each cut to what the assembler has room
// for, as a server's reads are.
std::string assemblerOutcome(const std::string& stream, const std::vector<size_t>& cuts, size_t maxLine) {
  LineAssembler a(maxLine);
  size_t off = 0;
  for (size_t i = 0; off < stream.size(); i++) {
    size_t piece = std::min({i < cuts.size() ? cuts[i] : stream.size(), stream.size() - off, a.Room()});
    LineAssembler::State st = a.Feed(std::string_view(stream).substr(off, piece));
    off += piece;
    if (st == LineAssembler::State::kLine) return a.Line();
    if (st == LineAssembler::State::kTooLarge) return "<too large>";
  }
  return a.End() == LineAssembler::State::kLine ? a.Line() : "<eof>";
}

TEST(LineAssemblerTest, SameOutcomeAsReadLineHoweverTheBytesArrive) {
  constexpr size_t kMax = 8;
  const std::string streams[] = {
      "",           "a",        "\n",        "abc\n",      "a\nb\n",      "1234567\n",
      "12345678\n", "12345678", "123456789", "1234567\nx", "123456789\n", "12345678901234567\n",
  };
  for (const std::string& s : streams) {
    const std::string want = readLineOutcome(s, kMax);
    // Every even chunk size, and every split in two.
    for (size_t step = 1; step <= s.size() + 1; step++) {
      EXPECT_EQ(assemblerOutcome(s, std::vector<size_t>(s.size() + 1, step), kMax), want) << s << " by " << step;
    }
    for (size_t cut = 0; cut <= s.size(); cut++) {
      EXPECT_EQ(assemblerOutcome(s, {cut, s.size()}, kMax), want) << s << " cut at " << cut;
    }
  }
}

TEST(LineAssemblerTest, TheFullLimit) {
  for (size_t body : {kMaxLine - 1, kMaxLine}) {
    LineAssembler a;
    std::string line(body, 'x');
    line += '\n';
    EXPECT_EQ(a.Feed(line), body == kMaxLine - 1 ? LineAssembler::State::kLine : LineAssembler::State::kTooLarge);
  }
  LineAssembler a;
  EXPECT_EQ(a.Feed(std::string(kMaxLine, 'x')), LineAssembler::State::kMore);
  EXPECT_EQ(a.Room(), 1u);
  EXPECT_EQ(a.End(), LineAssembler::State::kLine);
  EXPECT_EQ(a.Line().size(), kMaxLine);
}

}  // namespace
}  // namespace marvek::proto
