/*
 * Builds the status line in steps: statusText picks the wording by state and adds the reason, then
 * oneLine cleans and clips the result. serverText passes names through unchanged, so the cleaning
 * has to come after it. The kill switch's mode is cleaned separately and added last.
 */
#include "internal/daemon/status_text.h"

#include "internal/base/unicode.h"

namespace marvek::daemon {

std::string serverText(const proto::ConnectedServer& server) {
  std::string out = server.name.empty() ? server.id : server.name;
  std::string where = server.city;
  // City "Paris" and country "FR" give "Paris, FR"; without a city it is just "FR", with no comma.
  if (!server.country.empty()) where += (where.empty() ? "" : ", ") + server.country;
  if (!where.empty()) out += " (" + where + ")";
  return out;
}

std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    // The width tells an invalid byte from a U+FFFD really present in the text, which takes three
    // bytes in UTF-8 and is copied as it stands.
    if (r.width == 1 && r.value == base::kRuneError) {
      base::AppendRune(out, base::kRuneError);
    } else if (r.value < 0x20 || r.value == 0x7F || (r.value >= 0x80 && r.value <= 0x9F)) {
      // One blank per character, not per byte: the two bytes of U+0085 become a single space.
      out += ' ';
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return base::ClipText(out);
}

std::string statusText(const proto::Status& s, std::string_view why) {
  // A reason or failure follows the state after ": ".
  auto with = [](std::string head, std::string_view reason) {
    return reason.empty() ? head : head + ": " + std::string(reason);
  };
  const std::string server = s.server ? serverText(*s.server) : "";
  std::string text;
  if (s.state == proto::kStateLoggedOut) {
    text = "Signed out";
  } else if (s.state == proto::kStateConnected) {
    text = "Connected to " + server;
  } else if (s.state == proto::kStateConnecting) {
    text = with("Connecting to " + server, s.lastError);
  } else if (s.state == proto::kStateReconnecting) {
    text = with("Reconnecting", why.empty() ? std::string_view(s.lastError) : why);
  } else {
    text = with("Disconnected", s.lastError);
  }
  // After the clipping, so the mode always shows.
  text = oneLine(text);
  if (!s.killSwitch.empty()) text += "; kill switch " + oneLine(s.killSwitch);
  return text;
}

}  // namespace marvek::daemon
