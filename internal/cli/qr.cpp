#include "internal/cli/qr.h"

#include <dlfcn.h>
// Declarations only: the library itself is loaded at run time.
#include <qrencode.h>

#include <memory>
#include <vector>

namespace marvek::cli {

namespace {

struct Unload {
  void operator()(void* handle) const { ::dlclose(handle); }
};

constexpr std::string_view kBoth = "\u2588";   // FULL BLOCK: upper and lower light
constexpr std::string_view kUpper = "\u2580";  // UPPER HALF BLOCK: upper light, lower dark
constexpr std::string_view kLower = "\u2584";  // LOWER HALF BLOCK: upper dark, lower light
constexpr std::string_view kNone = " ";        // both dark

}  // namespace

// Set by the build from the version of the library whose header is compiled in.
const char kQREncodeLibrary[] = MARVEK_QRENCODE_LIBRARY;

std::optional<std::string> DrawQR(std::string_view text, const char* library) {
  if (text.empty()) return std::nullopt;  // libqrencode refuses empty input
  std::unique_ptr<void, Unload> lib(::dlopen(library, RTLD_NOW | RTLD_LOCAL));
  if (!lib) return std::nullopt;
  auto encodeData = reinterpret_cast<decltype(&QRcode_encodeData)>(::dlsym(lib.get(), "QRcode_encodeData"));
  auto codeFree = reinterpret_cast<decltype(&QRcode_free)>(::dlsym(lib.get(), "QRcode_free"));
  if (!encodeData || !codeFree) return std::nullopt;
  auto freeCode = [codeFree](QRcode* c) { codeFree(c); };
  std::unique_ptr<QRcode, decltype(freeCode)> code(
      encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L),
      freeCode);
  if (!code || code->width <= 0) return std::nullopt;

  // The symbol with its quiet zone as a grid of dark flags (bit 0 of each module byte).
  const int symbol = code->width;
  const int size = symbol + 2 * kQRQuietZone;
  std::vector<bool> dark(static_cast<size_t>(size) * size, false);
  for (int y = 0; y < symbol; ++y)
    for (int x = 0; x < symbol; ++x)
      dark[static_cast<size_t>(y + kQRQuietZone) * size + x + kQRQuietZone] =
          (code->data[static_cast<size_t>(y) * symbol + x] & 1) != 0;
  code.reset();
  lib.reset();

  auto at = [&](int y, int x) { return dark[static_cast<size_t>(y) * size + x]; };
  std::string out;
  out.reserve(static_cast<size_t>((size + 1) / 2) * (size * kBoth.size() + 1));
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      const bool upperLight = !at(y, x);
      if (y + 1 == size) {
        out += upperLight ? kUpper : kNone;  // last line of an odd row count: one row
        continue;
      }
      const bool lowerLight = !at(y + 1, x);
      out += upperLight ? (lowerLight ? kBoth : kUpper) : (lowerLight ? kLower : kNone);
    }
    out += '\n';
  }
  return out;
}

}  // namespace marvek::cli
