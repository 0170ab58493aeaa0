// Test helper: sets the process's local time zone (TZ) while alive and restores the one it
// found, so tests can check local-time texts against fixed zones.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace marvek::testing {

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

  // Switches to another zone; the destructor still restores the original one.
  void Set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace marvek::testing
