#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "http/beast_headers.h"
#include "http/conn_writer.h"
#include "http/disconnect_watcher.h"
#include "http/reply.h"

namespace lumadora::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// An unread request body up to this size is read and dropped so that the connection
// can take the next request; a longer one closes the connection.
constexpr uint64_t kMaxDrainBytes = uint64_t{256} * 1024;
// The first read of a request takes up to this much; the parser asks for more when the
// header is longer.
constexpr size_t kFirstRead = 4096;
// How long a closing connection keeps reading what the client still sends, so that
// the kernel does not answer it with a reset that destroys our last response.
constexpr std::chrono::milliseconds kLingerTime{500};
// How often the lines about connections closed over a cap, and about connections that got no
// thread, may be written.
constexpr std::chrono::seconds kRefusedLogEvery{10};
constexpr std::chrono::seconds kThreadFailureLogEvery{60};

// A blocking socket read as Beast's parser wants it, bounded in time when asked: each read
// waits at most `stall` for the first byte, and none may end later than `deadline`.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  void SetBounds(std::optional<std::chrono::steady_clock::time_point> deadline,
                 std::chrono::milliseconds stall) {
    deadline_ = deadline;
    stall_ = stall;
  }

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
    if (!WaitReadable(ec)) {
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
  // Waits within the bounds until the socket has something to read; false with `ec` set to
  // the time-out (a system error, as a vanished client gives) when it does not.
  bool WaitReadable(error_code& ec) const {
    if (!deadline_ && stall_.count() <= 0) {
      return true;
    }
    for (;;) {
      int64_t ms = stall_.count() > 0 ? stall_.count() : -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ -
                                                                 std::chrono::steady_clock::now())
                        .count();
        ms = ms < 0 ? left : std::min(ms, left);
        if (ms <= 0) {
          ec = boost::asio::error::timed_out;
          return false;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      // Readable, hung up or failed: the read tells which.
      return true;
    }
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds stall_{0};
};

// The key under which a client's connections are counted: its IPv4 address, or the /64
// network of an IPv6 one, since a single IPv6 host may use any address of its network.
std::string ClientKey(const sockaddr_storage& peer) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof(buf));
    return buf;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, in6.sin6_addr.s6_addr + 12, sizeof(v4));
      ::inet_ntop(AF_INET, &v4, buf, sizeof(buf));
      return buf;
    }
    in6_addr net{};
    std::memcpy(net.s6_addr, in6.sin6_addr.s6_addr, 8);
    ::inet_ntop(AF_INET6, &net, buf, sizeof(buf));
    return std::string(buf) + "/64";
  }
  return "local";
}

// Answers for requests the layer refuses itself.
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kTooLarge = "413 Request Entity Too Large";
constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";

// How a request's framing headers are to be read: a body of exactly the one Content-Length,
// or chunked as the only Transfer-Encoding, or none. Anything else could be read one way by
// us and another by a proxy in front, so it is refused.
bool FramingIsSound(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
  size_t lengths = 0;
  size_t codings = 0;
  std::string_view coding;
  std::string_view length;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::content_length) {
      ++lengths;
      length = std::string_view(f.value());
    } else if (f.name() == bhttp::field::transfer_encoding) {
      ++codings;
      coding = std::string_view(f.value());
    }
  }
  if (lengths > 1 || codings > 1 || (lengths == 1 && codings == 1)) {
    return false;
  }
  if (lengths == 1) {
    return !length.empty() &&
           std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  if (codings == 1) {
    return msg.version() >= 11 && beast::iequals(base::TrimSpace(coding), "chunked");
  }
  return true;
}

// One open connection, as Close needs to see it.
struct ConnRec {
  int fd = -1;
  // Under which client the connection is counted; empty when it is not (ServeConnection).
  std::string client;
  // True while the connection waits for its next request in a blocking read, which Shutdown
  // ends by shutting down the socket's reading side.
  std::atomic<bool> idle{false};
};

enum class WaitResult { kReadable, kQuit, kTimeout, kError };

