#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/header_map.h"
#include "http/response_writer.h"

namespace lumadora::http {

// Sends all of `data` on the socket `fd` (blocking, without raising SIGPIPE), with the further
// send flags `flags` (MSG_MORE). Returns the bytes sent and 0, or the bytes sent before the
// failure and the errno that stopped it.
std::pair<size_t, int> SendAll(int fd, std::string_view data, int flags = 0);

// The server's writer for one response on one connection: frames the answer (a
// Content-Length when the body is known, chunked for a longer HTTP/1.1 body of unknown
// length, the end of the connection for HTTP/1.0), drops the body of HEAD answers and of
// statuses that have none, and sends file bodies with sendfile while the socket is corked.
//
// The header goes out with the first body bytes that do not fit a small buffer, on
// Flush, or on Finish. A socket failure is kept: every later operation fails with it and
// the connection must close. Does not own `fd`. Not synchronised: the connection's thread
// uses it.
class ConnWriter final : public ResponseWriter {
 public:
  // `head`: the request was HEAD. `version`: the request's HTTP version (10 or 11).
  // `keep_alive`: whether the request allows the connection to be reused. `must_close`,
  // when set, is asked as the header goes out whether the server wants the connection
  // closed after this answer.
  ConnWriter(int fd, bool head, unsigned version, bool keep_alive,
             std::function<bool()> must_close);

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int code) override;
  [[nodiscard]] base::Result<size_t> Write(std::string_view data) override;
  // Corks the socket (TCP_CORK) for the whole of the file so that every segment is full
  // however sendfile's calls fall, and uncorks before returning so that the last bytes go
  // out at once. Falls back to positioned reads when sendfile cannot read the source.
  [[nodiscard]] base::Result<uint64_t> SendFile(int fd, uint64_t offset, uint64_t length) override;
  [[nodiscard]] base::Error Flush() override;
  bool HeaderSent() const override { return committed_; }
  int Status() const override { return status_; }
  uint64_t Written() const override { return written_; }

  // Completes the response after the handler returned: sends the header and buffered
  // body when nothing went out yet (with a Content-Length), or the last chunk of a
  // chunked body. Fails with the socket's error.
  [[nodiscard]] base::Error Finish();

  // Whether the connection must close after this response: the request or the answer
  // asked for it, the body's framing could not be completed, or the socket failed.
  bool CloseAfter() const { return close_after_ || broken_ || !write_err_.ok(); }

 private:
  base::Error FailSocket(int err, std::string_view op);
  base::Error PrepareBody(uint64_t size);
  base::Result<uint64_t> CopyFrom(int in, uint64_t offset, uint64_t length);
  base::Error Commit(bool final, int flags = 0);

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

}  // namespace lumadora::http
