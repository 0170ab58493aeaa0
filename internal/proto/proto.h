// The control protocol's envelope, shared by the service and the CLI: the request a client
// sends, the response the service answers with, the control error record carried in failed
// responses, and the Handler the server calls for each request. Encoding writes compact JSON
// with the keys in the order of the fields below; decoding ignores unknown keys. Raw members
// ("args", "data") hold JSON text: compacted (tokens unchanged) when written, re-encoded
// compactly when read. Plain values; the functions keep no state and are thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace marvek::proto {

// The control error: a stable upper-case code, a human sentence and an optional structured
// detail (raw JSON text, empty when absent). JSON: {"code","message","data"?}.
struct Error {
  std::string code;
  std::string message;
  std::string data;

  // What a program prints for it: the message, or the code when the message is empty.
  std::string Text() const { return message.empty() ? code : message; }
  bool operator==(const Error&) const = default;
};

Error MakeError(std::string code, std::string message, std::string data = {});

// The control error as an error value: its text is e.Text(), and base::As<proto::Error>
// finds the record through any depth of wrapping.
base::Error ToError(const Error& e);

// JSON: {"cmd","args"?}. `args` is raw JSON text, empty when absent or null.
struct Request {
  std::string cmd;
  std::string args;
};

// JSON: {"ok","data"?,"error"?}. `data` is raw JSON text, written only when not empty;
// `error` is set exactly on failure.
struct Response {
  bool ok = false;
  std::string data;
  std::optional<Error> error;
};

// Compact JSON without a line feed. Fails when a raw member is not valid JSON.
base::Result<std::string> EncodeRequest(const Request& r);
base::Result<std::string> EncodeResponse(const Response& r);

// The deepest nesting of arrays and objects accepted in a line.
inline constexpr int kMaxDepth = base::kMaxJsonDepth;

// Decode one line (surrounding white space allowed). A request must be a JSON object with a
// non-empty string "cmd". Values nested deeper than kMaxDepth are refused.
base::Result<Request> DecodeRequest(std::string_view line);
// The answer's data is kept as JSON text in Response::data; when `data` is given, it is moved
// there as a value instead (null when absent or null) and Response::data stays empty, so a
// client that decodes it at once does not serialise and parse it again.
base::Result<Response> DecodeResponse(std::string_view line, base::Json* data = nullptr);

// `text` (one JSON value) without the white space between tokens, or the parser's error when
// it is not valid JSON. Invalid UTF-8 inside strings becomes U+FFFD.
base::Result<std::string> CompactJson(std::string_view text);

// What a handler answers: exactly one of a result (a JSON value, sent as the response's
// "data") or a control Error.
//   return proto::MakeError("NOT_LOGGED_IN", "not signed in");  // failure
//   return base::OJson{{"version", "1.9.2"}};                     // success
//   return proto::ToJson(status);                                 // success (records.h)
//   return proto::Reply::Raw(text);      // success: JSON text encoded elsewhere
// A result that cannot be encoded (Raw's text is not JSON, Of's conversion throws) is
// answered INTERNAL with the encoder's error text.
class Reply {
 public:
  Reply(Error err) : v_(std::move(err)) {}          // NOLINT(google-explicit-constructor)
  Reply(base::OJson data) : v_(std::move(data)) {}  // NOLINT(google-explicit-constructor)

  // A success of any value: converted with ToJson(value) when such a function exists (found
  // by argument-dependent lookup, like the records of this package), otherwise with
  // nlohmann's to_json. A conversion that throws makes an encoding failure.
  template <class T>
  static Reply Of(const T& value) {
    try {
      if constexpr (requires { ToJson(value); }) {
        return Reply(base::OJson(ToJson(value)));
      } else {
        return Reply(base::OJson(value));
      }
    } catch (const std::exception& e) {
      return Reply(Failed{e.what()});
    }
  }
  // A success with pre-encoded JSON text; an empty text is a success without "data".
  static Reply Raw(std::string json) { return Reply(RawText{std::move(json)}); }

  bool ok() const { return !std::holds_alternative<Error>(v_); }
  // The failure; only when !ok().
  const Error& error() const { return std::get<Error>(v_); }
  // The result as compact JSON text, or the encoder's error; only when ok().
  base::Result<std::string> Encode() const;

 private:
  struct RawText {
    std::string text;
  };
  struct Failed {
    std::string why;
  };
  explicit Reply(RawText r) : v_(std::move(r)) {}
  explicit Reply(Failed f) : v_(std::move(f)) {}

  std::variant<Error, base::OJson, RawText, Failed> v_;
};

// Called once per request, concurrently for different connections (on the server's loop thread
// or its workers). The context ends when the client hangs up, the service stops or the answer has
// been written. An exception
// that escapes is caught and answered INTERNAL "internal error: <what>".
using Handler = std::function<Reply(const base::Context& ctx, const Request& req)>;

}  // namespace marvek::proto