WaitResult WaitReadable(int fd, int quit_fd, std::chrono::milliseconds timeout) {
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
  // Open connections per client key, and the caps in force (see ServerOptions).
  std::unordered_map<std::string, size_t> per_client;
  size_t max_total = 0;
  size_t max_per_client = 0;
  // Connections closed over a cap since the last debug line, and when that line was written.
  uint64_t refused = 0;
  std::optional<std::chrono::steady_clock::time_point> refused_logged;
  // When a failure to start a connection's thread was last logged.
  std::optional<std::chrono::steady_clock::time_point> thread_failure_logged;
  int serving = 0;
  // Set under mu; read without it by every request, which must not queue on the mutex.
  std::atomic<bool> shutting_down{false};
  bool closed = false;
  base::UniqueFd quit_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  base::Context base_ctx = base::Context::Background();
  base::Context::CancelFunc cancel_base;
  DisconnectWatcher watcher;

  void Log(std::string_view line) const {
    if (opts.error_log) {
      opts.error_log(line);
    }
  }

  void SignalQuit() {
    uint64_t one = 1;
    (void)!::write(quit_fd.get(), &one, sizeof(one));
  }

  // Closing implies shutting down.
  bool Quitting() const { return shutting_down.load(); }

  // Shuts down the sending side and reads what the client still sends for a short
  // while, then returns; the caller closes the socket.
  void LingerClose(int fd) const {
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

  void Debug(std::string_view line) const {
    if (opts.debug_log) {
      opts.debug_log(line);
    }
  }

  // Sets the caps from the options and the descriptor limit in force now.
  void SetCapsLocked() {
    size_t total = std::max<size_t>(opts.max_connections, 1);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      total = std::min<size_t>(total, std::max<size_t>(files.rlim_cur / 2, 16));
    }
    max_total = total;
    max_per_client =
        std::clamp<size_t>(opts.max_connections_per_client, 1, std::max<size_t>(total / 2, 1));
  }

  // Counts `rec` in, unless a cap is reached; under mu.
  bool AdmitLocked(ConnRec* rec) {
    size_t& mine = per_client[rec->client];
    if (conns.size() >= max_total || mine >= max_per_client) {
      if (mine == 0) {
        per_client.erase(rec->client);
      }
      return false;
    }
    ++mine;
    conns.insert(rec);
    return true;
  }

  // Forgets `rec`; under mu.
  void ForgetLocked(ConnRec* rec) {
    conns.erase(rec);
    if (rec->client.empty()) {
      return;
    }
    auto it = per_client.find(rec->client);
    if (it != per_client.end() && --it->second == 0) {
      per_client.erase(it);
    }
  }

  // Whether a rate-limited line is due: always the first time, then once per `every`.
  static bool Due(std::optional<std::chrono::steady_clock::time_point>& last,
                  std::chrono::steady_clock::duration every) {
    auto now = std::chrono::steady_clock::now();
    if (last && now - *last < every) {
      return false;
    }
    last = now;
    return true;
  }

  // Asks the admission hook about a connection: the key it counts under, or nothing when it is
  // refused. A hook that throws refuses it.
  std::optional<std::string> Admit(int fd, const std::string& remote) const {
    try {
      return opts.admit(fd, remote);
    } catch (const std::exception& e) {
      Log(base::Format("http: admission of %s failed, refused it: %s", remote, e.what()));
    } catch (...) {
      Log(base::Format("http: admission of %s failed, refused it: unknown exception", remote));
    }
    return std::nullopt;
  }

  void ServeConn(ConnRec* rec, const std::string& remote);
  // Serves the connection, then forgets and closes it.
  void RunConn(ConnRec* rec, const std::string& remote);
  void AnswerPlain(int fd, int code, std::string_view text) const;
};

void Server::State::RunConn(ConnRec* rec, const std::string& remote) {
  // Writes to a vanished client must fail with EPIPE, not kill the process; the signal is
  // blocked on this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto set_timeout = [fd = rec->fd](int option, std::chrono::milliseconds limit) {
    if (limit.count() <= 0) {
      return;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
  };
  // The receive time-out ends the wait for the next request; the send time-out fails a send
  // (sendfile included) that moved no byte for that long.
  set_timeout(SO_RCVTIMEO, opts.idle_timeout);
  set_timeout(SO_SNDTIMEO, opts.progress_timeout);
  ServeConn(rec, remote);
  std::lock_guard<std::mutex> lock(mu);
  ForgetLocked(rec);
  // Closed under the lock so that Close never shuts down a reused descriptor.
  ::close(rec->fd);
  cv.notify_all();
}

