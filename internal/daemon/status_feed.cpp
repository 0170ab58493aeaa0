/*
 * Turns the board's current record into a response line on request, keeping the last line together
 * with its serial.
 */
#include "internal/daemon/status_feed.h"

#include <memory>

#include "internal/proto/answer.h"
#include "internal/proto/records.h"

namespace marvek::daemon {

StatusFeed::StatusFeed(StatusBoard& board) : board_(board), feed_([this] { return latest(); }) {
  board_.AddListener([this] { feed_.Wake(); });
}

proto::StreamLine StatusFeed::latest() {
  StatusBoard::Snapshot now = board_.Current();
  if (!cache_.line || cache_.serial != now.serial) {
    // A new string for each record, so lines already handed out keep their text.
    cache_.line = std::make_shared<const std::string>(proto::AnswerLine(proto::Reply::Of(*now.status)));
    cache_.serial = now.serial;
  }
  return cache_;
}

}  // namespace marvek::daemon
