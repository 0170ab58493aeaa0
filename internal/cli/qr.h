// The QR code of the sign-in link, drawn as text for a terminal. The text is encoded byte for
// byte (8-bit mode) at error-correction level L in the smallest version that holds it, with the
// mask chosen by libqrencode, and drawn with a quiet zone of 4 light modules on each side. Two
// module rows share one text line, using half blocks; light modules are drawn in the terminal's
// text colour and dark modules are left blank. libqrencode is loaded (dlopen) only for the
// drawing and released after it, so a command that draws nothing never pays for loading it,
// and a missing library only means no drawing. Keeps no state; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marvek::cli {

// Width of the light margin drawn around the symbol, in modules.
inline constexpr int kQRQuietZone = 4;

// The shared library that holds the encoder, by its soname ("libqrencode.so.4").
extern const char kQREncodeLibrary[];

// The drawing of `text` in UTF-8, each line ending with "\n"; nullopt when the text is empty,
// does not fit any QR version at level L, or `library` (tests name another) cannot be loaded
// or lacks the encoder.
std::optional<std::string> DrawQR(std::string_view text, const char* library = kQREncodeLibrary);

}  // namespace marvek::cli
