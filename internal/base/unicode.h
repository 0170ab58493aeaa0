// Unicode helpers over UTF-8 text: decoding one code point at a time (an invalid byte reads
// as U+FFFD with width 1, so every byte is either part of a valid sequence or stands alone),
// the printability and white-space classes used by quoting and logging, simple per-code-point
// case mapping, case-insensitive equality and trimming of white space.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marvek::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded code point. For an invalid or truncated sequence: {kRuneError, 1}; at the end
// of the text: {kRuneError, 0}. A valid U+FFFD in the text has width 3.
struct Rune {
  char32_t value;
  size_t width;
};
Rune DecodeRune(std::string_view s, size_t pos = 0);
// Appends the UTF-8 form of `r` (U+FFFD for a surrogate or a value above kMaxRune).
void AppendRune(std::string& out, char32_t r);
// Number of code points, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);
// The Unicode White_Space property (tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, and the other spaces and separators above Latin-1).
bool IsSpace(char32_t r);

// Simple (one-to-one) case mappings of each code point; invalid bytes are kept as they are.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// Case-insensitive equality: code point by code point, two code points match when they are
// equal or equal after simple lower-casing or after simple upper-casing. Invalid bytes match
// only the same byte.
bool EqualFold(std::string_view a, std::string_view b);
// `s` without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

// How much of an outside text (the panel's words, a requested name) an error, a log record
// or a control answer shows: enough to read, far below the control protocol's line limit.
inline constexpr size_t kClipBytes = 256;
// `s` when it has at most `max` bytes; otherwise its first whole code points within `max`
// bytes followed by "...", the mark that it was cut.
std::string ClipText(std::string_view s, size_t max = kClipBytes);

}  // namespace marvek::base
