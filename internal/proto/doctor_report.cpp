/*
 * Converts the doctor report and its checks to and from JSON and tells whether a check failed.
 * Reading goes from the report through its list to the single check, and the first error ends it.
 * Each level fills a local value and moves it out only on success, so a failed read leaves the
 * caller's record untouched.
 */
#include "internal/proto/doctor_report.h"

#include <utility>

namespace marvek::proto {

namespace {

// `name` is what the reader calls the value: the type for a lone check, the field path for a list
// element.
base::Error decodeCheck(const base::Json& v, const std::string& name, DoctorCheck& out) {
  DoctorCheck c;
  base::Reader r(v, name);
  r.Str("check", c.check).Str("result", c.result).Str("detail", c.detail);
  if (r.Err()) return r.Err();
  out = std::move(c);
  return {};
}

// A list of checks; null reads as none, a null element as an empty check.
base::Error readChecks(const base::Json& j, const std::string& field, std::vector<DoctorCheck>& out) {
  if (!j.is_array()) {
    return base::Error::New("json: cannot unmarshal " + base::JsonTypeName(j) + " into field " + field +
                            " of type []DoctorCheck");
  }
  std::vector<DoctorCheck> list;
  list.reserve(j.size());
  for (const auto& e : j) {
    DoctorCheck c;
    if (!e.is_null()) {
      if (!e.is_object()) {
        return base::Error::New("json: cannot unmarshal " + base::JsonTypeName(e) + " into field " + field +
                                " of type DoctorCheck");
      }
      if (base::Error err = decodeCheck(e, field, c)) return err;
    }
    list.push_back(std::move(c));
  }
  out = std::move(list);
  return {};
}

}  // namespace

// One failed check is enough; a report without checks has not failed.
bool DoctorReport::failed() const {
  for (const DoctorCheck& c : checks) {
    if (c.result == kCheckFail) return true;
  }
  return false;
}

base::OJson ToJson(const DoctorCheck& v) {
  base::OJson j = base::OJson::object();
  j["check"] = v.check;
  j["result"] = v.result;
  j["detail"] = v.detail;
  return j;
}

base::OJson ToJson(const DoctorReport& v) {
  // Starts as an array, so a report without checks is written as "checks":[] and not as null.
  base::OJson list = base::OJson::array();
  for (const DoctorCheck& c : v.checks) list.push_back(ToJson(c));
  base::OJson j = base::OJson::object();
  j["checks"] = std::move(list);
  return j;
}

base::Error FromJson(const base::Json& v, DoctorCheck& out) { return decodeCheck(v, "DoctorCheck", out); }

base::Error FromJson(const base::Json& v, DoctorReport& out) {
  DoctorReport d;
  base::Reader r(v, "DoctorReport");
  // The callback fills d, not out; its error is picked up through r.Err() below.
  r.Custom("checks", [&](const base::Json& j) { return readChecks(j, "DoctorReport.checks", d.checks); });
  if (r.Err()) return r.Err();
  out = std::move(d);
  return {};
}

}  // namespace marvek::proto
