/*
 * Keeps a handler's answer in memory by the rules of a response stream: the first final status
 * fixes the header, and a write, file copy or flush without one implies 200.
 */
#include "http/recorder.h"

#include <unistd.h>

#include <cerrno>

namespace lumadora::http {

void ResponseRecorder::WriteHeader(int code) {
  // Informational codes are ignored and leave status_ at 0, so a later final status still counts.
  if (status_ != 0 || code < 200 || code > 999) {
    return;
  }
  status_ = code;
  snapshot_ = header_;
  sent_ = true;
}

base::Result<size_t> ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) {
    WriteHeader(200);
  }
  body_.append(data);
  return data.size();
}

base::Result<uint64_t> ResponseRecorder::SendFile(int fd, uint64_t offset, uint64_t length) {
  if (status_ == 0) {
    WriteHeader(200);
  }
  std::string buf(size_t{64} * 1024, '\0');
  uint64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::Fail(base::Error::Errno(errno, "read"));
    }
    // The file ended before length: the shorter count is returned, without an error.
    if (n == 0) {
      break;
    }
    body_.append(buf.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  return done;
}

base::Error ResponseRecorder::Flush() {
  if (status_ == 0) {
    WriteHeader(200);
  }
  return {};
}

}  // namespace lumadora::http
