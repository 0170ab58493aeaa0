/*
 * Turns log calls into finished text lines and hands them to a sink. Both Log overloads reduce
 * their attributes to a pointer and a count for Emit, which filters by level, has FormatRecord
 * build the line and then calls the sink under the mutex of the shared state. Message, keys and
 * text values go through one quoting test, while integers and booleans are appended directly.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/quote.h"
#include "internal/base/unicode.h"

namespace marvek::base {

struct Logger::State {
  // discard is declared before sink and so initialised first: it tests s before the move takes its
  // content. Reordering the fields would break this.
  State(TextWriter s, Level m) : discard(!s), min(m), sink(std::move(s)) {}

  // Constant after construction.
  const bool discard;
  const Level min;

  Mutex mu;  // serialises calls of sink
  TextWriter sink GUARDED_BY(mu);
};

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      i++;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (r.value == kRuneError || IsSpace(r.value) || !IsPrint(r.value)) return true;
    i += r.width;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

struct ValueWriter {
  std::string& out;
  void operator()(const std::string& s) const { AppendText(out, s); }
  void operator()(int64_t v) const { out += std::to_string(v); }
  void operator()(uint64_t v) const { out += std::to_string(v); }
  void operator()(bool v) const { out += v ? "true" : "false"; }
  void operator()(const Error& e) const { AppendText(out, e ? std::string_view(e.text()) : "<nil>"); }
  // The list is joined first and quoted as a whole: a and b give "[a b]" in quotes because of the
  // blank, while a alone gives a bare [a] and an empty list a bare [].
  void operator()(const std::vector<std::string>& list) const {
    std::string joined = "[";
    for (size_t i = 0; i < list.size(); i++) {
      if (i > 0) joined += ' ';
      joined += list[i];
    }
    joined += ']';
    AppendText(out, joined);
  }
};

}  // namespace

TextWriter FdWriter(int fd) {
  return [fd](std::string_view text) {
    // After a partial write only the rest is sent: if 30 of 40 bytes were taken, the next round
    // writes 10. An error other than EINTR drops what remains.
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string FormatRecord(Level level, std::string_view msg, const Attr* attrs, size_t count) {
  std::string line = "level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  for (size_t i = 0; i < count; i++) {
    line += ' ';
    AppendText(line, attrs[i].key);
    line += '=';
    std::visit(ValueWriter{line}, attrs[i].value);
  }
  line += '\n';
  return line;
}

Logger::Logger() : Logger(2) {}

Logger::Logger(int fd, Level min) : Logger(FdWriter(fd), min) {}

Logger::Logger(TextWriter sink, Level min) : state_(std::make_shared<State>(std::move(sink), min)) {}

Logger Logger::Discard() { return Logger(TextWriter(), Level::Error); }

// The level test alone would not silence Discard(), whose minimum is Error: an Error record would
// reach its empty std::function, and calling that throws.
bool Logger::Enabled(Level level) const { return !state_->discard && level >= state_->min; }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Emit(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  Emit(level, msg, attrs.data(), attrs.size());
}

void Logger::Emit(Level level, std::string_view msg, const Attr* attrs, size_t count) const {
  if (!Enabled(level)) return;
  // The line is built before the lock is taken, so threads wait for each other only during the
  // sink call. The sink runs with mu held and must not log through this Logger or a copy of it.
  const std::string line = FormatRecord(level, msg, attrs, count);
  MutexLock lock(state_->mu);
  state_->sink(line);
}

}  // namespace marvek::base
