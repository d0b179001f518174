#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

// g++ 12 with sanitizers reports a false "may be used uninitialized" inside Beast's
// parser (an empty boost::optional); the headers are otherwise warning-clean.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#pragma GCC diagnostic pop

#include "base/format.h"
#include "base/unique_fd.h"
#include "http/http_time.h"
#include "http/status.h"

namespace lumadora::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Small bodies are held back this long so that they go out with a Content-Length.
constexpr size_t kBufferBeforeCommit = 4096;
// An unread request body up to this size is read and dropped so that the connection
// can take the next request; a longer one closes the connection.
constexpr uint64_t kMaxDrainBytes = uint64_t{256} * 1024;
// The first read of a request takes up to this much; the parser asks for more when the
// header is longer.
constexpr size_t kFirstRead = 4096;
// How long a closing connection keeps reading what the client still sends, so that
// the kernel does not answer it with a reset that destroys our last response.
constexpr std::chrono::milliseconds kLingerTime{500};

base::Error errContentLength() {
  return base::Error::New("http: wrote more than the declared Content-Length");
}

base::Error errBodyNotAllowed() {
  return base::Error::New("http: request method or response status code does not allow body");
}

base::Error errBodyTooLarge() { return base::Error::New("http: request body too large"); }

// A blocking socket read as Beast's parser wants it.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    iovec iov[16];
    int count = 0;
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count < 16; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) {
        continue;
      }
      iov[count].iov_base = b.data();
      iov[count].iov_len = b.size();
      ++count;
    }
    ec = {};
    if (count == 0) {
      return 0;
    }
    for (;;) {
      ssize_t n = ::readv(fd_, iov, count);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

// Sends all of `data`; returns the bytes sent and 0 or the errno that stopped it.
std::pair<size_t, int> sendAll(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {sent, errno};
    }
    sent += static_cast<size_t>(n);
  }
  return {sent, 0};
}

// Header values may not break the header block.
std::string sanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return out;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    if (c <= ' ' || c >= 127 || c == ':') {
      return false;
    }
  }
  return true;
}

bool parseContentLength(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) {
    return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

bool containsToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      std::string_view part = std::string_view(v).substr(
          pos, comma == std::string::npos ? std::string::npos : comma - pos);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) {
        part.remove_prefix(1);
      }
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) {
        part.remove_suffix(1);
      }
      if (part.size() == token.size() &&
          std::equal(part.begin(), part.end(), token.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
      if (comma == std::string::npos) {
        break;
      }
      pos = comma + 1;
    }
  }
  return false;
}

// The server's writer for one response on one connection.
class ConnWriter final : public ResponseWriter {
 public:
  // `keep_alive`: whether the request allows the connection to be reused;
  // `must_close` is asked when the header goes out whether the server wants it closed.
  ConnWriter(int fd, bool head, unsigned version, bool keep_alive, std::function<bool()> must_close)
      : fd_(fd),
        head_(head),
        version_(version),
        keep_alive_(keep_alive),
        must_close_(std::move(must_close)) {}

