// The device state file: the one record marvekd keeps across restarts (the installation's
// device key, the panel's device id and name, the tokens and their expiry, the autoconnect
// setting and the last server). It is indented JSON in a regular file owned by root or by the
// service's user, mode 0600, and every save replaces it whole and atomically through an
// exclusive temporary file, fsync and rename.
//
// Thread safety: State is a plain value. A Store serialises its Load and Save with its own
// mutex, the innermost lock of the service; it never calls back into its caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace marvek::state {

inline constexpr const char* kDefaultPath = "/var/lib/marvek/state.json";

// The file belongs to a user other than root and the service's own user.
inline const base::Error ErrForeignOwner = base::Error::New("state file is owned by another user");

// The persisted record; the file's keys follow the order of the fields.
struct State {
  int64_t Schema = 0;             // "schema": format version; every save writes 1
  std::string DeviceKey;          // "device_key": 64 lower-case hex digits, made once
  std::string DeviceID;           // "device_id": assigned by the panel at registration
  std::string DeviceName;         // "device_name": the name registered; survives sign-out
  std::string AccessToken;        // "access_token"
  std::string RefreshToken;       // "refresh_token"
  base::Time AccessExpiresAt;     // "access_expires_at": always written, zero time when unset
  bool AutoConnect = false;       // "autoconnect": reconnect to the last server at start
  std::string LastServerID;       // "last_server_id"
  std::string LastServerName;     // "last_server_name"
  std::string LastServerCountry;  // "last_server_country"
  std::string KillSwitch;         // "kill_switch": "on" or "always"; empty (omitted) when off

  // Signed in: a device id and a refresh token (an access token is not needed).
  bool LoggedIn() const;
  // Forgets the sign-in: everything but Schema, DeviceKey, DeviceName and KillSwitch is emptied.
  void ClearSession();

  bool operator==(const State&) const = default;
};

// A mode is acceptable for the state file when it is a regular file granting nothing to group
// or others; the owner's own bits do not matter.
bool ModeOK(mode_t mode);

// 32 bytes from the kernel's random source as 64 lower-case hex digits.
base::Result<std::string> NewDeviceKey();

// What Load found: the record, and whether the file's permissions had to be tightened to 0600.
struct Loaded {
  State state;
  bool tightened = false;
};

// How a save reaches the disk: replaces the file at `path` by `data` durably, naming its
// temporary file from `tempPattern` (base::WriteFileAtomic's contract). The storage seam: tests
// put a slow or failing disk here.
using Writer = std::function<base::Error(const std::string& path, std::string_view data, std::string_view tempPattern)>;

class Store {
 public:
  // An empty path means kDefaultPath; an empty writer is base::WriteFileAtomic.
  explicit Store(std::string path, Writer write = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // Reads the file. A missing file gives a fresh record (Schema 1, nothing else) and writes
  // nothing. A symbolic link or other non-regular file, a foreign owner or a damaged record is
  // an error, and the file's contents are never changed; a mode open to group or others is
  // tightened to 0600 and reported.
  base::Result<Loaded> Load() EXCLUDES(mu_);

  // Writes the whole record (with Schema 1) in place of the file, creating its directory with
  // mode 0700 when missing. On failure the old file is unchanged and no temporary file remains.
  [[nodiscard]] base::Error Save(State s) EXCLUDES(mu_);

  // Removes the temporary files a save killed midway left beside the file (they may hold the
  // device key and tokens). Call it at start, before anything saves.
  void RemoveLeftovers() EXCLUDES(mu_);

 private:
  const std::string path_;
  const Writer write_;
  base::Mutex mu_;  // serialises Load and Save
};

// The file's text of a record, and the record of a file's text (strict: a member of the wrong
// JSON type fails it, absent and null members stay empty, unknown members are ignored).
std::string Encode(const State& s);
base::Result<State> Decode(std::string_view text);

// A Store for `path` (empty: kDefaultPath).
Store NewStore(std::string path);

}  // namespace marvek::state
