// LineAssembler collects one request line from the bytes of a connection as they arrive, for a
// server that reads without blocking: the same outcome as readLine on the same byte stream, however
// the bytes are split into reads. A line of at most maxLine bytes with its line feed is complete; a
// read limit of maxLine + 1 bytes without a line feed within it makes the line too large; the end of
// the stream after at least one byte makes the bytes so far the line. Bytes after the first line
// feed are discarded. Holds no buffer until bytes arrive. Not thread-safe: one owner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/proto/line.h"

namespace marvek::proto {

class LineAssembler {
 public:
  enum class State { kMore, kLine, kTooLarge };

  explicit LineAssembler(size_t maxLine = kMaxLine) : maxLine_(maxLine) {}

  // How many bytes the next read may take (never 0 while the state is kMore): what is left of the
  // read limit.
  size_t Room() const { return maxLine_ + 1 - line_.size(); }

  // Adds bytes read from the stream. Call only while the state is kMore.
  State Feed(std::string_view bytes);

  // The stream ended: kLine when bytes were collected (the line lacks its line feed), kMore when
  // none were (readLine's ErrEOF).
  State End() const { return line_.empty() ? State::kMore : State::kLine; }

  // The line once Feed or End answered kLine.
  const std::string& Line() const { return line_; }
  // Frees the buffer.
  void Clear() { std::string().swap(line_); }

 private:
  size_t maxLine_;
  std::string line_;
};

}  // namespace marvek::proto