void Server::State::AnswerPlain(int fd, int code, std::string_view text) const {
  ConnWriter w(fd, false, 11, false, nullptr);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(code);
  (void)w.Write(text);
  (void)w.Finish();
}

void Server::State::ServeConn(ConnRec* rec, const std::string& remote) {
  const int fd = rec->fd;
  auto [watch_id, watch] = watcher.Add(fd);
  // The caller closes the socket after this returns; the watch must be gone by then.
  auto unwatch_at_end = base::ScopeExit([this, id = watch_id, fd] { watcher.Remove(id, fd); });
  FdStream stream(fd);
  // Holds what is read ahead of the parser: at most a header, a chunk's size line or a
  // trailer (with some room for what follows them), so no client can make it grow further.
  beast::flat_buffer buf(size_t{opts.max_header_bytes} + kFirstRead);
  auto refuse = [&](int code, std::string_view text) {
    AnswerPlain(fd, code, text);
    LingerClose(fd);
  };
  bool first_request = true;
  for (;;) {
    if (buf.size() == 0) {
      // Waiting for the next request is one blocking read, so that a busy connection costs
      // one system call per request here. Shutdown wakes an idle connection by shutting down
      // its reading side; the socket's receive timeout ends a long silence.
      rec->idle.store(true);
      if (Quitting()) {
        return;
      }
      // A new connection must begin its request within the header's time, however long
      // kept-alive ones may idle: silent connections would otherwise hold threads for good.
      if (first_request && opts.header_timeout.count() > 0) {
        pollfd p{fd, POLLIN, 0};
        int ready;
        do {
          ready = ::poll(
              &p, 1, static_cast<int>(std::min<int64_t>(opts.header_timeout.count(), INT32_MAX)));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
          rec->idle.store(false);
          return;
        }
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
    if (Quitting()) {
      return;
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(opts.max_header_bytes);
    parser.body_limit(opts.max_body_bytes);
    error_code ec;
    std::optional<std::chrono::steady_clock::time_point> header_deadline;
    if (opts.header_timeout.count() > 0) {
      header_deadline = std::chrono::steady_clock::now() + opts.header_timeout;
    }
    stream.SetBounds(header_deadline, opts.progress_timeout);
    try {
      bhttp::read_header(stream, buf, parser, ec);
    } catch (const std::exception&) {
      // The fields container refuses a field it cannot hold.
      ec = bhttp::error::header_limit;
    }
    stream.SetBounds(std::nullopt, opts.progress_timeout);
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
          ec.category() == boost::system::system_category()) {
        return;  // the client went away, or was too slow
      }
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        refuse(431, kHeaderTooLarge);
      } else if (ec == bhttp::error::body_limit) {
        refuse(413, kTooLarge);
      } else {
        refuse(400, kBadRequest);
      }
      return;
    }
    auto& msg = parser.get();
    if (!FramingIsSound(msg)) {
      refuse(400, kBadRequest);
      return;
    }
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
      refuse(400, kBadRequest);
      return;
    }
    first_request = false;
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
        version >= 11 && HasToken(req.Header().Values("Expect"), "100-continue");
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
            return base::Fail(BodyTooLargeError());
          }
          if (expect_continue && !continue_sent && writer != nullptr && !writer->HeaderSent()) {
            continue_sent = true;
            auto [sent, err] = SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            if (err != 0) {
              body_failed = true;
              return base::Fail(base::Error::Errno(err, "write"));
            }
          }
          // The server's own limit holds a chunked body too, which declares no length that
          // could have been refused with the header.
          parser.body_limit(std::min(limit, opts.max_body_bytes));
          error_code rec_ec;
          try {
            bhttp::read(stream, buf, parser, rec_ec);
          } catch (const std::exception&) {
            // A trailer field the fields container cannot hold.
            rec_ec = bhttp::error::header_limit;
          }
          if (rec_ec) {
            body_failed = true;
            if (rec_ec == bhttp::error::body_limit) {
              return base::Fail(BodyTooLargeError());
            }
            if (rec_ec == bhttp::error::buffer_overflow || rec_ec == bhttp::error::header_limit) {
              return base::Fail(base::Error::New("malformed request body: chunk framing too long"));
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
                 [&] { return Quitting() || body_blocks_reuse(); });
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
      Log(base::Format("http: panic serving %s: %s", remote, panic));
      if (!w.HeaderSent()) {
        AnswerPlain(fd, 500, "500 Internal Server Error");
      }
      LingerClose(fd);
      return;
    }
    if (!w.Finish().ok()) {
      return;
    }
    if (w.CloseAfter()) {
      if (!parser.is_done()) {
        LingerClose(fd);
      }
      return;
    }
    if (!parser.is_done()) {
      // Drop the unread body so the next request can be read.
      if (body_blocks_reuse()) {
        LingerClose(fd);
        return;
      }
      parser.body_limit(kMaxDrainBytes);
      error_code drain_ec;
      try {
        bhttp::read(stream, buf, parser, drain_ec);
      } catch (const std::exception&) {
        return;
      }
      if (drain_ec) {
        return;
      }
    }
    if (Quitting()) {
      return;
    }
  }
}

