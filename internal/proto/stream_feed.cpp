#include "internal/proto/stream_feed.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace marvek::proto {

std::string TooManyStreamsLine(size_t limit) {
  return R"({"ok":false,"error":{"code":"INTERNAL","message":"too many watchers (at most )" + std::to_string(limit) +
         " at once)\"}}\n";
}

StreamFeed::StreamFeed(std::function<StreamLine()> latest) : latest_(std::move(latest)) {
  efd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!efd_) error_ = base::FromErrno(errno, "eventfd");
}

void StreamFeed::Wake() const {
  if (!efd_) return;
  const uint64_t one = 1;
  // Fails only when the counter is full, and then the loop is woken already.
  (void)!::write(efd_.get(), &one, sizeof one);
}

void StreamFeed::Drain() const {
  uint64_t n;
  (void)!::read(efd_.get(), &n, sizeof n);
}

}  // namespace marvek::proto
