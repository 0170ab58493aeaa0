// Test helper: a raw client of the control socket, for sending exactly the bytes a test
// wants (including malformed ones) and reading the one answer line, or the lines of a stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/fd.h"

namespace marvek::testing {

struct ExchangeOptions {
  bool shutdownWrite = false;  // close the sending side after the request bytes
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
};

// Connects to the socket, sends `request` as given, and returns everything the service sent
// until it closed the connection; nullopt when the connection failed or the time ran out.
std::optional<std::string> Exchange(const std::string& socketPath, const std::string& request,
                                    const ExchangeOptions& opts = {});

// A stream connection to the socket; an empty descriptor when it cannot be made.
base::UniqueFd Dial(const std::string& socketPath);

// Sends all of `data`, blocking; stops quietly when the peer is gone.
void SendAll(int fd, std::string_view data);

// True when a connection to the socket succeeds.
bool CanConnect(const std::string& socketPath);

// Reads one connection line by line, each read bounded in time.
class LineReader {
 public:
  explicit LineReader(base::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  bool ok() const { return static_cast<bool>(fd_); }
  void HangUp() { fd_.reset(); }
  // The next line with its newline; "<eof>" at the end of the stream (or the unfinished rest
  // before it), "<none>" when nothing came within `bound`.
  std::string Line(std::chrono::steady_clock::duration bound = std::chrono::seconds(10));

 private:
  base::UniqueFd fd_;
  std::string buf_;
};

}  // namespace marvek::testing
