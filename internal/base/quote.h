// Quoting of texts for messages and log records, the "%q" form: the text in double quotes
// with backslash escapes for '"', '\\', control characters, other non-printable code points
// (\xNN below U+0020 and for U+007F, \uNNNN, \UNNNNNNNN) and invalid UTF-8 bytes (\xNN);
// printable non-ASCII characters are kept as they are.
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace marvek::base {

std::string Quote(std::string_view s);
// Appends Quote(s) to `out`.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace marvek::base