  HeaderMap& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (status_ != 0 || code < 200 || code > 999) {
      // Informational codes are not sent; out-of-range codes are ignored.
      return;
    }
    status_ = code;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      uint64_t v = 0;
      if (parseContentLength(cl, &v)) {
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  base::Result<size_t> Write(std::string_view data) override {
    LM_TRY(prepareBody(data.size()));
    if (head_) {
      written_ += data.size();
      return data.size();
    }
    if (!committed_) {
      if (buf_.size() + data.size() <= kBufferBeforeCommit) {
        buf_.append(data);
        written_ += data.size();
        return data.size();
      }
      LM_TRY(commit(false));
    }
    if (data.empty()) {
      return 0;
    }
    std::string framed;
    std::string_view out = data;
    if (chunked_) {
      framed = base::Format("%x\r\n", data.size());
      framed.append(data);
      framed.append("\r\n");
      out = framed;
    }
    auto [sent, err] = sendAll(fd_, out);
    if (err != 0) {
      size_t prefix = chunked_ ? framed.size() - data.size() - 2 : 0;
      written_ += sent > prefix ? std::min(sent - prefix, data.size()) : 0;
      return base::Fail(failSocket(err, "write"));
    }
    written_ += data.size();
    return data.size();
  }

  base::Result<uint64_t> ReadFrom(int in, uint64_t offset, uint64_t length) override {
    LM_TRY(prepareBody(length));
    if (head_) {
      written_ += length;
      return length;
    }
    if (length == 0) {
      return 0;
    }
    LM_TRY(commit(false));
    if (chunked_) {
      auto [sent, err] = sendAll(fd_, base::Format("%x\r\n", length));
      if (err != 0) {
        return base::Fail(failSocket(err, "write"));
      }
    }
    // Corked while the file goes out, so that every segment is full however sendfile's calls
    // fall; uncorking sends the rest at once.
    struct cork {
      int fd;
      explicit cork(int f) : fd(f) { set(1); }
      ~cork() { set(0); }
      void set(int on) const { (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)); }
    } corked(fd_);
    uint64_t done = 0;
    off_t off = static_cast<off_t>(offset);
    while (done < length) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, 1u << 30));
      ssize_t n = ::sendfile(fd_, in, &off, chunk);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        if ((errno == EINVAL || errno == ENOSYS) && done == 0) {
          // A source that sendfile cannot read from (a pipe): copy instead.
          return copyFrom(in, offset, length);
        }
        written_ += done;
        return base::Fail(failSocket(errno, "sendfile"));
      }
      if (n == 0) {
        break;  // the file ended early
      }
      done += static_cast<uint64_t>(n);
    }
    written_ += done;
    if (done < length) {
      // The declared length or chunk size can no longer be met.
      close_after_ = true;
      broken_ = true;
      return done;
    }
    if (chunked_) {
      auto [sent, err] = sendAll(fd_, "\r\n");
      if (err != 0) {
        return base::Fail(failSocket(err, "write"));
      }
    }
    return done;
  }

  base::Error Flush() override {
    if (!write_err_.ok()) {
      return write_err_;
    }
    if (status_ == 0) {
      WriteHeader(200);
    }
    return commit(false);
  }

  bool HeaderSent() const override { return committed_; }
  int Status() const override { return status_; }
  uint64_t Written() const override { return written_; }

  // Completes the response after the handler returned.
  base::Error Finish() {
    if (!write_err_.ok()) {
      return write_err_;
    }
    if (status_ == 0) {
      WriteHeader(200);
    }
    if (!committed_) {
      LM_TRY(commit(true));
    } else if (chunked_ && !broken_) {
      auto [sent, err] = sendAll(fd_, "0\r\n\r\n");
      if (err != 0) {
        return failSocket(err, "write");
      }
    }
    if (declared_ && *declared_ != written_ && !head_ && BodyAllowedForStatus(status_)) {
      close_after_ = true;
    }
    return {};
  }

  // Whether the connection must close after this response.
  bool CloseAfter() const { return close_after_ || broken_ || !write_err_.ok(); }

 private:
  base::Error failSocket(int err, std::string_view op) {
    write_err_ = base::Error::Errno(err, std::string(op));
    close_after_ = true;
    return write_err_;
  }

  base::Error prepareBody(uint64_t size) {
    if (!write_err_.ok()) {
      return write_err_;
    }
    if (status_ == 0) {
      WriteHeader(200);
    }
    if (!BodyAllowedForStatus(status_)) {
      return errBodyNotAllowed();
    }
    if (declared_ && written_ + size > *declared_) {
      return errContentLength();
    }
    return {};
  }

  base::Result<uint64_t> copyFrom(int in, uint64_t offset, uint64_t length) {
    std::string buf(size_t{64} * 1024, '\0');
    uint64_t done = 0;
    while (done < length) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
      ssize_t n = ::pread(in, buf.data(), want, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        close_after_ = true;
        broken_ = true;
        return base::Fail(base::Error::Errno(errno, "read"));
      }
      if (n == 0) {
        break;
      }
      auto [sent, err] = sendAll(fd_, std::string_view(buf.data(), static_cast<size_t>(n)));
      done += sent;
      if (err != 0) {
        written_ += done;
        return base::Fail(failSocket(err, "write"));
      }
    }
    written_ += done;
    if (done < length) {
      close_after_ = true;
      broken_ = true;
    } else if (chunked_) {
      auto [sent, err] = sendAll(fd_, "\r\n");
      if (err != 0) {
        return base::Fail(failSocket(err, "write"));
      }
    }
    return done;
  }

  // Sends the header, followed by what was buffered. `final`: the handler is done, so
  // the buffered body is all there is and its length is known.
  base::Error commit(bool final) {
    if (committed_) {
      return {};
    }
    committed_ = true;
    if (status_ == 0) {
      status_ = 200;
    }
    bool body_ok = BodyAllowedForStatus(status_);
    header_.Del("Transfer-Encoding");
    if (!header_.Has("Date")) {
      header_.Set("Date", FormatHTTPTime(std::chrono::system_clock::now()));
    }
    if (!body_ok) {
      if (status_ == 204) {
        header_.Del("Content-Length");
      }
    } else if (!declared_) {
      if (final && !head_) {
        header_.Set("Content-Length", std::to_string(buf_.size()));
      } else if (final && head_ && written_ > 0 && written_ <= kBufferBeforeCommit) {
        header_.Set("Content-Length", std::to_string(written_));
      } else if (!head_ && version_ >= 11) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else if (!head_) {
        // HTTP/1.0 without a length: the end of the connection ends the body.
        close_after_ = true;
      }
    }
    if (containsToken(header_.Values("Connection"), "close")) {
      close_after_ = true;
    }
    if (!keep_alive_ || (must_close_ && must_close_())) {
      close_after_ = true;
    }
    header_.Del("Connection");
    if (close_after_) {
      if (version_ >= 11) {
        header_.Set("Connection", "close");
      }
    } else if (version_ < 11) {
      header_.Set("Connection", "keep-alive");
    }

    bhttp::response_header<> h;
    h.version(11);
    h.result(static_cast<unsigned>(status_));
    std::string_view reason = StatusText(status_);
    h.reason(reason.empty() ? "status code " + std::to_string(status_) : std::string(reason));
    for (const auto& [name, values] : header_) {
      if (!validFieldName(name)) {
        continue;
      }
      for (const std::string& v : values) {
        h.insert(name, sanitizeValue(v));
      }
    }
    bhttp::fields::writer fw(h, h.version(), h.result_int());
    std::string out = beast::buffers_to_string(fw.get());
    if (!head_ && body_ok && !buf_.empty()) {
      if (chunked_) {
        out += base::Format("%x\r\n", buf_.size());
        out += buf_;
        out += "\r\n";
      } else {
        out += buf_;
      }
    }
    buf_.clear();
    auto [sent, err] = sendAll(fd_, out);
    if (err != 0) {
      return failSocket(err, "write");
    }
    return {};
  }

  int fd_;
  bool head_;
  unsigned version_;
  bool keep_alive_;
  std::function<bool()> must_close_;
  HeaderMap header_;
  int status_ = 0;
  std::optional<uint64_t> declared_;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool broken_ = false;  // the body framing can no longer be completed
  uint64_t written_ = 0;
  std::string buf_;
  base::Error write_err_;
};

