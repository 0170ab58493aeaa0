// The service side of the control protocol: Listen creates the control socket with its directory,
// group and modes; Serve accepts connections and answers one request on each by calling a Handler.
// Serve runs one epoll loop on the calling thread for every connection (a silent connection costs a
// descriptor and a few hundred bytes, no thread); requests that may block run on a pool of worker
// threads that grows only while all its threads are busy, shrinks again once they idle, and whose
// threads are joined before Serve returns. Serve is called once per listener; Listen and Serve are safe to call from
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/result.h"
#include "internal/proto/proto.h"
#include "internal/proto/stream_feed.h"

namespace marvek::proto {

inline constexpr const char* kGroupFile = "/etc/group";

// The numeric id of group `name` in the group file (lines "name:password:gid:members"), or nullopt
// when the name is empty, the file cannot be read, no such group is listed or its id is not a
// decimal number.
std::optional<unsigned> lookupGID(const std::string& name, const std::string& groupFile = kGroupFile);

// A listening control socket, and what Listen did to its directory.
struct Listener {
  base::UniqueFd fd;
  // Set to the directory when it holds files other than the service's own: its mode and group
  // were left as they were (a shared directory such as /tmp or /run must keep its own).
  std::string sharedDir;
};

// Creates the listening Unix stream socket at `socketPath`, mode 0660, handed to `group` when it
// exists (owner unchanged; failures ignored). Its directory is created (with missing parents,
// mode 0750) when missing; the directory gets mode 0750 and the group when Listen created it or
// when it holds nothing but the socket and entries that `ownEntry` accepts (the service's own
// files), and is left alone otherwise. Fails with "another marvekd already listens on <path>" when
// a listener answers there within 1 s, and with "<path> exists and is not a socket" when something
// other than a socket occupies the path; a stale socket is replaced. A failed Listen changes
// nothing: the checks come first, and what it made is removed again. The caller removes the
// socket file when done.
base::Result<Listener> Listen(const std::string& socketPath, const std::string& group,
                              const std::string& groupFile = kGroupFile,
                              const std::function<bool(std::string_view name)>& ownEntry = {});

struct ServeOptions {
  // The whole request line must arrive within this time from the start of the connection.
  std::chrono::milliseconds readTimeout{10000};
  // The bound for writing the response line.
  std::chrono::milliseconds writeTimeout{5000};
  // Which requests the handler answers at once, without blocking: those run on the loop thread
  // itself, all others on a worker. Unset: every request runs on a worker.
  std::function<bool(const Request&)> runInline;
  // The most worker threads; above it, requests wait for a free one.
  size_t maxWorkers = 64;
  // The workers kept while there is nothing to do; any others end after workerIdleTimeout without
  // a request. The kept ones wait with no timer, so an idle service never wakes.
  size_t keepWorkers = 2;
  std::chrono::milliseconds workerIdleTimeout{20000};
  // When accepting fails for want of descriptors or memory, it pauses for acceptPause, doubled
  // after each further failure up to maxAcceptPause; a connection that closes meanwhile ends the
  // pause at once, since it has freed a descriptor.
  std::chrono::milliseconds acceptPause{5};
  std::chrono::milliseconds maxAcceptPause{1000};
  // Called on the serving thread when accepting first fails for want of descriptors or memory,
  // with that error; not called again until every connection that waited has been accepted. The
  // protocol layer logs nothing itself: this is how its caller learns of the shortage.
  std::function<void(const base::Error&)> onShortage;
  // Requests that `feed` answers as a stream instead of the handler: the feed's latest line at
  // once, then the latest one each time it moves on, until the client hangs up (or closes its
  // sending side) or Serve stops, which ends each stream with kStreamEndLine. A stream holds at
  // most the line it is writing: a reader that is slower than the changes skips to the newest
  // line, and one that takes none of a line for writeTimeout is dropped. The loop thread serves
  // every stream. Unset, or without a feed: no request streams.
  std::function<bool(const Request&)> streams;
  const StreamFeed* feed = nullptr;
  // The most streams at once; the next one is answered with TooManyStreamsLine.
  size_t maxStreams = 256;
  // The clock of the read and write deadlines, the accept pause and the workers' idle period; it
  // must outlive Serve.
  const base::SteadyClock* clock = &base::SteadyClock::Real();
};

// Accepts connections on `listener` until ctx ends and answers one request on each with `handler`
// (on the calling thread for requests that opts.runInline names, otherwise on a worker). A request's
// context is a child of ctx that is also cancelled when the client hangs up while it runs. Returns
// an empty Error after ctx ended, or the accept error that stopped it; either way only after every
// accepted connection has been answered and closed (a connection that has not sent its line yet is
// waited for up to its read deadline) and every worker has been joined. Closes the listener once it
// stops accepting. Out of memory while serving a request (std::bad_alloc, on the loop thread or a
// worker, the handler's and runInline's included) answers that request INTERNAL "internal error:
// out of memory" and serves on. Any other exception from runInline or onShortage leaves Serve, once
// the requests in flight have been cancelled and their workers joined.
base::Error Serve(const base::Context& ctx, base::UniqueFd listener, const Handler& handler,
                  const ServeOptions& opts = {});

}  // namespace marvek::proto
