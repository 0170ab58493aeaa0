#include "internal/api/transport.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/base/defer.h"
#include "internal/base/poll.h"

namespace marvek::api {

namespace {

// Gives every socket of a marked request its routing mark (SO_MARK, which needs CAP_NET_ADMIN);
// a socket that cannot carry it fails the request rather than go out unmarked.
int markSocket(void* data, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const unsigned int mark = *static_cast<const uint32_t*>(data);
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects the answer body up to its cap; at the cap it stops the transfer, and the rest of
// the answer is ignored.
struct Sink {
  std::string* body;
  size_t cap;
  bool capped = false;

  static size_t Write(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Sink*>(self);
    const size_t len = size * n;
    const size_t room = s->cap - s->body->size();
    // No exception may cross back into libcurl: out of memory ends the transfer.
    try {
      if (len <= room) {
        s->body->append(data, len);
        return len;
      }
      s->body->append(data, room);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    s->capped = true;
    return 0;  // a short count ends the transfer
  }
};

// Follows the header lines of the answer, and of any interim answer before it, for whether
// the final answer announced a body.
struct HeaderWatch {
  bool announcesBody = false;
  // The answer's Date header, cut to a length no date needs.
  std::string date;

  static bool NameIs(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); i++) {
      const char a = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
      if (a != name[i]) return false;
    }
    return true;
  }

  static size_t Write(char* data, size_t size, size_t n, void* self) {
    auto* w = static_cast<HeaderWatch*>(self);
    const std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
      w->announcesBody = false;  // a new answer begins
      w->date.clear();
    } else if (NameIs(line, "date")) {
      const std::string_view value = line.substr(line.find(':') + 1);
      const size_t b = value.find_first_not_of(" \t");
      const size_t e = value.find_last_not_of(" \t\r\n");
      w->date = b == std::string_view::npos ? "" : std::string(value.substr(b, std::min<size_t>(e - b + 1, 64)));
    } else if (NameIs(line, "transfer-encoding")) {
      w->announcesBody = true;
    } else if (NameIs(line, "content-length")) {
      const std::string_view value = line.substr(line.find(':') + 1);
      w->announcesBody = value.find_first_not_of(" \t\r\n0") != std::string_view::npos;
    }
    return line.size();
  }
};

// libcurl reads no body after these statuses, whatever the headers announce: bytes that the
// server sends anyway stay on the connection.
bool Bodiless(long status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Whether the idle connection on `fd` holds bytes that no answer claimed, or was closed by
// the server. Nothing is due on an idle HTTP/1 connection; anything there would be read as
// the start of the next request's answer.
bool LeftoverInput(curl_socket_t fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Proxies come from the environment as usual, but loopback addresses are never proxied (as in
// Go's standard client): a proxy cannot reach the machine's own loopback services.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  const std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  return list.empty() ? "localhost,127.0.0.0/8,::1" : "localhost,127.0.0.0/8,::1," + list;
}

}  // namespace

Transport::Transport() : noProxy_(NoProxyList()) {
  GlobalInit();
  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Transport::~Transport() {
  for (const Idle& i : idle_) curl_multi_cleanup(i.multi);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void Transport::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Transport*>(self)->shareLocks_.at(static_cast<size_t>(data)).Lock();
}

void Transport::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Transport*>(self)->shareLocks_.at(static_cast<size_t>(data)).Unlock();
}

CURLM* Transport::TakeMulti(uint32_t mark) {
  for (;;) {
    Idle i;
    {
      base::MutexLock l(poolMu_);
      if (idle_.empty()) break;
      i = idle_.back();
      idle_.pop_back();
    }
    // Bytes that arrived while the connection was idle belong to no request: the connection
    // is closed with its handle rather than read from.
    if (i.mark == mark && (i.fd == CURL_SOCKET_BAD || !LeftoverInput(i.fd))) return i.multi;
    curl_multi_cleanup(i.multi);
  }
  return curl_multi_init();
}

void Transport::ReturnMulti(CURLM* multi, curl_socket_t fd, uint32_t mark) {
  {
    base::MutexLock l(poolMu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back({multi, fd, mark});
      return;
    }
  }
  curl_multi_cleanup(multi);
}

Transport::Response Transport::Send(const base::Context& ctx, const Request& req) {
  Response out;
  const std::string prefix = req.method + " \"" + req.url + "\": ";
  if (base::Error e = ctx.Err()) {
    out.err = base::Prefix(prefix, e);
    return out;
  }

  CURL* easy = curl_easy_init();
  CURLM* multi = easy != nullptr ? TakeMulti(req.mark) : nullptr;
  if (multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    out.err = base::Error::New(prefix + "cannot set up an HTTP transfer");
    return out;
  }

  CURLcode result = CURLE_OK;
  std::string multiError;
  curl_slist* headers = nullptr;
  // Set once the transfer ended cleanly on a connection that may carry the next request.
  bool reusable = false;
  curl_socket_t http1Fd = CURL_SOCKET_BAD;  // the kept HTTP/1 connection, checked before reuse
  // Released on every way out. A multi handle keeps its connections open for the next
  // request: one whose transfer failed, or whose connection may hold unread bytes, is
  // closed with them instead.
  base::Defer release([&] {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    if (reusable) {
      ReturnMulti(multi, http1Fd, req.mark);
    } else {
      curl_multi_cleanup(multi);
    }
  });
  for (const std::string& h : req.headers) {
    curl_slist* more = curl_slist_append(headers, h.c_str());
    if (more == nullptr) {
      out.err = base::Error::New(prefix + "cannot set up an HTTP transfer");
      return out;
    }
    headers = more;
  }
  char errbuf[CURL_ERROR_SIZE] = "";
  Sink sink{&out.body, req.maxBody};
  HeaderWatch watch;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Sink::Write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderWatch::Write);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &watch);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (share_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  if (req.mark != 0) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &markSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &req.mark);
  }
  if (req.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (!req.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.caFile.c_str());
  if (req.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST" || req.method == "PUT") {
    // An empty body, announced with Content-Length: 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  // The options above imply POST (with a body) or GET; any other method is named explicitly.
  const bool impliesPost = req.body || req.method == "POST" || req.method == "PUT";
  if (req.method != (impliesPost ? "POST" : "GET")) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());

  base::Error ended;
  bool done = false;
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) multiError = curl_multi_strerror(mc);
  if (multiError.empty()) {
    // Registered for the whole transfer: a cancel from another thread wakes the poll below
    // at once, and so does a context's source descriptor, which the poll watches too.
    base::OnCancel wake(ctx, [multi] { curl_multi_wakeup(multi); });
    std::vector<curl_waitfd> sources;
    for (int fd : ctx.SourceFds()) sources.push_back({fd, CURL_WAIT_POLLIN, 0});
    for (;;) {
      if (base::Error e = ctx.Err()) {
        ended = e;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc == CURLM_OK) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
          if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
            result = m->data.result;
            done = true;
          }
        }
        if (done) break;
        // A context's deadline wakes nobody: poll no longer than until it.
        int wait = base::PollTimeout(ctx.Deadline());
        if (wait < 0 || wait > 1000) wait = 1000;
        mc = curl_multi_poll(multi, sources.data(), static_cast<unsigned>(sources.size()), wait, nullptr);
      }
      if (mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
    }
  }

  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // HTTP/1 ends an answer by its headers alone, so a server that sent more than libcurl read
  // leaves the rest on the connection; HTTP/2 frames every byte and cannot be poisoned so.
  // Looked up while the finished transfer's connection is still known to the handle.
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  const bool http1 = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
  if (http1 && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &http1Fd) != CURLE_OK) http1Fd = CURL_SOCKET_BAD;
  reusable = done && result == CURLE_OK && !(http1 && Bodiless(code) && watch.announcesBody);

  // A status means the answer began: a failure after it is a failure to read the body.
  out.status = static_cast<int>(code);
  out.date = std::move(watch.date);
  if (ended) {
    out.err = base::Prefix(prefix, ended);
  } else if (!multiError.empty()) {
    out.err = base::Error::New(prefix + multiError);
  } else if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.capped)) {
    out.err = base::Error::New(prefix + (errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result)));
  }
  return out;
}

}  // namespace marvek::api