// Ends request Contexts when their client hangs up: one epoll thread per server watches
// every open connection for the whole of its life, and each request arms its connection's
// watch with its own cancel function. Arming and disarming are a lock of the connection's
// own mutex, so requests on different connections never wait for each other here.
class DisconnectWatcher {
 public:
  // One connection's watch.
  class Watch {
   public:
    // Calls `cancel` once the peer has closed or reset the connection: at once when it
    // already has, else when it does before Disarm.
    void Arm(std::function<void()> cancel) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!hung_up_) {
          cancel_ = std::move(cancel);
          return;
        }
      }
      cancel();
    }

    // The armed function is not called after this returns unless it already started.
    void Disarm() {
      std::function<void()> drop;
      std::lock_guard<std::mutex> lock(mu_);
      drop = std::move(cancel_);
      cancel_ = nullptr;
    }

   private:
    friend class DisconnectWatcher;
    void hangUp() {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        hung_up_ = true;
        fn = std::move(cancel_);
        cancel_ = nullptr;
      }
      if (fn) {
        fn();
      }
    }

    std::mutex mu_;
    bool hung_up_ = false;
    std::function<void()> cancel_;
  };

  DisconnectWatcher()
      : ep_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    (void)::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    thread_ = std::thread([this] { loop(); });
  }

  ~DisconnectWatcher() {
    stop_.store(true);
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    thread_.join();
  }

  // Watches `fd` until Remove. Returns the id for Remove and the connection's watch; id 0
  // and no watch when the socket cannot be watched.
  std::pair<uint64_t, std::shared_ptr<Watch>> Add(int fd) {
    auto watch = std::make_shared<Watch>();
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = next_++;
    epoll_event ev{};
    // A hang-up is final, so one report per connection is all there is to see.
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return {0, nullptr};
    }
    entries_.emplace(id, watch);
    return {id, std::move(watch)};
  }

  // Stops watching `fd`, before it is closed.
  void Remove(uint64_t id, int fd) {
    if (id == 0) {
      return;
    }
    (void)::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(id);
  }

 private:
  void loop() {
    epoll_event events[16];
    while (!stop_.load()) {
      int n = ::epoll_wait(ep_.get(), events, 16, -1);
      if (n < 0) {
        continue;  // EINTR
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) {
          continue;
        }
        std::shared_ptr<Watch> watch;
        {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = entries_.find(id);
          if (it == entries_.end()) {
            continue;
          }
          watch = it->second;
        }
        watch->hangUp();
      }
    }
  }

  base::UniqueFd ep_;
  base::UniqueFd wake_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> entries_;
  std::thread thread_;
};

