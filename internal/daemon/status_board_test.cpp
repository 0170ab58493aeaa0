#include "internal/daemon/status_board.h"

#include <gtest/gtest.h>

namespace marvek::daemon {
namespace {

// A change is published, with the next serial and one wake of each listener, only when it
// alters the record; a change to the same values publishes nothing.
TEST(StatusBoardTest, OnlyARecordThatChangedIsPublishedAndWakesListeners) {
  StatusBoard board;
  int woken = 0;
  board.AddListener([&] { ++woken; });
  auto first = board.Current();
  EXPECT_EQ(first.serial, 0u);
  EXPECT_EQ(first.status->state, proto::kStateLoggedOut);

  board.Update([](StatusBoard::Parts& p) { p.account.loggedIn = true; });
  auto second = board.Current();
  EXPECT_EQ(second.serial, 1u);
  EXPECT_EQ(second.status->state, proto::kStateDisconnected);
  EXPECT_EQ(woken, 1);

  board.Update([](StatusBoard::Parts& p) { p.account.loggedIn = true; });
  board.SetLastErr("");
  EXPECT_EQ(board.Current().serial, 1u);
  EXPECT_EQ(board.Current().status, second.status);
  EXPECT_EQ(woken, 1);

  board.SetLastErr("boom");
  EXPECT_EQ(board.Current().serial, 2u);
  EXPECT_EQ(board.Current().status->lastError, "boom");
  EXPECT_EQ(woken, 2);
  // The record read before stays as it was.
  EXPECT_EQ(first.status->state, proto::kStateLoggedOut);
}

}  // namespace
}  // namespace marvek::daemon
