#include "internal/api/client.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "internal/api/transport.h"
#include "internal/base/build_config.h"
#include "internal/base/unicode.h"

namespace marvek::api {

namespace {

// The processor architecture as Go names it, for the User-Agent.
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// A header value may not carry control characters other than a tab: a CR or LF would end
// the header and let the value add headers of its own.
bool ValidHeaderValue(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The most secrets a Client remembers.
constexpr size_t kRememberedSecrets = 32;

// The secrets a request carries: its bearer token and the tokens or key in its body.
std::vector<std::string> requestSecrets(const Credentials* creds, const base::OJson* body) {
  std::vector<std::string> out;
  if (creds != nullptr && !creds->AccessToken.empty()) out.push_back(creds->AccessToken);
  if (body != nullptr && body->is_object()) {
    for (const char* key : {"refresh_token", "poll_token", "device_key"}) {
      auto it = body->find(key);
      if (it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        out.push_back(it->get<std::string>());
      }
    }
  }
  return out;
}

// What a secret is replaced with.
constexpr std::string_view kRedacted = "[redacted]";

// Text as it may reach an error, a log record or a control answer: every secret of the request
// replaced, whatever the panel echoes.
std::string redacted(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  for (const std::string& secret : secrets) {
    for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + kRedacted.size())) {
      s.replace(at, secret.size(), kRedacted);
    }
  }
  return s;
}

// The panel's own words (or a decoder's report of them): redacted, then clipped.
std::string outside(std::string_view text, const std::vector<std::string>& secrets) {
  return base::ClipText(redacted(text, secrets));
}

// The panel's refusal with its texts made safe the same way.
Error cleanRefusal(Error e, const std::vector<std::string>& secrets) {
  e.Code = outside(e.Code, secrets);
  e.Message = outside(e.Message, secrets);
  for (DeviceBrief& d : e.ActiveDevices) {
    for (std::string* field : {&d.ID, &d.Name, &d.Platform, &d.LastSeenAt}) *field = outside(*field, secrets);
  }
  return e;
}

}  // namespace

base::Error Sleep(const base::Context& ctx, base::Clock::duration d) { return ctx.SleepFor(d); }

std::string DefaultUserAgent() {
  return "marvekd/" + std::string(base::kVersion) + " (linux/" + std::string(kArch) + ")";
}

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [name, values] : q) {
    const std::string key = QueryEscape(name);
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Client::Client(std::string base) : Base(std::move(base)), transport_(std::make_unique<Transport>()) {}

void Client::RememberSecret(std::string_view secret) const {
  base::MutexLock l(secretsMu_);
  rememberLocked(secret);
}

void Client::rememberLocked(std::string_view secret) const {
  if (secret.empty()) return;
  auto known = std::find(remembered_.begin(), remembered_.end(), secret);
  if (known != remembered_.end()) remembered_.erase(known);
  remembered_.emplace_back(secret);
  if (remembered_.size() > kRememberedSecrets) remembered_.pop_front();
}

std::vector<std::string> Client::secretsOf(const Credentials* creds, const base::OJson* body) const {
  std::vector<std::string> out;
  {
    // Remembered and read under one lock, so the request's own secrets (the most recent
    // ones) are all among those read, whatever other threads remember meanwhile.
    base::MutexLock l(secretsMu_);
    for (const std::string& s : requestSecrets(creds, body)) rememberLocked(s);
    out.assign(remembered_.begin(), remembered_.end());
  }
  // A secret that holds another is replaced whole before the shorter one is looked for.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

Client::~Client() = default;

std::unique_ptr<Client> New(std::string_view base) {
  std::string b(base);
  if (b.empty()) {
    const char* env = std::getenv("MARVEK_API_BASE");
    if (env != nullptr) b = env;
  }
  if (b.empty()) b = std::string(defaultAPIBase);
  while (!b.empty() && b.back() == '/') b.pop_back();
  auto c = std::make_unique<Client>(std::move(b));
  c->Timeout = kRequestTimeout;
  return c;
}

Client::Reply Client::Do(const base::Context& ctx, std::string_view method, std::string_view path, const Query* query,
                         const Credentials* creds, const base::OJson* body, const Decoder& result) const {
  Transport::Request req;
  req.method = std::string(method);
  req.url = Base + std::string(path);
  if (query != nullptr && !query->empty()) req.url += "?" + EncodeQuery(*query);
  req.timeout = Timeout;
  req.caFile = CAFile;
  req.mark = mark_.load();
  req.maxBody = kMaxAnswer;
  if (body != nullptr) req.body = base::Dump(*body);

  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("User-Agent", UserAgent.empty() ? DefaultUserAgent() : UserAgent);
  headers.emplace_back("Accept", "application/json");
  if (body != nullptr) headers.emplace_back("Content-Type", "application/json");
  if (creds != nullptr) {
    if (!creds->AccessToken.empty()) headers.emplace_back("Authorization", "Bearer " + creds->AccessToken);
    if (!creds->DeviceID.empty()) headers.emplace_back("X-Device-ID", creds->DeviceID);
  }
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderValue(value)) {
      return {0, base::Error::New(req.method + " \"" + req.url + "\": invalid header field value for \"" + name + "\""),
              ""};
    }
    req.headers.push_back(name + ": " + value);
  }
  // Headers libcurl would add on its own: a form Content-Type for a bodiless POST, and
  // "Expect: 100-continue" for larger bodies.
  if (body == nullptr) req.headers.emplace_back("Content-Type:");
  req.headers.emplace_back("Expect:");

  Transport::Response resp = transport_->Send(ctx, req);
  const std::vector<std::string> secrets = secretsOf(creds, body);
  if (resp.err) return {resp.status, base::Error::Wrap(redacted(resp.err.text(), secrets), resp.err), resp.date};
  if (resp.status >= 400) {
    return {resp.status, cleanRefusal(ParseError(resp.status, resp.body), secrets).ToError(), resp.date};
  }
  if (result && resp.status != 204 && !base::TrimSpace(resp.body).empty()) {
    base::Error err;
    try {
      err = result(resp.body);
    } catch (const std::exception& e) {
      err = base::Error::New(e.what());
    }
    if (err) {
      return {resp.status, base::Error::Wrap("unexpected answer from the panel: " + outside(err.text(), secrets), err),
              resp.date};
    }
  }
  return {resp.status, base::Error(), resp.date};
}

}  // namespace marvek::api
