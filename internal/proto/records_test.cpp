/*
 * Pins the exact JSON text the control records encode to, and how decoding treats missing, null,
 * unknown and mistyped values. Encoding cases build a record and compare its dumped bytes;
 * decoding cases parse a text, fill a record and compare fields; round trips chain the two. The
 * tests run in a fixture that fixes the local zone, because times are written with the local
 * offset and the expected strings would otherwise depend on the machine. A decode returns an error
 * that is true on failure, so ASSERT_FALSE around it means success.
 */
#include "internal/proto/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "internal/base/json.h"
#include "testing/zone.h"

namespace marvek::proto {
namespace {

// Yields the whole encoded text, so the comparisons below also pin key order, spacing and which
// keys are left out, not just the values.
template <class T>
std::string enc(const T& v) {
  return base::Dump(ToJson(v));
}

// Text that is not JSON fails the calling test here, so a rejection case cannot pass merely
// because its text was malformed. An error from FromJson is only returned, and the caller decides
// whether it was expected.
template <class T>
base::Error dec(const std::string& text, T& out) {
  auto j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  if (!j.ok()) return j.error();
  return FromJson(*j, out);
}

// Runs each test in a fixed local zone, restoring the machine's afterwards.
class RecordsTest : public ::testing::Test {
 protected:
  // Must run before the encoding it is meant to affect: a Time is an instant without a zone, and
  // the offset is chosen when it is turned into text.
  void UseZone(const char* tz) { zone_.Set(tz); }

 private:
  // POSIX zone strings count hours west of UTC as positive, so the 5 here appears as -05:00 in
  // encoded times.
  marvek::testing::ScopedZone zone_{"EST5"};  // five hours west of UTC, no daylight saving
};

// 2023-11-14T22:13:20.12Z
const base::Time kUp = base::Time::FromUnix(1700000000, 120000000);

// The device's lastSeenAt and the last server's city and protocols are empty, so their keys are
// missing from the encoding. paused, lastError and killSwitch stay unset for the tests to add.
Status connectedStatus() {
  Status s;
  s.version = "1.9.2";
  s.state = kStateConnected;
  s.loggedIn = true;
  s.device = Device{.id = "dev-1", .name = "box (headless)", .platform = "linux", .lastSeenAt = ""};
  s.server = ConnectedServer{.id = "s1",
                             .name = "Frankfurt 1",
                             .country = "DE",
                             .city = "Frankfurt",
                             .protocols = {"vless-reality", "hysteria2"}};
  s.since = kUp;
  s.autoConnect = true;
  s.lastServer = ConnectedServer{.id = "s1", .name = "Frankfurt 1", .country = "DE", .city = "", .protocols = {}};
  return s;
}

// logged_in and autoconnect are written even when false, while unset records, the time and empty
// strings leave no key at all.
TEST_F(RecordsTest, SignedOutStatusCarriesOnlyTheAlwaysKeys) {
  Status s;
  s.version = "1.9.2";
  s.state = kStateLoggedOut;
  EXPECT_EQ(enc(s), R"({"version":"1.9.2","state":"logged_out","logged_in":false,"autoconnect":false})");
  s.autoConnect = true;
  s.lastError = "the account signed this device out";
  EXPECT_EQ(enc(s), R"({"version":"1.9.2","state":"logged_out","logged_in":false,"autoconnect":true,)"
                    R"("last_error":"the account signed this device out"})");
}

TEST_F(RecordsTest, ConnectedStatusInFieldOrderWithLocalOffset) {
  Status s = connectedStatus();
  s.paused = Paused{.deviceLimit = 3, .activeDevices = {}};
  s.lastError = "sing-box exited: exit status 1";
  // 22:13:20 UTC less five hours gives 17:13:20, and the 120000000 nanoseconds print as .12
  // without trailing zeros. The device line needs the j delimiter because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(enc(s), R"({"version":"1.9.2","state":"connected","logged_in":true,)"
                    R"j("device":{"id":"dev-1","name":"box (headless)","platform":"linux"},)j"
                    R"("server":{"id":"s1","name":"Frankfurt 1","country":"DE","city":"Frankfurt",)"
                    R"("protocols":["vless-reality","hysteria2"]},)"
                    R"("since":"2023-11-14T17:13:20.12-05:00",)"
                    R"("paused":{"device_limit":3,"active_devices":null},)"
                    R"("autoconnect":true,"last_server":{"id":"s1","name":"Frankfurt 1","country":"DE"},)"
                    R"("last_error":"sing-box exited: exit status 1"})");
}

// The setting rides after every other key, so a status without it is the same bytes as
// before it existed; it is kept while signed out.
TEST_F(RecordsTest, KillSwitchIsTheLastStatusKeyAndOnlyWhenSet) {
  Status connected = connectedStatus();
  connected.lastError = "sing-box exited: exit status 1";
  Status signedOut;
  signedOut.version = "1.9.2";
  signedOut.state = kStateLoggedOut;
  // The two statuses end in different keys, last_error and autoconnect, so the position of
  // kill_switch is checked after both. s is a copy, and its text is taken before a mode is set.
  for (Status s : {connected, signedOut}) {
    const std::string without = enc(s);
    ASSERT_EQ(without.back(), '}');
    EXPECT_EQ(without.find("kill_switch"), std::string::npos) << without;
    for (const char* mode : {kKillSwitchOn, kKillSwitchAlways}) {
      s.killSwitch = mode;
      // Drops the closing brace and appends the new key: a text ending in "autoconnect":false}
      // must become one ending in "autoconnect":false,"kill_switch":"on"}.
      EXPECT_EQ(enc(s), without.substr(0, without.size() - 1) + R"(,"kill_switch":")" + mode + "\"}");
      Status back;
      ASSERT_FALSE(dec(enc(s), back));
      EXPECT_EQ(back, s);
    }
  }
}

