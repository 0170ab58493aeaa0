// Structured logging: one line per record of space-separated key=value pairs, "level" and
// "msg" first, then the record's attributes in order, without a time stamp:
//   level=INFO msg="marvekd ready" version=1.9.2 socket=/run/marvek/marvekd.sock
// A key or value is written quoted (Quote) when it is empty or holds a blank or other white
// space, '"', '=', a control or other non-printable character, or invalid UTF-8.
// A Logger is a cheap handle to shared state: copies write to the same sink. It is
// thread-safe; each record reaches the sink in a single call, one call at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace marvek::base {

// Receives text to write; used for log sinks and other text output.
using TextWriter = std::function<void(std::string_view)>;

// A TextWriter that writes each piece to `fd` with one write(2) (repeated only after a
// partial write or EINTR); errors are ignored. The fd is not owned.
TextWriter FdWriter(int fd);

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

// An attribute value: a text, an integer, a truth value, an error (written as its text, or
// "<nil>" when empty) or a list of texts (written as "[a b c]").
using AttrValue = std::variant<std::string, int64_t, uint64_t, bool, Error, std::vector<std::string>>;

struct Attr {
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  // Only a real bool: pointers and floating-point numbers must not turn into "true".
  template <std::same_as<bool> T>
  Attr(std::string k, T v) : key(std::move(k)), value(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::initializer_list<std::string_view> v)
      : key(std::move(k)), value(std::vector<std::string>(v.begin(), v.end())) {}

  std::string key;
  AttrValue value;
};

// The record's line, ending in a line feed.
std::string FormatRecord(Level level, std::string_view msg, const Attr* attrs, size_t count);

class Logger {
 public:
  // Standard error, minimum level Info.
  Logger();
  explicit Logger(int fd, Level min = Level::Info);
  explicit Logger(TextWriter sink, Level min = Level::Info);
  // A logger that writes nothing.
  static Logger Discard();

  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

 private:
  struct State;
  void Emit(Level level, std::string_view msg, const Attr* attrs, size_t count) const;

  std::shared_ptr<State> state_;
};

}  // namespace marvek::base
