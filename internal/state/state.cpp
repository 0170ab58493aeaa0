/*
 * Turns the device record into JSON text and back, and moves it between memory and one file on
 * disk. Load works down a chain of checks, from lstat through owner, open and fstat to mode and
 * decoding, and returns at the first failure. Save encodes the record and hands the text to the
 * writer its Store was built with. Load, Save and RemoveLeftovers hold the Store's mutex for their
 * whole run; two Stores on one path share no lock.
 */
#include "internal/state/state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "internal/base/atomic_file.h"
#include "internal/base/fd.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/state/owner_linux.h"

namespace marvek::state {

namespace {

// The temporary file of a save: ".state-<digits>.tmp" beside the state file.
constexpr std::string_view kTempPattern = ".state-*.tmp";

base::Error notRegular(const std::string& path) { return base::Error::New(path + " is not a regular file"); }

}  // namespace

// ---- Encoding ----

std::string Encode(const State& s) {
  base::OJson j = base::OJson::object();
  j["schema"] = s.Schema;
  j["device_key"] = s.DeviceKey;
  auto text = [&](const char* key, const std::string& v) {
    // Decode leaves an absent member empty, so omitting an empty string loses nothing.
    if (!v.empty()) j[key] = v;
  };
  text("device_id", s.DeviceID);
  text("device_name", s.DeviceName);
  text("access_token", s.AccessToken);
  text("refresh_token", s.RefreshToken);
  j["access_expires_at"] = s.AccessExpiresAt.RFC3339();
  if (s.AutoConnect) j["autoconnect"] = true;
  text("last_server_id", s.LastServerID);
  text("last_server_name", s.LastServerName);
  text("last_server_country", s.LastServerCountry);
  text("kill_switch", s.KillSwitch);
  return base::Dump(j, 2);
}

// Anything but an object is not a record.
base::Result<State> Decode(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) {
    return base::Error::New("json: cannot unmarshal " + base::JsonTypeName(*j) + " into value of type State");
  }
  State s;
  base::Reader r(*j, "State");
  r.Int("schema", s.Schema)
      .Str("device_key", s.DeviceKey)
      .Str("device_id", s.DeviceID)
      .Str("device_name", s.DeviceName)
      .Str("access_token", s.AccessToken)
      .Str("refresh_token", s.RefreshToken)
      .Time("access_expires_at", s.AccessExpiresAt)
      .Bool("autoconnect", s.AutoConnect)
      .Str("last_server_id", s.LastServerID)
      .Str("last_server_name", s.LastServerName)
      .Str("last_server_country", s.LastServerCountry)
      .Str("kill_switch", s.KillSwitch);
  // One check covers the whole chain, so a member of the wrong type rejects the record instead of
  // returning it half filled.
  if (r.Err()) return r.Err();
  return s;
}

// ---- State ----

bool State::LoggedIn() const { return !DeviceID.empty() && !RefreshToken.empty(); }

void State::ClearSession() {
  DeviceID.clear();
  AccessToken.clear();
  RefreshToken.clear();
  // Encode still writes this zero time, as 0001-01-01T00:00:00Z.
  AccessExpiresAt = base::Time();
  AutoConnect = false;
  LastServerID.clear();
  LastServerName.clear();
  LastServerCountry.clear();
}

// 0640 & 0077 is 0040, so it fails; 0700 & 0077 is 0 and passes. `mode` must carry the type bits:
// a bare 0600 is refused.
bool ModeOK(mode_t mode) { return S_ISREG(mode) && (mode & 0077) == 0; }

base::Result<std::string> NewDeviceKey() {
  unsigned char buf[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at `got` until all 32 are filled.
  while (got < sizeof buf) {
    const ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * sizeof buf);
  for (unsigned char b : buf) {
    // High half first: the byte 0xa7 becomes "a7".
    key += kHex[b >> 4];
    key += kHex[b & 0x0f];
  }
  return key;
}

// ---- Store ----

void Store::RemoveLeftovers() {
  // Sharing the mutex with Save keeps this from deleting a temporary file that the same Store is
  // still writing.
  base::MutexLock lock(mu_);
  base::RemoveTemporaries(base::DirOf(path_), kTempPattern);
}

Store::Store(std::string path, Writer write)
    : path_(path.empty() ? kDefaultPath : std::move(path)), write_(write ? std::move(write) : base::WriteFileAtomic) {}

// A Store can be neither copied nor moved; returning the temporary builds it directly in the
// caller's object.
Store NewStore(std::string path) { return Store(std::move(path)); }

base::Result<Loaded> Store::Load() {
  base::MutexLock lock(mu_);

  // lstat examines a link itself, so a dangling link is refused as non-regular rather than taken
  // for a missing file.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      Loaded fresh;
      fresh.state.Schema = 1;
      return fresh;
    }
    return base::FromErrno(errno, "lstat", path_);
  }
  if (!S_ISREG(st.st_mode)) return notRegular(path_);
  if (base::Error err = checkOwner(st)) return base::Prefix(path_ + ": ", err);

  // O_NOFOLLOW and the identity check below make sure the file read is the one examined,
  // not a link or another file swapped in meanwhile; O_NONBLOCK keeps a swapped-in pipe from
  // blocking the open.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return notRegular(path_);
    return base::FromErrno(errno, "open", path_);
  }
  base::UniqueFd closer(fd);
  struct stat fst {};
  if (::fstat(fd, &fst) != 0) return base::FromErrno(errno, "stat", path_);
  if (!S_ISREG(fst.st_mode)) return notRegular(path_);
  if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) {
    return base::Error::New(path_ + " was replaced while it was being loaded");
  }

  Loaded out;
  if (!ModeOK(fst.st_mode)) {
    // Runs before decoding, so a damaged file is tightened too, though `tightened` is then lost
    // with the error.
    if (::fchmod(fd, 0600) != 0) {
      return base::Prefix("tightening " + path_ + ": ", base::FromErrno(errno, "chmod", path_));
    }
    out.tightened = true;
  }

  auto data = base::ReadAll(fd, path_);
  if (!data.ok()) return data.error();
  auto s = Decode(*data);
  if (!s.ok()) return base::Prefix(path_ + " is damaged: ", s.error());
  out.state = std::move(*s);
  // A missing or zero schema counts as 1; another value, such as 7, reaches the caller as read.
  if (out.state.Schema == 0) out.state.Schema = 1;
  return out;
}

base::Error Store::Save(State s) {
  base::MutexLock lock(mu_);

  // `s` is this call's own copy, so the caller's Schema is unaffected.
  s.Schema = 1;
  const std::string data = Encode(s);
  const std::string dir = base::DirOf(path_);
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  return write_(path_, data, kTempPattern);
}

}  // namespace marvek::state