// Unlike the status, these records write the mode even when it is empty or "off".
TEST_F(RecordsTest, KillSwitchRecordsAlwaysCarryTheMode) {
  EXPECT_EQ(enc(KillSwitchArgs{.mode = kKillSwitchOn}), R"({"mode":"on"})");
  EXPECT_EQ(enc(KillSwitchArgs{}), R"({"mode":""})");
  EXPECT_EQ(enc(KillSwitchInfo{.mode = kKillSwitchOff}), R"({"mode":"off"})");
  EXPECT_EQ(enc(KillSwitchInfo{.mode = kKillSwitchAlways}), R"({"mode":"always"})");

  KillSwitchInfo info;
  ASSERT_FALSE(dec(R"({"mode":"always","extra":[1]})", info));
  EXPECT_EQ(info.mode, "always");
  KillSwitchArgs args{.mode = "on"};
  // The record starts at "on", so the empty mode afterwards shows that decoding null resets the
  // field instead of leaving the old value in place.
  ASSERT_FALSE(FromJson(base::Json(nullptr), args));  // no "args": only asks
  EXPECT_EQ(args.mode, "");
  args.mode = "on";
  ASSERT_FALSE(dec(R"({"mode":null})", args));
  EXPECT_EQ(args.mode, "");
}

TEST_F(RecordsTest, TimesInUTCEndInZ) {
  // Replaces the fixture's zone before anything is encoded; the same instant that prints with
  // -05:00 elsewhere now ends in Z.
  UseZone("UTC0");
  Status s;
  s.since = kUp;
  EXPECT_EQ(ToJson(s)["since"], "2023-11-14T22:13:20.12Z");
  // expiresAt is a whole second, so its text has no fraction, unlike kUp above.
  LoginInfo l{.code = "ABCD-1234",
              .url = "https://example.test/link",
              .expiresAt = base::Time::FromUnix(1700000000),
              .deviceName = "box (headless)"};
  EXPECT_EQ(enc(l), R"({"code":"ABCD-1234","url":"https://example.test/link","expires_at":"2023-11-14T22:13:20Z",)"
                    R"j("device_name":"box (headless)"})j");
}

// The same empty list encodes as null in one record and as [] in the other, so the two cannot
// share one rule for empty lists.
TEST_F(RecordsTest, EmptyDeviceListsNullInPausedEmptyInActivateResult) {
  EXPECT_EQ(enc(Paused{.deviceLimit = 2, .activeDevices = {}}), R"({"device_limit":2,"active_devices":null})");
  EXPECT_EQ(enc(ActivateResult{}), R"({"suspended":[]})");

  // lastSeenAt is plain text, not a Time: its Z survives although the local zone is five hours
  // west. The second device shows platform and last_seen_at dropped when empty.
  std::vector<Device> two = {{.id = "a", .name = "laptop", .platform = "windows", .lastSeenAt = "2024-05-01T10:00:00Z"},
                             {.id = "b", .name = "phone", .platform = "", .lastSeenAt = ""}};
  EXPECT_EQ(enc(Paused{.deviceLimit = 2, .activeDevices = two}),
            R"({"device_limit":2,"active_devices":[{"id":"a","name":"laptop","platform":"windows",)"
            R"("last_seen_at":"2024-05-01T10:00:00Z"},{"id":"b","name":"phone"}]})");
  EXPECT_EQ(enc(ActivateResult{.suspended = two}),
            R"({"suspended":[{"id":"a","name":"laptop","platform":"windows","last_seen_at":"2024-05-01T10:00:00Z"},)"
            R"({"id":"b","name":"phone"}]})");
}

