// Text from the service (panel names, places, loads) made safe to print on a terminal:
// control characters (C0, DEL and C1: ESC, CR, LF, tab, NUL, ...) and invalid UTF-8 bytes
// become visible backslash escapes, so a name can neither move the cursor, start a terminal
// escape sequence, forge output lines nor break a table's columns. Everything else,
// non-ASCII letters included, is kept as it is. Only person-readable output needs this; the
// JSON forms are escaped by their encoding.
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace marvek::cli {

// `s` with control characters written as \a \b \t \n \v \f \r, \xNN (other C0 and DEL) or
// \u00NN (C1), and invalid bytes as \xNN.
std::string terminalText(std::string_view s);

}  // namespace marvek::cli
