#include "update/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"

namespace lumadora::update {

namespace {

using Clock = std::chrono::steady_clock;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// RFC 6761 reserves ".invalid": such a name never resolves, so there is no point asking a
// resolver (and sending the name off the machine) to learn that.
bool InvalidHost(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return false;
  }
  std::string host = raw;
  curl_free(raw);
  for (char& ch : host) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  while (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  return host == "invalid" || host.ends_with(".invalid");
}

std::string HostOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* raw = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return url;
  }
  std::string host = raw;
  curl_free(raw);
  return host;
}

struct Transfer {
  const FetchOptions* opts = nullptr;
  CURL* curl = nullptr;
  Clock::time_point start;
  Clock::time_point last_progress;
  bool headers_done = false;
  bool refused_status = false;
  bool stopped_at_limit = false;
  int64_t received = 0;
  int64_t announced = -1;
  base::Error body_err;
  std::string timed_out;  // why a phase limit of ours ended the transfer
};

long ResponseCode(CURL* curl) {
  long code = 0;
  (void)curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  // A blank line ends a header block; an informational (1xx) block is followed by another,
  // and a redirect by the answer of the request it leads to.
  const long code = ResponseCode(t->curl);
  if ((line == "\r\n" || line == "\n") && code >= 200 && (code < 300 || code >= 400)) {
    t->headers_done = true;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->headers_done = true;
  // Anything but 200 is answered by its status; its body is not worth receiving.
  if (ResponseCode(t->curl) != 200) {
    t->refused_status = true;
    return 0;
  }
  size_t take = len;
  if (t->opts->max_body >= 0) {
    const int64_t room = t->opts->max_body - t->received;
    if (room <= 0) {
      t->stopped_at_limit = true;
      return 0;
    }
    take = std::min<size_t>(len, static_cast<size_t>(room));
  }
  if (t->opts->body) {
    if (base::Error err = t->opts->body(std::string_view(data, take)); !err.ok()) {
      t->body_err = std::move(err);
      return 0;
    }
  }
  t->received += static_cast<int64_t>(take);
  if (take < len) {
    t->stopped_at_limit = true;
    return 0;
  }
  return len;
}

// Called by the transfer about once a second, also while nothing arrives: the place to end a
// phase that takes too long, and to report progress.
int OnProgress(void* user, curl_off_t dltotal, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  auto* t = static_cast<Transfer*>(user);
  const FetchOptions& o = *t->opts;
  const Clock::time_point now = Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - t->start);
  curl_off_t connected_us = 0;
  curl_off_t secured_us = 0;
  (void)curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connected_us);
  (void)curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &secured_us);
  const std::chrono::microseconds connected(connected_us);
  const std::chrono::microseconds secured(secured_us);
  if (o.connect.count() > 0 && connected_us == 0 && elapsed > o.connect) {
    t->timed_out = base::Format("connection timed out after %d ms", o.connect.count());
    return 1;
  }
  if (o.handshake.count() > 0 && connected_us > 0 && secured_us == 0 &&
      elapsed - connected > o.handshake) {
    t->timed_out = "TLS handshake timeout";
    return 1;
  }
  if (o.headers.count() > 0 && secured_us > 0 && !t->headers_done &&
      elapsed - secured > o.headers) {
    t->timed_out = "timeout awaiting response headers";
    return 1;
  }
  if (dltotal > 0) {
    t->announced = dltotal;
  }
  if (o.progress && now - t->last_progress >= std::chrono::seconds(1)) {
    t->last_progress = now;
    o.progress(t->received, t->announced);
  }
  return 0;
}

}  // namespace

base::Result<int> Get(const FetchOptions& o) {
  if (InvalidHost(o.url)) {
    return base::Fail(base::Error::New("Could not resolve host: " + HostOf(o.url)));
  }
  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    return base::Fail(base::Error::New("could not set up the HTTPS client"));
  }
  Transfer t;
  t.opts = &o;
  t.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  (void)curl_easy_setopt(c, CURLOPT_URL, o.url.c_str());
  (void)curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Threads, not signals: this runs beside a server's threads.
  (void)curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Updates travel over HTTPS only, redirects included.
  (void)curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  (void)curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  (void)curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  (void)curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  (void)curl_easy_setopt(c, CURLOPT_USERAGENT, "lumadora-server");
  if (!o.ca_file.empty()) {
    // Only the given authorities: the system's store does not vouch for this server.
    (void)curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
    (void)curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (o.total.count() > 0) {
    (void)curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total.count()));
  }
  if (o.connect.count() > 0 && o.handshake.count() > 0) {
    // The library's own connection limit covers lookup, TCP and TLS together; ours above
    // tells the phases apart.
    (void)curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>((o.connect + o.handshake).count()) + 1000L);
  }
  if (o.low_speed_bytes > 0 && o.low_speed_time.count() > 0) {
    (void)curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o.low_speed_bytes));
    (void)curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  }
  (void)curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  (void)curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  (void)curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  (void)curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  (void)curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  (void)curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  (void)curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  t.start = Clock::now();
  t.last_progress = t.start;
  const CURLcode rc = curl_easy_perform(c);
  if (o.progress && t.received > 0) {
    o.progress(t.received, t.announced);
  }
  if (t.refused_status) {
    return static_cast<int>(ResponseCode(c));
  }
  if (!t.body_err.ok()) {
    return base::Fail(t.body_err);
  }
  if (t.stopped_at_limit && rc == CURLE_WRITE_ERROR) {
    return static_cast<int>(ResponseCode(c));
  }
  if (!t.timed_out.empty()) {
    return base::Fail(base::Error::WithCode(base::ErrorCode::kNetworkTimeout, t.timed_out));
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return base::Fail(base::Error::WithCode(base::ErrorCode::kNetworkTimeout, text));
    }
    return base::Fail(base::Error::New(text));
  }
  return static_cast<int>(ResponseCode(c));
}

}  // namespace lumadora::update
