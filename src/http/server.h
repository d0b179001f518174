#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "http/handler.h"
#include "http/listener.h"

namespace lumadora::http {

struct ServerOptions {
  // Largest request line plus header fields; a longer header is answered 431. The same
  // bound holds a chunked body's size lines (extensions included) and its trailer, which are
  // answered 400 when longer.
  uint32_t max_header_bytes = 64 * 1024;
  // Largest request body the server accepts at all; a request declaring more is answered
  // 413 before its handler runs. Handlers read less with Request::ReadBody.
  uint64_t max_body_bytes = uint64_t{16} * 1024 * 1024;
  // How long a client may take to send a request's header once its first byte arrived, and
  // how long a new connection may wait before that first byte; zero waits forever.
  std::chrono::milliseconds header_timeout{30'000};
  // How long a kept-alive connection may wait for its next request; zero waits forever.
  std::chrono::milliseconds idle_timeout{120'000};
  // How long reading a request's body or sending an answer may go without moving a byte,
  // so that a paused player survives minutes of buffering but a vanished one not hours;
  // zero waits forever.
  std::chrono::milliseconds progress_timeout{120'000};
  // Connections served at once, overall and from one client (an IPv4 address, or an IPv6
  // /64 network); a connection over either cap is closed at once, unanswered. The overall cap
  // is lowered to half the descriptor limit, and the per-client one to half the overall cap,
  // so that neither one client nor connections alone can take every descriptor.
  size_t max_connections = 2048;
  size_t max_connections_per_client = 256;
  // Receives one line for each internal error (a handler that threw, an accept or thread
  // failure). Called from connection threads, possibly at the same time; must not block
  // for long. Unset: such errors are dropped.
  std::function<void(std::string_view)> error_log;
  // Receives the lines that only matter when looking into the server's behaviour
  // (connections closed over a cap). Same rules as `error_log`.
  std::function<void(std::string_view)> debug_log;
  // Decides at accept, before a connection counts against any cap or gets a thread, whether it
  // may be served and under which key it counts against `max_connections_per_client`: returns
  // the key (an empty one counts it under its client address), or nothing to close it at once,
  // unanswered, so that refused peers cannot take the places or threads of those served.
  // Called on the accepting thread, one connection at a time, with the connection's socket
  // (which it must neither close nor read from) and its remote address as handlers see it;
  // every other accept waits while it runs, so it must answer quickly. A hook that throws
  // refuses the connection and is reported to `error_log`. Connections given to
  // ServeConnection are not asked. Unset: every connection is served, counted under its client
  // address.
  std::function<std::optional<std::string>(int fd, const std::string& remote)> admit;
  // Starts a connection's thread and detaches it; unset: std::thread. Throws
  // std::system_error, as std::thread does, when no thread can be had; the server then
  // closes that connection and goes on.
  std::function<void(std::function<void()>)> start_thread;
};

// The error Serve returns once Shutdown or Close was called: "http: Server closed", with
// ErrorCode::kServerClosed.
base::Error ServerClosedError();
// True when `err` or one of its causes is ServerClosedError().
bool IsServerClosed(const base::Error& err);

// An HTTP/1.1 and HTTP/1.0 server: accepts on a Listener, serves each connection on a
// thread of its own, reads each request's header (the body on demand, see Request),
// runs the handler and keeps the connection for the next request while both sides
// allow it.
//
// A request's Context ends when the client closes its connection while the handler
// runs, when Close is called, and when the handler returns. A malformed request is answered
// 400, an oversized one 413 or 431, and its connection closed; so is any request whose body
// framing is in doubt (a Transfer-Encoding other than exactly "chunked", a Content-Length
// beside it, or a repeated or malformed Content-Length), so that no body bytes can be taken
// for the next request. A client too slow to send its header, or silent or not reading
// for longer than the options allow, loses its connection without an answer. A handler that throws
// is reported to `error_log` as "http: panic serving <remote>: <what>", answered 500 when nothing
// was sent yet, and its connection closed; the server keeps serving.
//
// Thread-safety: every operation may be called from any thread. The destructor closes
// the server (as Close) and waits until every connection thread and Serve call has
// finished, so handlers must not block forever once their Context has ended.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `listener` until Shutdown or Close, then closes it and
  // returns ServerClosedError(). Blocks the calling thread. Transient accept failures
  // (too many open files) are logged and retried after a short pause.
  [[nodiscard]] base::Error Serve(Listener listener);

  // Serves one connection accepted elsewhere (a socket pair's end, say) on the calling
  // thread until it ends, with the same rules as a connection from Serve, and closes it.
  // Returns at once, closing `conn`, once Shutdown or Close was called. Blocks SIGPIPE on
  // the calling thread, as on the server's own connection threads.
  void ServeConnection(base::UniqueFd conn, const std::string& remote);

  // Stops accepting, closes idle connections, lets active requests finish and closes
  // their connections afterwards. Returns no error once every connection is gone, or
  // "context deadline exceeded" (ErrorCode::kDeadline) when `deadline` passed first, in
  // which case the remaining connections are left running: call Close to cut them.
  [[nodiscard]] base::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Stops accepting and cuts every connection at once: blocked reads and writes (a
  // long file send included) fail and request Contexts end. Does not wait for the
  // handlers to return. Idempotent.
  void Close();

  // Connections open right now (idle ones included).
  size_t ConnectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumadora::http
