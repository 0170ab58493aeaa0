// The line framing of the control protocol, shared by the service and the CLI: one JSON value per
// line, terminated by a line feed, at most kMaxLine bytes including the line feed. readLine reads
// one such line from a ByteReader; FdReader reads a socket with an optional deadline for the whole
// line. Not thread-safe: one reader per thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/poll.h"
#include "internal/base/result.h"
#include "internal/base/waitable.h"

namespace marvek::proto {

// The longest accepted line, line feed included.
inline constexpr size_t kMaxLine = 1048576;

// The stream ended before any byte of the line arrived.
inline const base::Error ErrEOF = base::Error::New("EOF");
// The line is longer than the limit.
inline const base::Error ErrTooLarge = base::Error::New("request too large");
// A read deadline passed.
inline const base::Error& ErrTimeout = base::ErrTimeout;

// A source of bytes.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most n (> 0) bytes into buf: the count read, 0 at the end of the stream, or an error.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a file descriptor (blocking or not). With a deadline, a read that has no data by then fails
// with ErrTimeout (wrapped as "read: i/o timeout"); when `ctx` ends first, the read fails with the
// context's error. Without either, reads block until data, the end of the stream or an error.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd, std::optional<base::Clock::time_point> deadline = std::nullopt,
                    base::Context ctx = base::Context::Background())
      : fd_(fd), deadline_(deadline), ctx_(std::move(ctx)) {}
  void SetDeadline(std::optional<base::Clock::time_point> deadline) { deadline_ = deadline; }
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::optional<base::Clock::time_point> deadline_;
  base::Context ctx_;
};

// Reads one line of at most maxLine bytes (its line feed included) through a read limit of maxLine
// + 1 bytes, using a 4,096-byte buffer. Returns the line with its line feed; the bytes read before
// the end of the stream when it ends without one; ErrEOF when it ends before any byte; the reader's
// error when a read fails; ErrTooLarge when the line exceeds maxLine. Bytes read past the line feed
// (within the same buffer) are discarded: one connection carries one line each way.
base::Result<std::string> readLine(ByteReader& r, size_t maxLine = kMaxLine);

}  // namespace marvek::proto
