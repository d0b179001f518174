/*
 * Moves length-prefixed frames over a stream socket. The writer joins lengths, header and body
 * into one buffer and sends it in a loop; the reader takes the same pieces in that order and
 * checks the lengths before allocating from them. No state is kept between calls, so a transfer
 * that fails partway leaves the stream in mid-frame.
 */
#include "media/worker_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lumadora::media {
namespace {

// Copied to and from the socket as raw memory, so field order and size are the wire format: a
// 20-byte header with a 5-byte body makes 8 + 20 + 5 = 33 bytes.
struct FrameHead {
  uint32_t header_len = 0;
  uint32_t body_len = 0;
};

base::Error SendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::Error::Errno(errno, "write worker frame");
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// Waits until `fd` has data or `ctx_fd` (when not -1) becomes readable.
base::Error WaitReadable(int fd, int ctx_fd, const base::Context& ctx) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx_fd, POLLIN, 0}};
    int n = ::poll(fds, ctx_fd < 0 ? 1 : 2, -1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::Error::Errno(errno, "poll worker socket");
    }
    // Tested before the data, so an ended context wins when both are ready.
    if (ctx_fd >= 0 && (fds[1].revents & POLLIN) != 0 && ctx.Done()) {
      return ctx.Err();
    }
    // Hangups and errors count too; the read that follows reports them.
    if (fds[0].revents != 0) {
      return {};
    }
  }
}

// Fills `out` with exactly `len` bytes.
base::Error ReadExactly(int fd, int ctx_fd, const base::Context& ctx, char* out, size_t len) {
  // A zero length returns at once, so an empty body never waits.
  while (len > 0) {
    if (ctx_fd >= 0) {
      LM_TRY(WaitReadable(fd, ctx_fd, ctx));
    }
    ssize_t n = ::read(fd, out, len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::Error::Errno(errno, "read worker frame");
    }
    if (n == 0) {
      return base::Error::WithCode(base::ErrorCode::kEOF, "EOF");
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

bool HeaderFlag(const nlohmann::json& header, const char* key) {
  auto it = header.find(key);
  // The type check comes first because get<bool>() throws on other types; 1 or "true" gives false.
  return it != header.end() && it->is_boolean() && it->get<bool>();
}

base::Error WriteWorkerFrame(int fd, const nlohmann::json& header, std::string_view body) {
  // Invalid UTF-8 is replaced; the default handler would throw.
  std::string text = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kMaxWorkerHeader || body.size() > kMaxWorkerBody) {
    return base::Error::New("worker frame too large");
  }
  FrameHead head{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(body.size())};
  std::string frame(reinterpret_cast<const char*>(&head), sizeof head);
  frame += text;
  frame.append(body.data(), body.size());
  return SendAll(fd, frame.data(), frame.size());
}

base::Result<WorkerFrame> ReadWorkerFrame(int fd, const base::Context& ctx) {
  int ctx_fd = -1;
  if (!ctx.Done()) {
    auto got = ctx.Fd();
    if (!got) {
      return base::Fail(got.error());
    }
    ctx_fd = *got;
  } else {
    return base::Fail(ctx.Err());
  }
  FrameHead head;
  LM_TRY(ReadExactly(fd, ctx_fd, ctx, reinterpret_cast<char*>(&head), sizeof head));
  if (head.header_len > kMaxWorkerHeader || head.body_len > kMaxWorkerBody) {
    return base::Fail(base::Error::New("worker frame too large"));
  }
  std::string text(head.header_len, '\0');
  LM_TRY(ReadExactly(fd, ctx_fd, ctx, text.data(), text.size()));
  WorkerFrame frame;
  frame.body.resize(head.body_len);
  LM_TRY(ReadExactly(fd, ctx_fd, ctx, frame.body.data(), frame.body.size()));
  // Parsing without exceptions yields a discarded value for malformed text, which is_object()
  // rejects. The body is already read, so the next frame still starts at its boundary.
  frame.header = nlohmann::json::parse(text, nullptr, false);
  if (!frame.header.is_object()) {
    return base::Fail(base::Error::New("worker frame header: not a JSON object"));
  }
  return frame;
}

}  // namespace lumadora::media
