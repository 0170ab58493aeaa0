// The source of a streaming request's lines: a request that Serve answers as a stream (the status
// watch) gets the feed's latest line at once, then the latest one again each time the feed moves
// on, on the same connection. Whoever changes what Latest() returns calls Wake(), which writes an
// eventfd that the serving loop polls; the loop then asks Latest() once for all its streams, so
// changes that come faster than a reader takes them coalesce into the newest line.
//
// Thread safety: Wake() may be called from any thread and never blocks; Latest() and Drain() are
// called by the serving loop's thread only (the `latest` function need not be thread-safe against
// itself, but must not block).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace marvek::proto {

// One line of a stream, a whole response line with its line feed, and its serial: a later line
// has a higher serial, and the same serial always means the same line.
struct StreamLine {
  std::shared_ptr<const std::string> line;
  uint64_t serial = 0;
};

// The last line of a stream that the service ends because it stops: after it the connection
// closes, so a reader tells the end from a lost service.
inline constexpr std::string_view kStreamEndLine =
    R"({"ok":false,"error":{"code":"INTERNAL","message":"marvekd is stopping"}})"
    "\n";

// The answer to a streaming request beyond ServeOptions::maxStreams.
std::string TooManyStreamsLine(size_t limit);

class StreamFeed {
 public:
  // `latest` gives the current line; it is called on the serving loop's thread.
  explicit StreamFeed(std::function<StreamLine()> latest);
  StreamFeed(const StreamFeed&) = delete;
  StreamFeed& operator=(const StreamFeed&) = delete;

  // The eventfd could not be made: Serve fails with this error.
  const base::Error& error() const { return error_; }
  int Fd() const { return efd_.get(); }

  // Tells the loop that Latest() may have moved on. Any thread; never blocks.
  void Wake() const;
  // Resets the eventfd once the loop has seen it readable.
  void Drain() const;
  StreamLine Latest() const { return latest_(); }

 private:
  // Constant after construction.
  base::UniqueFd efd_;
  base::Error error_;
  std::function<StreamLine()> latest_;
};

}  // namespace marvek::proto
