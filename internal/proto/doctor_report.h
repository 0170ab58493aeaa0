// The answer to "doctor": one verdict per check of what a connection needs (the tunnel core,
// the TUN device, the kill switch's rules, the service's files, the panel, the clock, the
// sign-in), in the order the service ran them. Plain values with the same encoding rules as
// the other control records (records.h): keys in field order, strict decoding, unknown members
// ignored. The functions keep no state and are safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace marvek::proto {

// Values of DoctorCheck::result.
inline constexpr char kCheckOK[] = "ok";
inline constexpr char kCheckWarn[] = "warn";
inline constexpr char kCheckFail[] = "fail";

// One check's verdict.
struct DoctorCheck {
  std::string check;   // "check", always: the check's name ("core", "tun", ...)
  std::string result;  // "result", always (kCheck...)
  std::string detail;  // "detail", always: what was found, or what to do
  bool operator==(const DoctorCheck&) const = default;
};

// Answer to "doctor".
struct DoctorReport {
  std::vector<DoctorCheck> checks;  // "checks", always; [] when empty
  bool operator==(const DoctorReport&) const = default;
  // Whether any check failed.
  bool failed() const;
};

base::OJson ToJson(const DoctorCheck& v);
base::OJson ToJson(const DoctorReport& v);
// `v` must be an object or null (null reads as all empty). On failure `out` is left as it was.
base::Error FromJson(const base::Json& v, DoctorCheck& out);
base::Error FromJson(const base::Json& v, DoctorReport& out);

}  // namespace marvek::proto
