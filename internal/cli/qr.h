// The QR code of the sign-in link, drawn as text for a terminal. The text is encoded byte for
// byte (8-bit mode) at error-correction level L in the smallest version that holds it, with the
// mask chosen by libqrencode, and drawn with a quiet zone of 4 light modules on each side. Two
// module rows share one text line, using half blocks; light modules are drawn in the terminal's
// text colour and dark modules are left blank. Keeps no state; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marvek::cli {

// Width of the light margin drawn around the symbol, in modules.
inline constexpr int kQRQuietZone = 4;

// The drawing of `text` in UTF-8, each line ending with "\n"; nullopt when the text is empty or
// does not fit any QR version at level L.
std::optional<std::string> DrawQR(std::string_view text);

}  // namespace marvek::cli
