// The client side of the control protocol: Call sends one request to marvekd
// over its Unix socket and returns the decoded answer or an error. One
// connection carries one request line and one answer line. Only the call
// context bounds a call: every wait polls the socket together with the
// context's descriptors and deadline, so its end (the time-out, the caller
// cancelling, a signal bound to it) ends a connect, write or read that is still
// waiting at once. No thread is started. Calls share no state; Call is safe
// from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace marvek::proto {

// The argument record of a request: none, a JSON value, or any record with a
// ToJson (the records of records.h convert implicitly). Present arguments
// always produce "args", even "{}".
class Args {
 public:
  Args() = default;
  Args(std::nullptr_t) {}                               // NOLINT(google-explicit-constructor)
  Args(base::OJson value) : json_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  requires requires(const T& t) {
    { ToJson(t) } -> std::convertible_to<base::OJson>;
  }
  Args(const T& record) : json_(ToJson(record)) {}  // NOLINT(google-explicit-constructor)

  bool present() const { return json_.has_value(); }
  // Only when present().
  const base::OJson& json() const { return *json_; }

 private:
  std::optional<base::OJson> json_;
};

// Where the data of a successful answer goes: nowhere, or into a record that
// has a FromJson (the records of records.h convert implicitly; the record must
// outlive the call), or to any decoding function. It is only used when the
// answer carries data.
class Into {
 public:
  using Fill = std::function<base::Error(const base::Json& data)>;

  Into() = default;
  Into(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  explicit Into(Fill fill) : fill_(std::move(fill)) {}
  template <class T>
  requires requires(const base::Json& j, T& t) {
    { FromJson(j, t) } -> std::same_as<base::Error>;
  }
  Into(T& record) : fill_([&record](const base::Json& j) { return FromJson(j, record); }) {}  // NOLINT

  bool present() const { return static_cast<bool>(fill_); }
  // Decodes `data` into the target; only when present().
  base::Error operator()(const base::Json& data) const { return fill_(data); }

 private:
  Fill fill_;
};

// Sends `cmd` with `args` to the service at `socketPath` and decodes a
// successful answer's data into `result`. A positive `timeout` bounds the whole
// call; zero or less leaves only `ctx`. Returns:
//   - ErrNoPermission / ErrNotRunning wrapped as "<text> (<path>)" (errno.h)
//   for a connect that
//     was denied, or found no socket or no listener; any other connect error
//     unchanged;
//   - the call context's own error (base::DeadlineExceeded, base::Canceled)
//   when it ended while
//     the call was sending or waiting for the answer;
//   - "no answer from marvekd: <read error>" (ErrEOF, ErrTooLarge, a system
//   error) otherwise;
//   - "unreadable answer from marvekd: <decoder error>" for an answer that is
//   not a Response;
//   - the service's control Error as proto::ToError(record) (find it with
//   base::As<proto::Error>),
//     or INTERNAL "marvekd failed without a reason" when a failed answer
//     carries none;
//   - the decoder's error when the data does not fit `result`.
base::Error Call(const base::Context& ctx, const std::string& socketPath, const std::string& cmd, const Args& args = {},
                 const Into& result = {}, std::chrono::nanoseconds timeout = {});

}  // namespace marvek::proto

namespace marvek::proto {

// Sends `cmd` (a streaming request: "watch") to the service at `socketPath` and calls `each` with
// the data of every success line it streams back, until `each` returns false. Only `ctx` bounds
// it. Returns an empty Error when `each` ended it; otherwise what ended the stream:
//   - the connect errors of Call;
//   - ctx's own error when it ended first;
//   - the service's control Error (the limit of watchers, the service stopping: kStreamEndLine);
//   - "no answer from marvekd: <read error>" when the stream ends (or breaks) before any line,
//     "lost the connection to marvekd: <read error>" when it ends after one without the end line;
//   - "unreadable answer from marvekd: <decoder error>" for a line that is not a Response.
base::Error Watch(const base::Context& ctx, const std::string& socketPath, const std::string& cmd,
                  const std::function<bool(const base::Json& data)>& each);

}  // namespace marvek::proto
