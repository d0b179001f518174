#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "http/header_map.h"

namespace lumadora::http {

// What a handler answers through. Abstract so that wrappers (a status recorder, a test
// recorder) can stand in front of the server's own writer and forward every operation,
// the zero-copy file path included.
//
// Order: change Header(), then WriteHeader(code), then Write/SendFile. The header is
// sent with the first body bytes that do not fit a small buffer, on Flush, or when the
// handler returns; a body that fits the buffer gets a "Content-Length", a longer one of
// unknown length is sent chunked (HTTP/1.1) or ended by closing the connection
// (HTTP/1.0). A handler that sets "Content-Length" itself must write exactly that much.
// HEAD requests and statuses without a body (1xx, 204, 304) send no body bytes; writes
// are then counted and dropped.
//
// Not synchronised: one request's handler thread uses it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send. Changes after the header was sent have no effect.
  virtual HeaderMap& Header() = 0;

  // Sets the status (100..999); only the first call counts, later ones are ignored.
  virtual void WriteHeader(int code) = 0;

  // Writes body bytes, sending status 200 first when none was set. Returns the number
  // of bytes accepted. Fails when the status does not allow a body, when more than a
  // declared "Content-Length" would be written ("http: wrote more than the declared
  // Content-Length"), or with the OS error of the socket (errno kept, EPIPE or
  // ECONNRESET when the client went away); after a socket failure every later write
  // fails the same way.
  [[nodiscard]] virtual base::Result<size_t> Write(std::string_view data) = 0;

  // Sends `length` bytes of the open file `fd` from `offset` as body, straight from the
  // kernel (sendfile), so file bodies do not pass through user space. The file
  // position is not used or changed. Returns the number of bytes sent, fewer when the
  // file ended early (the connection is then not reused). Fails as Write does; a read
  // error of the file comes back with its errno.
  [[nodiscard]] virtual base::Result<uint64_t> SendFile(int fd, uint64_t offset,
                                                        uint64_t length) = 0;

  // Sends the header and any buffered body bytes now. Fails as Write does.
  [[nodiscard]] virtual base::Error Flush() = 0;

  // True once the header has been sent, after which the status cannot change.
  virtual bool HeaderSent() const = 0;

  // The status set so far, 0 when none.
  virtual int Status() const = 0;

  // Body bytes accepted so far (for HEAD: counted as if sent), partial file sends
  // included even when they ended in an error.
  virtual uint64_t Written() const = 0;
};

}  // namespace lumadora::http