// One open connection, as Close needs to see it.
struct ConnRec {
  int fd = -1;
  // True while the connection waits for its next request in a blocking read, which Shutdown
  // ends by shutting down the socket's reading side.
  std::atomic<bool> idle{false};
};

enum class WaitResult { kReadable, kQuit, kTimeout, kError };

WaitResult waitReadable(int fd, int quit_fd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {quit_fd, POLLIN, 0}};
  int ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
  for (;;) {
    int n = ::poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return WaitResult::kError;
    }
    if (n == 0) {
      return WaitResult::kTimeout;
    }
    if (fds[1].revents != 0) {
      return WaitResult::kQuit;
    }
    return WaitResult::kReadable;
  }
}

}  // namespace

struct Server::State {
  Handler handler;
  ServerOptions opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<ConnRec*> conns;
  int serving = 0;
  // Set under mu; read without it by every request, which must not queue on the mutex.
  std::atomic<bool> shutting_down{false};
  bool closed = false;
  base::UniqueFd quit_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  base::Context base_ctx = base::Context::Background();
  base::Context::CancelFunc cancel_base;
  DisconnectWatcher watcher;

  void log(std::string_view line) const {
    if (opts.error_log) {
      opts.error_log(line);
    }
  }

  void signalQuit() {
    uint64_t one = 1;
    (void)!::write(quit_fd.get(), &one, sizeof(one));
  }

  // Closing implies shutting down.
  bool quitting() const { return shutting_down.load(); }

  // Shuts down the sending side and reads what the client still sends for a short
  // while, then returns; the caller closes the socket.
  void lingerClose(int fd) const {
    ::shutdown(fd, SHUT_WR);
    auto until = std::chrono::steady_clock::now() + kLingerTime;
    char sink[4096];
    uint64_t drained = 0;
    while (drained < kMaxDrainBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {quit_fd.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || fds[1].revents != 0) {
        return;
      }
      ssize_t r = ::recv(fd, sink, sizeof(sink), 0);
      if (r <= 0) {
        return;
      }
      drained += static_cast<uint64_t>(r);
    }
  }

  void serveConn(ConnRec* rec, const std::string& remote);
  void answerPlain(int fd, int code, std::string_view text) const;
};

void Server::State::answerPlain(int fd, int code, std::string_view text) const {
  ConnWriter w(fd, false, 11, false, nullptr);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(code);
  (void)w.Write(text);
  (void)w.Finish();
}

