/*
 * Builds errors as chains of shared, immutable nodes and searches those chains. Wrapping links to
 * the cause's node without copying it, so identity and typed details survive. System error numbers
 * enter as such a detail and are read back from anywhere in the chain.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace marvek::base {

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::move(n));
}

const std::string& Error::text() const {
  // Static, so the returned reference stays valid for an empty Error too.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  // An empty target matches only success; the loop below could never find it.
  if (!target.node_) return !err.node_;
  for (auto n = err.node_; n; n = n->cause) {
    if (n == target.node_) return true;
  }
  return false;
}

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  std::string s = strerror_r(code, buf, sizeof buf);
  // Lower-cases only when the second character is not a capital: "Permission denied" changes, a
  // leading acronym does not.
  if (!s.empty() && s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error FromErrno(int code, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(code);
  return Error::WithDetail(SysErrno{code}, std::move(text));
}

int ErrnoOf(const Error& err) {
  const SysErrno* e = As<SysErrno>(err);
  return e ? e->code : 0;
}

}  // namespace marvek::base
