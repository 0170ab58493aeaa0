/*
 * Encodes and decodes the request and response objects of the control protocol. Encoding builds
 * the text by hand in a fixed key order, so that members already held as JSON text can be spliced
 * in once checked; the result has no line feed at its end. DecodeRequest works on the text itself
 * and keeps args as text, while DecodeResponse parses the line and can hand over data as a parsed
 * value. Reply::Encode turns whichever form a reply holds into text or an error.
 */
#include "internal/proto/proto.h"

#include "internal/base/json_text.h"

namespace marvek::proto {

namespace {

std::string quote(const std::string& s) { return base::Dump(base::OJson(s)); }

// Checks the text before it is spliced into a larger object, because one broken member would make
// the whole line unreadable.
base::Result<std::string> rawMember(std::string_view text) {
  base::Result<std::string> c = CompactJson(text);
  if (!c.ok()) return base::Prefix("json: invalid raw value: ", c.error());
  return c;
}

base::Result<std::string> encodeError(const Error& e) {
  std::string s = "{\"code\":" + quote(e.code) + ",\"message\":" + quote(e.message);
  // Empty text means the member is absent and its key is left out; an explicit null has to be
  // given as the text "null".
  if (!e.data.empty()) {
    base::Result<std::string> d = rawMember(e.data);
    if (!d.ok()) return d.error();
    s += ",\"data\":" + *d;
  }
  s += '}';
  return s;
}

base::Error decodeError(const base::Json& v, Error& out) {
  base::Reader r(v, "Error");
  r.Str("code", out.code).Str("message", out.message).Raw("data", out.data);
  return r.Err();
}

}  // namespace

Error MakeError(std::string code, std::string message, std::string data) {
  return Error{std::move(code), std::move(message), std::move(data)};
}

// Keeps the whole record beside its text, so the code and data travel with the error.
base::Error ToError(const Error& e) { return base::Error::WithDetail(e, e.Text()); }

base::Result<std::string> CompactJson(std::string_view text) {
  std::string valid = base::ToValidUTF8(text);
  if (base::Error e = base::CheckJsonSyntax(valid)) return e;
  return base::CompactJsonText(base::TrimJsonSpace(valid));
}

base::Result<std::string> EncodeRequest(const Request& r) {
  std::string s = "{\"cmd\":" + quote(r.cmd);
  if (!r.args.empty()) {
    base::Result<std::string> a = rawMember(r.args);
    if (!a.ok()) return a.error();
    s += ",\"args\":" + *a;
  }
  s += '}';
  return s;
}

base::Result<std::string> EncodeResponse(const Response& r) {
  std::string s = r.ok ? "{\"ok\":true" : "{\"ok\":false";
  if (!r.data.empty()) {
    base::Result<std::string> d = rawMember(r.data);
    if (!d.ok()) return d.error();
    s += ",\"data\":" + *d;
  }
  if (r.error) {
    base::Result<std::string> e = encodeError(*r.error);
    if (!e.ok()) return e.error();
    s += ",\"error\":" + *e;
  }
  s += '}';
  return s;
}

// Judged by its syntax, not by what the JSON library can hold: "args" travels raw, so a number
// no double holds must not make the whole request unreadable.
base::Result<Request> DecodeRequest(std::string_view line) {
  // root is a view into this string, so the string has to outlive the loop below.
  const std::string valid = base::ToValidUTF8(line);
  if (base::Error e = base::CheckJsonSyntax(valid)) return e;
  const std::string_view root = base::TrimJsonSpace(valid);
  auto members = base::RawMembers(root);
  if (!members) {
    return base::Error::New("json: cannot unmarshal " + std::string(base::JsonTextType(root)) +
                            " into value of type Request");
  }
  Request req;
  for (const base::RawJsonMember& m : *members) {
    base::Result<std::string> key = base::JsonStringValue(m.key);
    if (!key.ok()) return key.error();
    if (*key == "cmd") {
      // A null cmd reads as a missing one and ends in "request has no cmd" below.
      if (m.value == "null") {
        req.cmd.clear();
        continue;
      }
      if (base::JsonTextType(m.value) != "string") {
        return base::Error::New("json: cannot unmarshal " + std::string(base::JsonTextType(m.value)) +
                                " into field Request.cmd of type string");
      }
      base::Result<std::string> cmd = base::JsonStringValue(m.value);
      if (!cmd.ok()) return cmd.error();
      req.cmd = std::move(*cmd);
    } else if (*key == "args") {
      // A null args and an absent one both become empty text, which EncodeRequest leaves out
      // again.
      req.args = m.value == "null" ? std::string() : base::CompactJsonText(m.value);
    }
  }
  if (req.cmd.empty()) return base::Error::New("request has no cmd");
  return req;
}

base::Result<Response> DecodeResponse(std::string_view line, base::Json* data) {
  base::Result<base::Json> v = base::ParseJson(line);
  if (!v.ok()) return v.error();
  Response resp;
  base::Reader r(*v, "Response");
  r.Bool("ok", resp.ok);
  // Any JSON value is acceptable data, so only the text form needs reading.
  if (!data) r.Raw("data", resp.data);
  r.Custom("error", [&](const base::Json& e) {
    // Decoded into a local record first, so a failure never leaves a half-filled error in the
    // response.
    Error rec;
    base::Error err = decodeError(e, rec);
    if (!err) resp.error = std::move(rec);
    return err;
  });
  if (r.Err()) return r.Err();
  // Runs only after the other members were read, so a failed decode leaves the caller's value
  // alone. resp.data stays empty in this mode.
  if (data) {
    // The reads succeeded, so the line is an object.
    auto it = v->find("data");
    *data = it != v->end() ? std::move(*it) : base::Json();
  }
  return resp;
}

base::Result<std::string> Reply::Encode() const {
  if (const auto* j = std::get_if<base::OJson>(&v_)) {
    // An exception while dumping becomes an ordinary error, so callers have one failure path to
    // handle.
    try {
      return base::Dump(*j);
    } catch (const std::exception& e) {
      return base::Error::New(e.what());
    }
  }
  if (const auto* raw = std::get_if<RawText>(&v_)) {
    // Empty text is not valid JSON and would fail the check in rawMember; passed on as it is, it
    // makes EncodeResponse leave out data.
    if (raw->text.empty()) return std::string();
    return rawMember(raw->text);
  }
  if (const auto* f = std::get_if<Failed>(&v_)) return base::Error::New(f->why);
  return base::Error::New("the reply is a failure");
}

}  // namespace marvek::proto
