// Errors as values. An Error is a cheap, copyable handle: empty means success. A non-empty
// Error has a text, an optional wrapped cause and an identity, so fixed error values are
// recognised through any depth of wrapping with Is(), and typed details (a panel or control
// error record, an errno value) ride inside the chain and are found with As<T>().
// Thread-safe: an Error is immutable once made.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace marvek::base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity; keep fixed values as inline const globals.
  static Error New(std::string text);
  // An error whose text is `text` (the full text, inner text included where wanted) and
  // whose chain continues with `cause`.
  static Error Wrap(std::string text, const Error& cause);
  // An error carrying a typed detail value; `cause` may be empty.
  template <class T>
  static Error WithDetail(T detail, std::string text, const Error& cause = Error());

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  // The full text; empty for success.
  const std::string& text() const;
  // The wrapped error, or an empty Error.
  Error cause() const;

  // Identity comparison: the same made value (copies are equal, wraps are not).
  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> detail;
    const std::type_info* detailType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;

  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend const T* As(const Error& err);
};

// True when `target` is `err` or any error that `err` wraps.
bool Is(const Error& err, const Error& target);

// The first detail of type T in the chain of `err`, or nullptr. The pointer stays valid as
// long as any copy of `err` lives.
template <class T>
const T* As(const Error& err) {
  for (auto n = err.node_; n; n = n->cause) {
    if (n->detailType && *n->detailType == typeid(T)) return static_cast<const T*>(n->detail.get());
  }
  return nullptr;
}

template <class T>
Error Error::WithDetail(T detail, std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  n->detail = std::make_shared<const T>(std::move(detail));
  n->detailType = &typeid(T);
  return Error(std::move(n));
}

// "prefix" + inner text, wrapping inner: the "%w" form used everywhere.
inline Error Prefix(std::string_view prefix, const Error& inner) {
  return Error::Wrap(std::string(prefix) + inner.text(), inner);
}

// An operating-system error number as a detail (see ErrnoOf).
struct SysErrno {
  int code = 0;
};

// The text of an errno value, lower-cased at its start ("permission denied").
std::string ErrnoText(int code);
// "op path: <errno text>" (or "op: <errno text>" when path is empty), carrying SysErrno.
Error FromErrno(int code, std::string_view op, std::string_view path = {});
// The errno carried anywhere in the chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace marvek::base