// A false removeDevice is omitted, but a false enabled is written. LoginState keeps its state and
// drops only an empty message.
TEST_F(RecordsTest, ArgumentRecordsOmitEmptyValues) {
  EXPECT_EQ(enc(ConnectArgs{}), "{}");
  EXPECT_EQ(enc(ConnectArgs{.serverID = "s1", .country = ""}), R"({"server_id":"s1"})");
  EXPECT_EQ(enc(ConnectArgs{.serverID = "", .country = "DE"}), R"({"country":"DE"})");
  EXPECT_EQ(enc(LogoutArgs{}), "{}");
  EXPECT_EQ(enc(LogoutArgs{.removeDevice = true}), R"({"remove_device":true})");
  EXPECT_EQ(enc(AutoConnectArgs{}), R"({"enabled":false})");
  EXPECT_EQ(enc(LoginState{.state = kLoginPending, .message = ""}), R"({"state":"pending"})");
  EXPECT_EQ(enc(LoginState{.state = kLoginFailed, .message = "boom"}), R"({"state":"failed","message":"boom"})");
}

TEST_F(RecordsTest, ServersAlwaysAnArrayAndEntriesKeepTheirAlwaysKeys) {
  EXPECT_EQ(enc(std::vector<Server>{}), "[]");
  // A default entry still carries six keys with empty strings; region and protocols are the ones
  // left out.
  EXPECT_EQ(enc(std::vector<Server>{Server{}}),
            R"([{"id":"","name":"","country":"","city":"","status":"","load":""}])");
  Server s{.id = "s1",
           .name = "Oslo 2",
           .country = "NO",
           .city = "Oslo",
           .region = "EU",
           .status = "online",
           .load = "12%",
           .protocols = {"tuic"}};
  EXPECT_EQ(enc(s), R"({"id":"s1","name":"Oslo 2","country":"NO","city":"Oslo","region":"EU","status":"online",)"
                    R"("load":"12%","protocols":["tuic"]})");
}

// Equality is checked on the decoded values, so the time must come back as the same instant,
// fraction included, from its local-offset text, and omitted keys must return as empty.
TEST_F(RecordsTest, RecordsSurviveTheirOwnEncoding) {
  Status s = connectedStatus();
  s.paused = Paused{.deviceLimit = 1, .activeDevices = {{.id = "a", .name = "n", .platform = "p", .lastSeenAt = "t"}}};
  Status back;
  ASSERT_FALSE(dec(enc(s), back));
  EXPECT_EQ(back, s);

  std::vector<Server> servers = {{.id = "s1",
                                  .name = "a",
                                  .country = "DE",
                                  .city = "B",
                                  .region = "",
                                  .status = "online",
                                  .load = "1",
                                  .protocols = {"x", "y"}}};
  std::vector<Server> serversBack;
  ASSERT_FALSE(dec(enc(servers), serversBack));
  EXPECT_EQ(serversBack, servers);

  LoginInfo l{.code = "c", .url = "u", .expiresAt = kUp, .deviceName = "d"};
  LoginInfo lBack;
  ASSERT_FALSE(dec(enc(l), lBack));
  EXPECT_EQ(lBack, l);
}

TEST_F(RecordsTest, MissingNullAndUnknownKeysReadAsEmpty) {
  // Seeded with true, because a default record could not show whether decoding null clears the old
  // value. The same goes for enabled and the one-entry server list below.
  LogoutArgs logout{.removeDevice = true};
  ASSERT_FALSE(FromJson(base::Json(nullptr), logout));  // no "args" at all
  EXPECT_FALSE(logout.removeDevice);
  ASSERT_FALSE(dec(R"({"remove_device":false})", logout));
  EXPECT_FALSE(logout.removeDevice);

  AutoConnectArgs ac{.enabled = true};
  ASSERT_FALSE(dec("{}", ac));
  EXPECT_FALSE(ac.enabled);

  ConnectArgs c;
  // An unknown key is skipped whatever its value holds, and a null string reads as empty rather
  // than as a wrong type.
  ASSERT_FALSE(dec(R"({"country":"DE","future":{"x":[1,2]},"server_id":null})", c));
  EXPECT_EQ(c, (ConnectArgs{.serverID = "", .country = "DE"}));

  Status s;
  ASSERT_FALSE(dec(R"({"state":"logged_out","device":null,"paused":null,"extra":1})", s));
  EXPECT_EQ(s.state, "logged_out");
  EXPECT_FALSE(s.device);
  EXPECT_FALSE(s.paused);
  EXPECT_FALSE(s.since);

  Paused p;
  // Null is what an empty list encodes to in this record, so decoding has to accept it.
  ASSERT_FALSE(dec(R"({"device_limit":2,"active_devices":null})", p));
  EXPECT_EQ(p, (Paused{.deviceLimit = 2, .activeDevices = {}}));

  std::vector<Server> servers = {Server{}};
  ASSERT_FALSE(FromJson(base::Json(nullptr), servers));
  EXPECT_TRUE(servers.empty());
}

