#include "internal/proto/line.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>

namespace marvek::proto {
namespace {

// Replays a script of reads: each step hands out a chunk (split by the caller's buffer size
// when larger) or fails; past the script the stream ends.
class ScriptReader : public ByteReader {
 public:
  using Step = std::variant<std::string, base::Error>;
  explicit ScriptReader(std::deque<Step> steps) : steps_(std::move(steps)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    maxAsked = std::max(maxAsked, n);
    if (steps_.empty()) return size_t{0};
    if (auto* e = std::get_if<base::Error>(&steps_.front())) {
      base::Error err = *e;
      steps_.pop_front();
      return err;
    }
    std::string& s = std::get<std::string>(steps_.front());
    size_t k = std::min(n, s.size());
    s.copy(buf, k);
    total += k;
    s.erase(0, k);
    if (s.empty()) steps_.pop_front();
    return k;
  }

  size_t maxAsked = 0;
  size_t total = 0;

 private:
  std::deque<Step> steps_;
};

const base::Error kBroken = base::Error::New("read: connection reset by peer");

TEST(ReadLineTest, Rules) {
  struct Case {
    const char* name;
    std::deque<ScriptReader::Step> steps;
    std::string want;  // the line, when wantErr is empty
    base::Error wantErr;
  };
  const Case cases[] = {
      {"line", {std::string("{\"cmd\":\"ping\"}\n")}, "{\"cmd\":\"ping\"}\n", {}},
      {"split over reads", {std::string("{\"cmd\""), std::string(":1}\nrest")}, "{\"cmd\":1}\n", {}},
      {"only the first line", {std::string("a\nb\n")}, "a\n", {}},
      {"end without line feed", {std::string("abc")}, "abc", {}},
      {"end before any byte", {}, "", ErrEOF},
      {"failure before any byte", {kBroken}, "", kBroken},
      {"failure after some bytes", {std::string("ab"), kBroken}, "", kBroken},
  };
  for (const auto& c : cases) {
    ScriptReader r(c.steps);
    base::Result<std::string> got = readLine(r);
    if (c.wantErr) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.wantErr) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
    EXPECT_LE(r.maxAsked, 4096u) << c.name;
  }
}

TEST(ReadLineTest, LimitCountsTheLineFeed) {
  struct Case {
    size_t bodyLen;  // bytes before the line feed
    bool lineFeed;
    bool ok;
  };
  const Case cases[] = {
      {kMaxLine - 1, true, true},                                  // exactly the limit with its line feed
      {kMaxLine, true, false},                                     // one byte more
      {kMaxLine, false, true},                                     // the limit, ended by the end of the stream
      {kMaxLine + 1, false, false}, {3 * kMaxLine, false, false},  // never reads past the limit
  };
  for (const auto& c : cases) {
    std::string data(c.bodyLen, 'x');
    if (c.lineFeed) data += '\n';
    ScriptReader r({data});
    base::Result<std::string> got = readLine(r);
    ASSERT_EQ(got.ok(), c.ok) << c.bodyLen;
    if (c.ok) {
      EXPECT_EQ(got->size(), data.size());
    } else {
      EXPECT_EQ(got.error(), ErrTooLarge);
      EXPECT_EQ(got.error().text(), "request too large");
    }
    EXPECT_LE(r.total, kMaxLine + 1);
  }
}

}  // namespace
}  // namespace marvek::proto
