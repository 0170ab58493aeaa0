/*
 * Checks the exact bytes of formatted records, then the level filter, the sink shared between
 * copies, concurrent use and output to a descriptor. The layout, list and quoting tests call
 * FormatRecord through the Record helper and need no Logger; the others log through one and
 * inspect what its sink received.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace marvek::base {
namespace {

std::string Record(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  return FormatRecord(level, msg, attrs.begin(), attrs.size());
}

TEST(Log, RecordLayout) {
  EXPECT_EQ(Record(Level::Info, "marvekd ready", {{"version", "1.9.2"}, {"socket", "/run/marvek/marvekd.sock"}}),
            "level=INFO msg=\"marvekd ready\" version=1.9.2 socket=/run/marvek/marvekd.sock\n");
  EXPECT_EQ(Record(Level::Info, "disconnected"), "level=INFO msg=disconnected\n");
  EXPECT_EQ(Record(Level::Warn, "tunnel start failed", {{"err", Error::New("exit status 1")}, {"attempt", 3}}),
            "level=WARN msg=\"tunnel start failed\" err=\"exit status 1\" attempt=3\n");
  EXPECT_EQ(Record(Level::Error, "x", {{"err", Error()}}), "level=ERROR msg=x err=<nil>\n");
  // The largest uint64_t does not fit in int64_t, so this fails if unsigned values are ever stored
  // as signed ones: the output would then be -1.
  EXPECT_EQ(Record(Level::Debug, "x", {{"ok", true}, {"n", -5}, {"u", std::numeric_limits<uint64_t>::max()}}),
            "level=DEBUG msg=x ok=true n=-5 u=18446744073709551615\n");
}

TEST(Log, ListValues) {
  // Two names are joined with a blank, so the whole list is quoted; the one-name and empty lists
  // below contain no blank and stay bare.
  EXPECT_EQ(Record(Level::Info, "connected", {{"transports", {"vless-reality", "hysteria2"}}}),
            "level=INFO msg=connected transports=\"[vless-reality hysteria2]\"\n");
  EXPECT_EQ(Record(Level::Info, "connected", {{"transports", std::vector<std::string>{"tuic"}}}),
            "level=INFO msg=connected transports=[tuic]\n");
  EXPECT_EQ(Record(Level::Info, "connected", {{"transports", std::vector<std::string>{}}}),
            "level=INFO msg=connected transports=[]\n");
}

TEST(Log, QuotingRule) {
  const struct {
    std::string_view value, written;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {R"(a"b)", R"("a\"b")"},
      {"a=b", R"("a=b")"},
      {"a\tb", R"("a\tb")"},
      {"line\n", R"("line\n")"},
      {"\x7f", R"("\x7f")"},
      {R"(a\b)", R"(a\b)"},  // a backslash alone does not force quotes
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"a\u2028b", R"("a\u2028b")"},
      {"host\xe2\x82", R"("host\xe2\x82")"},
  };
  // Each text is used both as message and as value, so the two places must follow the same rule.
  for (const auto& c : cases) {
    EXPECT_EQ(Record(Level::Info, c.value, {{"why", c.value}}),
              "level=INFO msg=" + std::string(c.written) + " why=" + std::string(c.written) + "\n")
        << c.written;
  }
}

TEST(Log, LevelFilterAndSharedSink) {
  std::string out;
  Logger warn([&](std::string_view s) { out += s; }, Level::Warn);
  // The copy shares its state with warn, so both filter at Warn (4) and append to out: Debug (-4)
  // and Info (0) are dropped, and the other two records arrive in call order.
  Logger copy = warn;
  warn.Debug("d");
  copy.Info("i");
  copy.Warn("w");
  warn.Error("e", {{"err", Error::New("boom")}});
  EXPECT_EQ(out, "level=WARN msg=w\nlevel=ERROR msg=e err=boom\n");
  EXPECT_FALSE(warn.Enabled(Level::Info));

  out.clear();
  Logger debug([&](std::string_view s) { out += s; }, Level::Debug);
  debug.Debug("d");
  EXPECT_EQ(out, "level=DEBUG msg=d\n");

  Logger::Discard().Error("nothing");
  EXPECT_FALSE(Logger::Discard().Enabled(Level::Error));
}

TEST(Log, ConcurrentRecordsStayWhole) {
  std::vector<std::string> writes;
  // writes has no lock of its own. The threads log through copies that share one mutex, which
  // serialises the appends, and the vector is read only after the joins.
  Logger log([&](std::string_view s) { writes.emplace_back(s); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([log, t] {
      for (int i = 0; i < 200; i++) log.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 200 records each give 800 sink calls, one per record.
  ASSERT_EQ(writes.size(), 800u);
  for (const auto& w : writes) {
    // With start position 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    ASSERT_EQ(w.rfind("level=INFO msg=tick thread=", 0), 0u) << w;
    ASSERT_EQ(w.find('\n'), w.size() - 1) << w;
  }
}

TEST(Log, FdSinkWritesOneLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The 40-byte line fits in the pipe and in buf, so the write does not wait for a reader. The
  // logger does not own the descriptor, so the test closes it.
  Logger(fds[1]).Info("signed in", {{"device", "dev-1"}});
  close(fds[1]);
  char buf[128];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "level=INFO msg=\"signed in\" device=dev-1\n");
}

}  // namespace
}  // namespace marvek::base
