/*
 * Unwraps panel answers: each overload reads the outer object with a Reader and passes nested
 * parts to further decoding, so a failure can leave the output partly filled.
 */
#include "internal/api/answers.h"

namespace marvek::api {

base::Error FromJson(const base::Json& v, PollAnswer& out) {
  // The tokens sit beside status in the same object, so v is read twice; if this pass fails,
  // status stays untouched.
  if (base::Error err = api::FromJson(v, out.tokens)) return err;
  base::Reader r(v, "pollAnswer");
  r.Str("status", out.status);
  return r.Err();
}

base::Error FromJson(const base::Json& v, RegistrationAnswer& out) {
  base::Reader r(v, "registrationAnswer");
  r.Str("id", out.top.ID).Str("name", out.top.Name);
  r.Custom("data", [&](const base::Json& d) {
    // Set before the inner fields are read, so it stays true even when reading them fails.
    out.hasData = true;
    base::Reader dr(d, "registrationAnswer.data");
    dr.Str("id", out.data.ID).Str("name", out.data.Name);
    return dr.Err();
  });
  return r.Err();
}

base::Error FromJson(const base::Json& v, ServerList& out) {
  base::Reader r(v, "serverList");
  r.Custom("servers", [&](const base::Json& l) { return ListFromJson(l, "serverList.servers", out.servers); });
  return r.Err();
}

base::Error FromJson(const base::Json& v, ActivateAnswer& out) {
  base::Reader r(v, "activateAnswer");
  r.Custom("data", [&](const base::Json& d) { return api::FromJson(d, out.data); });
  return r.Err();
}

}  // namespace marvek::api