void Server::State::serveConn(ConnRec* rec, const std::string& remote) {
  const int fd = rec->fd;
  auto [watch_id, watch] = watcher.Add(fd);
  // The caller closes the socket after this returns; the watch must be gone by then.
  struct unwatch {
    DisconnectWatcher& watcher;
    uint64_t id;
    int fd;
    ~unwatch() { watcher.Remove(id, fd); }
  } unwatch_at_end{watcher, watch_id, fd};
  FdStream stream(fd);
  beast::flat_buffer buf;
  for (;;) {
    if (buf.size() == 0) {
      // Waiting for the next request is one blocking read, so that a busy connection costs
      // one system call per request here. Shutdown wakes an idle connection by shutting down
      // its reading side; the socket's receive timeout ends a long silence.
      rec->idle.store(true);
      if (quitting()) {
        return;
      }
      auto space = buf.prepare(kFirstRead);
      ssize_t n;
      do {
        n = ::recv(fd, space.data(), space.size(), 0);
      } while (n < 0 && errno == EINTR);
      rec->idle.store(false);
      if (n <= 0) {
        return;  // closed by the client or by Shutdown, timed out, or failed
      }
      buf.commit(static_cast<size_t>(n));
    }
    // A request that arrives once shutdown began is not started: the connection was
    // idle when the server stopped.
    if (quitting()) {
      return;
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(opts.max_header_bytes);
    parser.body_limit(opts.max_body_bytes);
    error_code ec;
    bhttp::read_header(stream, buf, parser, ec);
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
          ec.category() == boost::system::system_category()) {
        return;  // the client went away
      }
      answerPlain(fd, 400, "400 Bad Request");
      lingerClose(fd);
      return;
    }
    auto& msg = parser.get();
    // The parser takes HTTP/1.0 and HTTP/1.1 only; anything else was answered 400.
    unsigned version = msg.version();
    auto made = Request::New(std::string_view(msg.method_string()), std::string_view(msg.target()));
    size_t hosts = 0;
    for (const auto& f : msg) {
      if (f.name() == bhttp::field::host) {
        ++hosts;
      }
    }
    if (!made || hosts > 1 || (version >= 11 && hosts == 0)) {
      answerPlain(fd, 400, "400 Bad Request");
      lingerClose(fd);
      return;
    }
    Request& req = *made;
    req.SetVersion(version);
    for (const auto& f : msg) {
      req.MutableHeader().Add(std::string_view(f.name_string()), std::string(f.value()));
    }
    if (req.Host().empty()) {
      req.SetHost(std::string(msg[bhttp::field::host]));
    }
    req.SetRemoteAddr(remote);

    const bool head = req.Method() == "HEAD";
    const bool expect_continue =
        version >= 11 && containsToken(req.Header().Values("Expect"), "100-continue");
    std::optional<uint64_t> content_length;
    if (auto cl = parser.content_length()) {
      content_length = *cl;
    }
    bool continue_sent = false;
    bool body_failed = false;
    ConnWriter* writer = nullptr;

    req.SetBody(
        [&](uint64_t limit) -> base::Result<std::string> {
          if (parser.is_done()) {
            return std::move(msg.body());
          }
          if (content_length && *content_length > limit) {
            body_failed = true;
            return base::Fail(errBodyTooLarge());
          }
          if (expect_continue && !continue_sent && writer != nullptr && !writer->HeaderSent()) {
            continue_sent = true;
            auto [sent, err] = sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            if (err != 0) {
              body_failed = true;
              return base::Fail(base::Error::Errno(err, "write"));
            }
          }
          parser.body_limit(limit);
          error_code rec_ec;
          bhttp::read(stream, buf, parser, rec_ec);
          if (rec_ec) {
            body_failed = true;
            if (rec_ec == bhttp::error::body_limit) {
              return base::Fail(errBodyTooLarge());
            }
            if (rec_ec.category() == boost::system::system_category()) {
              return base::Fail(base::Error::Errno(rec_ec.value(), "read"));
            }
            if (rec_ec == bhttp::error::partial_message || rec_ec == bhttp::error::end_of_stream) {
              return base::Fail(base::Error::WithCode(base::ErrorCode::kEOF, "unexpected EOF"));
            }
            return base::Fail(base::Error::New("malformed request body: " + rec_ec.message()));
          }
          return std::move(msg.body());
        },
        content_length);

    // Whether the rest of the request body can be read and dropped after the handler.
    auto body_blocks_reuse = [&] {
      if (parser.is_done()) {
        return body_failed;
      }
      if (body_failed || (expect_continue && !continue_sent)) {
        return true;
      }
      return !content_length || *content_length > kMaxDrainBytes;
    };
    ConnWriter w(fd, head, version, msg.keep_alive(),
                 [&] { return quitting() || body_blocks_reuse(); });
    writer = &w;

    auto [ctx, cancel] = base::Context::WithCancel(base_ctx);
    req.SetContext(ctx);
    if (watch) {
      watch->Arm(cancel);
    }
    std::string panic;
    try {
      handler(w, req);
    } catch (const std::exception& e) {
      panic = e.what();
      if (panic.empty()) {
        panic = "exception";
      }
    } catch (...) {
      panic = "unknown exception";
    }
    if (watch) {
      watch->Disarm();
    }
    cancel();

    if (!panic.empty()) {
      log(base::Format("http: panic serving %s: %s", remote, panic));
      if (!w.HeaderSent()) {
        answerPlain(fd, 500, "500 Internal Server Error");
      }
      lingerClose(fd);
      return;
    }
    if (w.Finish()) {
      return;
    }
    if (w.CloseAfter()) {
      if (!parser.is_done()) {
        lingerClose(fd);
      }
      return;
    }
    if (!parser.is_done()) {
      // Drop the unread body so the next request can be read.
      if (body_blocks_reuse()) {
        lingerClose(fd);
        return;
      }
      parser.body_limit(kMaxDrainBytes);
      error_code drain_ec;
      bhttp::read(stream, buf, parser, drain_ec);
      if (drain_ec) {
        return;
      }
    }
    if (quitting()) {
      return;
    }
  }
}

