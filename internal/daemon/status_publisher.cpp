/*
 * Runs one thread that turns board snapshots and counter values into a status line and a metrics
 * file. Start, Wake and Stop set flags under mu_; the thread reads them, releases the lock and
 * only then publishes, so slow output does not hold up Wake. Signals that arrive during one pass
 * merge into a single further pass, which reads the values current by then.
 */
#include "internal/daemon/status_publisher.h"

#include "internal/base/atomic_file.h"
#include "internal/base/fs.h"
#include "internal/daemon/metrics_text.h"
#include "internal/daemon/status_text.h"

namespace marvek::daemon {

StatusPublisher::StatusPublisher(const StatusBoard& board, const Counters& counters, const base::Logger& log,
                                 std::function<void(const char*)> notify, std::string metricsFile)
    : board_(board), counters_(counters), log_(log), notify_(std::move(notify)), metricsFile_(std::move(metricsFile)) {}

StatusPublisher::~StatusPublisher() { Stop(); }

void StatusPublisher::Start() {
  // Nobody to tell: no thread.
  if (thread_.joinable() || (!notify_ && metricsFile_.empty())) return;
  if (!metricsFile_.empty()) base::RemoveTemporaries(base::DirOf(metricsFile_), kMetricsTempPattern);
  {
    base::MutexLock l(mu_);
    due_ = true;
  }
  thread_ = std::thread([this] { run(); });
}

void StatusPublisher::Stop() {
  {
    base::MutexLock l(mu_);
    stop_ = true;
    cv_.NotifyOne();
  }
  if (thread_.joinable()) thread_.join();
}

void StatusPublisher::Wake() {
  base::MutexLock l(mu_);
  due_ = true;
  cv_.NotifyOne();
}

void StatusPublisher::run() {
  for (;;) {
    bool stopping;
    {
      base::MutexLock l(mu_);
      cv_.Wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return due_ || stop_; });
      // Read once under the lock, so a stop that arrives during publish() still gets one more full
      // pass before the loop ends.
      stopping = stop_;
      // Cleared before publishing: a Wake during publish() sets it again and brings another pass,
      // while clearing it afterwards would lose that change.
      due_ = false;
    }
    publish();
    if (stopping) return;
  }
}

void StatusPublisher::publish() {
  const StatusBoard::Snapshot snap = board_.Current();
  if (notify_) {
    std::string line = statusText(*snap.status, snap.why);
    if (line != sentStatus_) {
      notify_(("STATUS=" + line).c_str());
      sentStatus_ = std::move(line);
    }
  }
  if (metricsFile_.empty()) return;
  std::string text = metricsText(*snap.status, counters_.ReadAll());
  // Without wroteOnce_, an empty first text would equal the initial wroteMetrics_ and no file
  // would be written.
  if (wroteOnce_ && text == wroteMetrics_) return;
  // Read by others, and nothing in it is secret; a crash may lose the last change, never a
  // whole file.
  const base::Error err = base::WriteFileAtomicWith(metricsFile_, text, kMetricsTempPattern, {0644, false});
  if (err) {
    // Once per kind until a write succeeds again; the next change tries again.
    if (failuresLogged_.insert(base::ErrnoOf(err)).second) {
      log_.Warn("cannot write the metrics file", {{"path", metricsFile_}, {"err", err}});
    }
    return;
  }
  failuresLogged_.clear();
  wroteMetrics_ = std::move(text);
  wroteOnce_ = true;
}

}  // namespace marvek::daemon