// Decodes `text` into a record that already holds a value; the record must fail and stay as
// it was.
template <class T>
void expectRejected(const std::string& text, T seed) {
  // Works on a copy, so a field written before the failure is noticed shows up as a difference
  // from the seed.
  T out = seed;
  base::Error err = dec(text, out);
  EXPECT_TRUE(err) << text;
  EXPECT_EQ(out, seed) << text;
}

TEST_F(RecordsTest, WrongTypeFailsTheWholeRecord) {
  // The valid country beside the bad server_id must not reach the record, and "keep" must survive:
  // nothing may be stored until the whole object has decoded.
  expectRejected(R"({"server_id":5,"country":"DE"})", ConnectArgs{.serverID = "keep", .country = ""});
  expectRejected(R"({"remove_device":"yes"})", LogoutArgs{});
  expectRejected(R"({"enabled":1})", AutoConnectArgs{.enabled = true});
  expectRejected(R"(["enabled"])", AutoConnectArgs{});
  expectRejected(R"({"version":"1.9.2","logged_in":"true"})", Status{});
  expectRejected(R"({"device":{"id":1}})", Status{});
  expectRejected(R"({"device":"dev-1"})", Status{});
  // Here the type is right, a string, but it does not parse as a time; that fails the record just
  // as the number on the next line does.
  expectRejected(R"({"since":"yesterday"})", Status{});
  expectRejected(R"({"since":0})", Status{});
  expectRejected(R"({"server":{"id":"s","protocols":"tuic"}})", Status{});
  expectRejected(R"({"last_server":{"protocols":["tuic",7]}})", Status{});
  // 2.5 is a JSON number, yet the limit takes whole numbers only, so it is refused rather than
  // rounded.
  expectRejected(R"({"paused":{"device_limit":2.5}})", Status{});
  Status withKillSwitch;
  withKillSwitch.killSwitch = kKillSwitchOn;
  // The state is valid and the seed's mode is set, so neither may change when kill_switch turns
  // out to be a boolean.
  expectRejected(R"({"state":"connected","kill_switch":true})", withKillSwitch);
  expectRejected(R"({"mode":1})", KillSwitchArgs{.mode = "always"});
  expectRejected(R"(["on"])", KillSwitchArgs{});
  expectRejected(R"({"mode":{"on":true}})", KillSwitchInfo{.mode = "off"});
  expectRejected(R"("on")", KillSwitchInfo{});
  expectRejected(R"({"device_limit":"3"})", Paused{});
  expectRejected(R"({"active_devices":{"id":"a"}})", Paused{});
  expectRejected(R"({"active_devices":[{"name":false}]})", Paused{});
  expectRejected(R"({"suspended":"none"})", ActivateResult{});
  expectRejected(R"({"suspended":[1]})", ActivateResult{});
  expectRejected(R"({"expires_at":"soon"})", LoginInfo{});
  expectRejected(R"({"state":["pending"]})", LoginState{});
  expectRejected(R"({"load":12})", Server{});
  // The list is the bare array itself; an object wrapping it is refused.
  expectRejected(R"({"servers":[]})", std::vector<Server>{});
  // One bad entry fails the whole list, so the good first entry must not be left in it.
  expectRejected(R"([{"id":"a"},{"status":1}])", std::vector<Server>{});
}

TEST_F(RecordsTest, NestedMismatchNamesTheFieldPath) {
  Status s;
  // The path starts with the record's type name and continues with JSON keys. The type at the end
  // is the one expected there: string for a plain field, ConnectedServer for a nested record.
  EXPECT_EQ(dec(R"({"device":{"id":1}})", s).text(),
            "json: cannot unmarshal number into field Status.device.id of type string");
  EXPECT_EQ(dec(R"({"server":[]})", s).text(),
            "json: cannot unmarshal array into field Status.server of type ConnectedServer");
}

}  // namespace
}  // namespace marvek::proto