base::Error ServerClosedError() {
  // The type tag stays for the log's error kind ("type-http.ServerClosed").
  return base::Error::WithCode(base::ErrorCode::kServerClosed, "http: Server closed")
      .WithType("http.ServerClosed");
}

bool IsServerClosed(const base::Error& err) { return err.Has(base::ErrorCode::kServerClosed); }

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
    st->SetCapsLocked();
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
    WaitResult wr = WaitReadable(listener.Fd(), st->quit_fd.get(), std::chrono::milliseconds(0));
    if (wr == WaitResult::kQuit || st->Quitting()) {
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
      st->Log(base::Format("http: Accept error: %s; retrying in %dms",
                           base::Error::Errno(err, "accept").Message(), backoff.count()));
      pollfd q{st->quit_fd.get(), POLLIN, 0};
      (void)::poll(&q, 1, static_cast<int>(backoff.count()));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    (void)::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string remote = SockaddrString(&peer);

    std::string client;
    if (st->opts.admit) {
      std::optional<std::string> key = st->Admit(cfd, remote);
      if (!key) {
        ::close(cfd);
        continue;
      }
      client = std::move(*key);
    }
    auto owned = std::make_shared<ConnRec>();
    owned->fd = cfd;
    owned->client = client.empty() ? ClientKey(peer) : std::move(client);
    ConnRec* rec = owned.get();
    bool admitted = false;
    std::string over_cap;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->shutting_down || st->closed) {
        ::close(cfd);
        continue;
      }
      admitted = st->AdmitLocked(rec);
      if (!admitted) {
        ++st->refused;
        if (State::Due(st->refused_logged, kRefusedLogEvery)) {
          over_cap = base::Format(
              "http: closed %d connection(s) over the limit of %d per client and %d overall; "
              "the last from %s",
              st->refused, st->max_per_client, st->max_total, rec->client);
          st->refused = 0;
        }
      }
    }
    if (!admitted) {
      // Closed unanswered: answering would cost the very thread the cap is there to save.
      ::close(cfd);
      if (!over_cap.empty()) {
        st->Debug(over_cap);
      }
      continue;
    }
    try {
      auto run = [st, owned, remote] { st->RunConn(owned.get(), remote); };
      if (st->opts.start_thread) {
        st->opts.start_thread(run);
      } else {
        std::thread(run).detach();
      }
    } catch (const std::exception& e) {
      // No thread to be had (memory or address space exhausted): this connection is closed,
      // the others go on, and the log says so once a minute at most.
      std::string failure;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->ForgetLocked(rec);
        ::close(rec->fd);
        if (State::Due(st->thread_failure_logged, kThreadFailureLogEvery)) {
          failure = base::Format("http: no thread for a connection from %s, closed it: %s", remote,
                                 e.what());
        }
        st->cv.notify_all();
      }
      if (!failure.empty()) {
        st->Log(failure);
      }
    }
  }
}

void Server::ServeConnection(base::UniqueFd conn, const std::string& remote) {
  ConnRec rec;
  rec.fd = conn.Release();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->shutting_down || state_->closed) {
      ::close(rec.fd);
      return;
    }
    state_->conns.insert(&rec);
  }
  state_->RunConn(&rec, remote);
}

base::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->shutting_down = true;
  state_->SignalQuit();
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
  state_->SignalQuit();
}

size_t Server::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->conns.size();
}

}  // namespace lumadora::http
