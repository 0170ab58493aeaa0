/*
 * Checks statusText on records built by hand, with no board or thread involved. The first test
 * runs a table of states, servers, failure texts and reasons against the exact line wanted. The
 * second passes in names with control characters and an overlong failure text, and looks at the
 * cleaned and clipped result. serverText and oneLine are exercised through statusText, not called
 * directly.
 */
#include "internal/daemon/status_text.h"

#include <gtest/gtest.h>

namespace marvek::daemon {
namespace {

proto::Status status(const char* state, std::optional<proto::ConnectedServer> server = std::nullopt,
                     std::string lastError = "", std::string killSwitch = "") {
  proto::Status s;
  s.state = state;
  // The std::string makes this a comparison of the text, not of two pointers.
  s.loggedIn = state != std::string(proto::kStateLoggedOut);
  s.server = std::move(server);
  s.lastError = std::move(lastError);
  s.killSwitch = std::move(killSwitch);
  return s;
}

// The city is left empty, so the cases expect "Frankfurt 1 (DE)" with the country alone in the
// brackets.
const proto::ConnectedServer kFrankfurt{"de-1", "Frankfurt 1", "DE", "", {"vless"}};

TEST(StatusText, SaysTheStateTheServerAndWhy) {
  const struct {
    proto::Status status;
    std::string why, want;
  } cases[] = {
      {status(proto::kStateLoggedOut), "", "Signed out"},
      {status(proto::kStateLoggedOut, std::nullopt, "", "always"), "", "Signed out; kill switch always"},
      {status(proto::kStateDisconnected), "", "Disconnected"},
      {status(proto::kStateDisconnected, std::nullopt, "no server matches \"xx\""), "",
       "Disconnected: no server matches \"xx\""},
      {status(proto::kStateConnecting, kFrankfurt), "", "Connecting to Frankfurt 1 (DE)"},
      {status(proto::kStateConnecting, kFrankfurt, "cannot reach the panel"), "",
       "Connecting to Frankfurt 1 (DE): cannot reach the panel"},
      {status(proto::kStateConnected, kFrankfurt), "", "Connected to Frankfurt 1 (DE)"},
      {status(proto::kStateConnected, proto::ConnectedServer{"x-9", "", "", "", {}}), "", "Connected to x-9"},
      {status(proto::kStateConnected, proto::ConnectedServer{"p", "Paris", "FR", "Paris", {}}, "", "on"), "",
       "Connected to Paris (Paris, FR); kill switch on"},
      // The session's reason first; the last error stands in when it gave none.
      {status(proto::kStateReconnecting, kFrankfurt, "the tunnel process exited; reconnecting"),
       "the tunnel process exited", "Reconnecting: the tunnel process exited"},
      {status(proto::kStateReconnecting, kFrankfurt, "", "on"), "the network changed (uplink eth0 went down)",
       "Reconnecting: the network changed (uplink eth0 went down); kill switch on"},
      {status(proto::kStateReconnecting, kFrankfurt, "cannot reach the panel"), "",
       "Reconnecting: cannot reach the panel"},
      {status(proto::kStateReconnecting, kFrankfurt), "", "Reconnecting"},
  };
  // The wanted line is also the failure message, which shows which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(statusText(c.status, c.why), c.want) << c.want;
}

// A name from the panel cannot add a line (another notification variable) to the message,
// nor make it invalid UTF-8 or overlong; the kill switch's mode survives the clipping.
TEST(StatusText, KeepsThePanelsWordsOnOneValidLine) {
  // The line feed becomes one blank, and the carriage return and escape become the two before
  // "[2J". 0x7F and the pair C2 85 give one each, which with the space before the bracket makes
  // three. The lone 0xFF in the country becomes U+FFFD, the bytes EF BF BD.
  const proto::ConnectedServer forged{"1", "Evil\nREADY=1\r\x1b[2J\x7f\xc2\x85", "D\xff", "", {}};
  EXPECT_EQ(statusText(status(proto::kStateConnected, forged), ""), "Connected to Evil READY=1  [2J   (D\xef\xbf\xbd)");
  // "Disconnected: " and the 5000 letters make 5014 bytes before clipping.
  const std::string text =
      statusText(status(proto::kStateDisconnected, std::nullopt, std::string(5000, 'x'), "always"), "");
  EXPECT_LT(text.size(), 300u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The dots end the clipped part, so this also shows that the mode was added after the clipping.
  EXPECT_TRUE(text.ends_with("...; kill switch always")) << text;
}

}  // namespace
}  // namespace marvek::daemon
