// The service's metrics in the Prometheus text exposition format (version 0.0.4), as the node
// exporter's textfile collector reads them and `marvek metrics` prints them: the state (one
// gauge per state, 1 for the current one), whether signed in, when the current tunnel came up,
// the kill switch's mode (one gauge per mode), the build's version as an info metric, and the
// counters since the service started. Every family has its HELP and TYPE lines and every
// labelled series is written, 0 or not, so a series never appears from nowhere.
// Pure function; thread-safe.
#pragma once

#include <string>

#include "internal/daemon/counters.h"
#include "internal/proto/records.h"

namespace marvek::daemon {

std::string metricsText(const proto::Status& status, const Counters::Values& counts);

}  // namespace marvek::daemon
