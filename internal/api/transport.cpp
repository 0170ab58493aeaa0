#include "internal/api/transport.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "internal/base/defer.h"
#include "internal/base/poll.h"

namespace marvek::api {

namespace {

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
  for (CURLM* m : idle_) curl_multi_cleanup(m);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void Transport::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Transport*>(self)->shareLocks_.at(static_cast<size_t>(data)).lock();
}

void Transport::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Transport*>(self)->shareLocks_.at(static_cast<size_t>(data)).unlock();
}

CURLM* Transport::TakeMulti() {
  {
    std::lock_guard<std::mutex> l(poolMu_);
    if (!idle_.empty()) {
      CURLM* m = idle_.back();
      idle_.pop_back();
      return m;
    }
  }
  return curl_multi_init();
}

void Transport::ReturnMulti(CURLM* multi) {
  {
    std::lock_guard<std::mutex> l(poolMu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(multi);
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
  CURLM* multi = easy != nullptr ? TakeMulti() : nullptr;
  if (multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    out.err = base::Error::New(prefix + "cannot set up an HTTP transfer");
    return out;
  }

  CURLcode result = CURLE_OK;
  std::string multiError;
  curl_slist* headers = nullptr;
  // Released on every way out; a multi handle that failed is not reused.
  base::Defer release([&] {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    if (multiError.empty()) {
      ReturnMulti(multi);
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

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Sink::Write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (share_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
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
    // at once.
    base::OnCancel wake(ctx, [multi] { curl_multi_wakeup(multi); });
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
        mc = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
      }
      if (mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
    }
  }

  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);

  // A status means the answer began: a failure after it is a failure to read the body.
  out.status = static_cast<int>(code);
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
