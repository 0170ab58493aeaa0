// Tells the outside how the service is doing, from one small thread of its own: the service
// manager's status line (sd_notify "STATUS=", only when its text changed) and the metrics file
// for the node exporter's textfile collector (replaced whole after every change, mode 0644).
// The thread sleeps until the status board publishes a change or a counter moves (Wake), so an
// idle service wakes it never; the control loop and the owners only signal it.
//
// Thread safety: Wake is safe from any thread, takes only this object's own lock (innermost,
// never held across anything) and never blocks. Start and Stop are called by the thread that
// runs the service, once each.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/daemon/counters.h"
#include "internal/daemon/status_board.h"

namespace marvek::daemon {

// The temporary files of the metrics file, beside it.
inline constexpr const char* kMetricsTempPattern = ".marvek-metrics-*.tmp";

class StatusPublisher {
 public:
  // `notify` sends one notification to the service manager (empty: none are sent);
  // `metricsFile` is the file to keep (empty: none). The directory is the operator's: it is
  // neither created nor changed.
  StatusPublisher(const StatusBoard& board, const Counters& counters, const base::Logger& log,
                  std::function<void(const char*)> notify, std::string metricsFile);
  ~StatusPublisher();
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  // Removes what a killed writer left beside the metrics file, starts the thread and publishes
  // the current status at once.
  void Start() EXCLUDES(mu_);
  // Publishes what is still pending, then ends the thread. Idempotent.
  void Stop() EXCLUDES(mu_);
  // Something changed: the thread publishes it soon.
  void Wake() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Sends the status line and writes the metrics file, each when its text changed.
  void publish();

  // Constant after construction.
  const StatusBoard& board_;
  const Counters& counters_;
  const base::Logger log_;
  const std::function<void(const char*)> notify_;
  const std::string metricsFile_;

  base::Mutex mu_;
  base::CondVar cv_;
  bool due_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;

  // Only the publishing thread touches these.
  std::string sentStatus_;
  std::string wroteMetrics_;
  bool wroteOnce_ = false;
  std::set<int> failuresLogged_;  // the kinds (error numbers) logged since the last good write

  std::thread thread_;
};

}  // namespace marvek::daemon
