// The HTTP transport of the panel client, over libcurl. One Transport serves every thread at
// the same time. Each request runs on a multi handle of its own while it is in flight, so a
// cancelled context wakes it at once (curl_multi_wakeup) instead of at the next progress
// tick. Finished multi handles go back to a small pool together with their open
// connections, so the next request, from any thread, reuses a kept-alive connection. A
// connection that may hold bytes no answer claimed (a 204 or 304 that announced a body,
// input that arrived while it was idle, a failed transfer) is closed instead. DNS
// answers and TLS sessions are shared between all handles through a share handle with
// locks. (libcurl does not support sharing the connection cache itself between threads, so
// connections stay with their pooled multi handle instead.) Certificate checks are libcurl's
// defaults; only http and https are allowed, redirects are not followed, no signals are used.
// Proxies are taken from the environment, except for loopback addresses.
// Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace marvek::api {

class Transport {
 public:
  struct Request {
    std::string method;  // "GET", "POST", "PUT", "DELETE"
    std::string url;
    std::vector<std::string> headers;      // "Name: value" lines
    std::optional<std::string> body;       // sent with Content-Length when present
    std::chrono::milliseconds timeout{0};  // overall limit; 0: none
    std::string caFile;                    // trust only this CA bundle; empty: the platform's
    size_t maxBody = 0;                    // the answer body is cut after this many bytes
    // SO_MARK of the sockets the request opens (0: none); a kept connection made with another
    // mark is closed rather than reused, so every packet of the request carries this one.
    uint32_t mark = 0;
  };
  struct Response {
    int status = 0;    // 0 when no answer arrived
    std::string body;  // at most maxBody bytes
    std::string date;  // the Date header as sent (at most 64 bytes); empty when there was none
    base::Error err;   // transport or read failure
  };

  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request; ends early, with an error wrapping the context's, when ctx ends.
  Response Send(const base::Context& ctx, const Request& req);

 private:
  static constexpr size_t kMaxIdle = 8;

  // A pooled multi handle and the socket of the HTTP/1 connection it keeps open, if any
  // (CURL_SOCKET_BAD otherwise). The socket stays open while the handle is idle: only the
  // handle's own transfers and its cleanup close it.
  struct Idle {
    CURLM* multi = nullptr;
    curl_socket_t fd = CURL_SOCKET_BAD;
    uint32_t mark = 0;  // of its connections' sockets
  };

  // An idle multi handle whose connections carry `mark` and hold no stray input, or a new one.
  CURLM* TakeMulti(uint32_t mark) EXCLUDES(poolMu_);
  void ReturnMulti(CURLM* multi, curl_socket_t fd, uint32_t mark) EXCLUDES(poolMu_);
  // The share handle's lock callbacks: libcurl takes a lock in one call and releases it in
  // another, which the analysis cannot follow.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) NO_THREAD_SAFETY_ANALYSIS;
  static void Unlock(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS;

  // Constant after construction.
  const std::string noProxy_;  // hosts never reached through a proxy
  CURLSH* share_ = nullptr;

  // Taken and released by libcurl through Lock and Unlock, one per kind of shared data.
  std::array<base::Mutex, CURL_LOCK_DATA_LAST> shareLocks_;

  base::Mutex poolMu_;
  std::vector<Idle> idle_ GUARDED_BY(poolMu_);  // each keeps its open connections
};

}  // namespace marvek::api
