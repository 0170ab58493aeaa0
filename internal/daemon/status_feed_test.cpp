#include "internal/daemon/status_feed.h"

#include <poll.h>

#include <gtest/gtest.h>

#include "internal/proto/answer.h"

namespace marvek::daemon {
namespace {

bool woken(const proto::StreamFeed& feed) {
  pollfd p{feed.Fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Every change of the board wakes the feed; its line is the record's "status" answer, encoded
// once per serial.
TEST(StatusFeedTest, TheBoardsChangesWakeTheFeedAndEachRecordIsEncodedOnce) {
  StatusBoard board;
  StatusFeed status(board);
  const proto::StreamFeed& feed = status.feed();
  ASSERT_FALSE(feed.error()) << feed.error().text();
  EXPECT_FALSE(woken(feed));

  const proto::StreamLine first = feed.Latest();
  EXPECT_EQ(first.serial, 0u);
  EXPECT_EQ(*first.line, proto::AnswerLine(proto::Reply::Of(*board.Status())));
  EXPECT_EQ(feed.Latest().line, first.line) << "the same record is not encoded again";
  const std::string firstText = *first.line;

  board.SetLastErr("");  // no change: nothing wakes
  EXPECT_FALSE(woken(feed));
  board.SetLastErr("boom");
  EXPECT_TRUE(woken(feed));
  feed.Drain();
  EXPECT_FALSE(woken(feed));
  const proto::StreamLine second = feed.Latest();
  EXPECT_EQ(second.serial, 1u);
  EXPECT_NE(second.line->find("\"last_error\":\"boom\""), std::string::npos) << *second.line;
  EXPECT_EQ(*first.line, firstText) << "a line already handed out stays as it was";
}

}  // namespace
}  // namespace marvek::daemon
