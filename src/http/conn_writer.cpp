#include "http/conn_writer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/scope_exit.h"
#include "http/beast_headers.h"
#include "http/http_time.h"
#include "http/status.h"

namespace lumadora::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Small bodies are held back this long so that they go out with a Content-Length.
constexpr size_t kBufferBeforeCommit = 4096;
// File bodies up to this size are sent without corking the socket (see SendFile).
constexpr uint64_t kSmallFileBody = uint64_t{256} << 10;

base::Error ErrContentLength() {
  return base::Error::New("http: wrote more than the declared Content-Length");
}

base::Error ErrBodyNotAllowed() {
  return base::Error::New("http: request method or response status code does not allow body");
}

// Header values may not break the header block.
std::string SanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return out;
}

bool ValidFieldName(std::string_view name) {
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

bool ParseContentLength(std::string_view s, uint64_t* out) {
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

}  // namespace

std::pair<size_t, int> SendAll(int fd, std::string_view data, int flags) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | flags);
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

ConnWriter::ConnWriter(int fd, bool head, unsigned version, bool keep_alive,
                       std::function<bool()> must_close)
    : fd_(fd),
      head_(head),
      version_(version),
      keep_alive_(keep_alive),
      must_close_(std::move(must_close)) {}

void ConnWriter::WriteHeader(int code) {
  if (status_ != 0 || code < 200 || code > 999) {
    // Informational codes are not sent; out-of-range codes are ignored.
    return;
  }
  status_ = code;
  std::string cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    uint64_t v = 0;
    if (ParseContentLength(cl, &v)) {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }
}

base::Result<size_t> ConnWriter::Write(std::string_view data) {
  LM_TRY(PrepareBody(data.size()));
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
    LM_TRY(Commit(false));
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
  auto [sent, err] = SendAll(fd_, out);
  if (err != 0) {
    size_t prefix = chunked_ ? framed.size() - data.size() - 2 : 0;
    written_ += sent > prefix ? std::min(sent - prefix, data.size()) : 0;
    return base::Fail(FailSocket(err, "write"));
  }
  written_ += data.size();
  return data.size();
}

base::Result<uint64_t> ConnWriter::SendFile(int in, uint64_t offset, uint64_t length) {
  LM_TRY(PrepareBody(length));
  if (head_) {
    written_ += length;
    return length;
  }
  if (length == 0) {
    return 0;
  }
  // A small file goes out in one sendfile call: what comes before it is held back (MSG_MORE)
  // until the file's bytes join it, which costs no extra system call. A larger one is corked
  // while it goes out, so that every segment is full however sendfile's calls fall;
  // uncorking sends the rest at once.
  const bool small = length <= kSmallFileBody;
  auto set_cork = [fd = fd_](int on) {
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
  };
  if (!small) {
    set_cork(1);
  }
  auto uncork = base::ScopeExit([&] {
    if (!small) {
      set_cork(0);
    }
  });
  const int more = small ? MSG_MORE : 0;
  LM_TRY(Commit(false, more));
  if (chunked_) {
    auto [sent, err] = SendAll(fd_, base::Format("%x\r\n", length), more);
    if (err != 0) {
      return base::Fail(FailSocket(err, "write"));
    }
  }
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
        // A source that sendfile cannot read from: copy instead.
        return CopyFrom(in, offset, length);
      }
      written_ += done;
      return base::Fail(FailSocket(errno, "sendfile"));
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
    auto [sent, err] = SendAll(fd_, "\r\n");
    if (err != 0) {
      return base::Fail(FailSocket(err, "write"));
    }
  }
  return done;
}

base::Error ConnWriter::Flush() {
  if (!write_err_.ok()) {
    return write_err_;
  }
  if (status_ == 0) {
    WriteHeader(200);
  }
  return Commit(false);
}

base::Error ConnWriter::Finish() {
  if (!write_err_.ok()) {
    return write_err_;
  }
  if (status_ == 0) {
    WriteHeader(200);
  }
  if (!committed_) {
    LM_TRY(Commit(true));
  } else if (chunked_ && !broken_) {
    auto [sent, err] = SendAll(fd_, "0\r\n\r\n");
    if (err != 0) {
      return FailSocket(err, "write");
    }
  }
  if (declared_ && *declared_ != written_ && !head_ && BodyAllowedForStatus(status_)) {
    close_after_ = true;
  }
  return {};
}

base::Error ConnWriter::FailSocket(int err, std::string_view op) {
  // The socket blocks, so "try again" can only mean its send time-out passed with no byte
  // taken by the client.
  if (err == EAGAIN || err == EWOULDBLOCK) {
    err = ETIMEDOUT;
  }
  write_err_ = base::Error::Errno(err, std::string(op));
  close_after_ = true;
  return write_err_;
}

base::Error ConnWriter::PrepareBody(uint64_t size) {
  if (!write_err_.ok()) {
    return write_err_;
  }
  if (status_ == 0) {
    WriteHeader(200);
  }
  if (!BodyAllowedForStatus(status_)) {
    return ErrBodyNotAllowed();
  }
  if (declared_ && written_ + size > *declared_) {
    return ErrContentLength();
  }
  return {};
}

base::Result<uint64_t> ConnWriter::CopyFrom(int in, uint64_t offset, uint64_t length) {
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
    auto [sent, err] = SendAll(fd_, std::string_view(buf.data(), static_cast<size_t>(n)));
    done += sent;
    if (err != 0) {
      written_ += done;
      return base::Fail(FailSocket(err, "write"));
    }
  }
  written_ += done;
  if (done < length) {
    close_after_ = true;
    broken_ = true;
  } else if (chunked_) {
    auto [sent, err] = SendAll(fd_, "\r\n");
    if (err != 0) {
      return base::Fail(FailSocket(err, "write"));
    }
  }
  return done;
}

// Sends the header, followed by what was buffered, with the send flags `flags`. `final`: the
// handler is done, so the buffered body is all there is and its length is known.
base::Error ConnWriter::Commit(bool final, int flags) {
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
  if (HasToken(header_.Values("Connection"), "close")) {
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
    if (!ValidFieldName(name)) {
      continue;
    }
    for (const std::string& v : values) {
      h.insert(name, SanitizeValue(v));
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
  auto [sent, err] = SendAll(fd_, out, flags);
  if (err != 0) {
    return FailSocket(err, "write");
  }
  return {};
}

}  // namespace lumadora::http
