// The status watch's source: the control server's stream feed for "watch", whose latest line is
// the StatusBoard's current record as a success response line. The board wakes the feed after
// every published change; the serving loop then encodes the record once for all its watchers (a
// line is encoded again only when the board's serial has moved on).
//
// Thread safety: the board's listener only writes the feed's eventfd; the feed's latest line is
// built on the serving loop's thread alone.
#pragma once

#include "internal/daemon/status_board.h"
#include "internal/proto/stream_feed.h"

namespace marvek::daemon {

// The control command answered as a stream of status lines.
inline constexpr char kWatchCommand[] = "watch";

class StatusFeed {
 public:
  // Adds a listener to `board`; the feed must live as long as the board.
  explicit StatusFeed(StatusBoard& board);

  const proto::StreamFeed& feed() const { return feed_; }

 private:
  proto::StreamLine latest();

  // Constant after construction.
  StatusBoard& board_;
  proto::StreamFeed feed_;
  // The line of the last record encoded; the serving loop's thread only.
  proto::StreamLine cache_;
};

}  // namespace marvek::daemon