base::Error ServerClosedError() {
  return base::Error::New("http: Server closed").WithType("http.ServerClosed");
}

bool IsServerClosed(const base::Error& err) { return err.TypeName() == "http.ServerClosed"; }

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->opts = std::move(options);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  state_->base_ctx = ctx;
  state_->cancel_base = cancel;
}

Server::~Server() {
  Close();
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->conns.empty() && state_->serving == 0; });
}

base::Error Server::Serve(Listener listener) {
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->shutting_down || st->closed) {
      return ServerClosedError();
    }
    ++st->serving;
  }
  auto done = [&] {
    listener.Close();
    std::lock_guard<std::mutex> lock(st->mu);
    --st->serving;
    st->cv.notify_all();
  };
  // Non-blocking, so that a connection that vanishes between poll and accept cannot
  // block the loop.
  int flags = ::fcntl(listener.Fd(), F_GETFL);
  (void)::fcntl(listener.Fd(), F_SETFL, flags | O_NONBLOCK);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    WaitResult wr = waitReadable(listener.Fd(), st->quit_fd.get(), std::chrono::milliseconds(0));
    if (wr == WaitResult::kQuit || st->quitting()) {
      done();
      return ServerClosedError();
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int cfd = ::accept4(listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (cfd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EPROTO) {
        continue;
      }
      // Out of descriptors or memory: wait a little and try again, as the condition
      // usually clears when other connections close.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      st->log(base::Format("http: Accept error: %s; retrying in %dms",
                           base::Error::Errno(err, "accept").Message(), backoff.count()));
      pollfd q{st->quit_fd.get(), POLLIN, 0};
      (void)::poll(&q, 1, static_cast<int>(backoff.count()));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    (void)::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string remote = SockaddrString(&peer);

    if (st->opts.idle_timeout.count() > 0) {
      const auto usec =
          std::chrono::duration_cast<std::chrono::microseconds>(st->opts.idle_timeout).count();
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(usec / 1'000'000);
      tv.tv_usec = static_cast<suseconds_t>(usec % 1'000'000);
      (void)::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    auto owned = std::make_unique<ConnRec>();
    owned->fd = cfd;
    ConnRec* rec = owned.get();
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->shutting_down || st->closed) {
        ::close(cfd);
        continue;
      }
      st->conns.insert(rec);
    }
    std::thread([st, owned = std::move(owned), remote] {
      ConnRec* rec = owned.get();
      // Writes to a vanished client must fail with EPIPE, not kill the process; the
      // signal is blocked on this thread only.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      st->serveConn(rec, remote);
      std::lock_guard<std::mutex> lock(st->mu);
      st->conns.erase(rec);
      // Closed under the lock so that Close never shuts down a reused descriptor.
      ::close(rec->fd);
      st->cv.notify_all();
    }).detach();
  }
}

base::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->shutting_down = true;
  state_->signalQuit();
  // A connection marks itself idle before it checks the flag set above, so each idle one
  // either sees the flag or is seen here.
  for (ConnRec* rec : state_->conns) {
    if (rec->idle.load()) {
      ::shutdown(rec->fd, SHUT_RD);
    }
  }
  bool done = state_->cv.wait_until(lock, deadline,
                                    [&] { return state_->conns.empty() && state_->serving == 0; });
  if (!done) {
    return base::DeadlineExceededError();
  }
  return {};
}

void Server::Close() {
  // Contexts end before any socket fails, so that a handler whose write fails already
  // sees that the server cancelled it.
  if (state_->cancel_base) {
    state_->cancel_base();
  }
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
    state_->shutting_down = true;
    for (ConnRec* rec : state_->conns) {
      ::shutdown(rec->fd, SHUT_RDWR);
    }
  }
  state_->signalQuit();
}

size_t Server::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->conns.size();
}

}  // namespace lumadora::http
