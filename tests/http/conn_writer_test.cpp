/*
 * Checks the exact bytes ConnWriter puts on a socket and what it reports about them. Each test
 * builds a writer on one end of a connected pair, sets headers, writes or sends a file range,
 * finishes, and then reads the other end. Besides the bytes, the tests check CloseAfter, which
 * tells whether the connection can carry another answer, and Written, which counts body bytes
 * without framing. A fixed Date header keeps most expected answers comparable as whole strings.
 * The fixture supplies a 1000-byte file whose content is also held in memory, so expected ranges
 * are cut from the string.
 */
#include "http/conn_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "http_testing.h"
#include "testutil/testutil.h"

namespace lumadora::http {
namespace {

using testing::SocketPair;

constexpr const char* kDate = "Tue, 02 Jan 2024 03:04:05 GMT";
constexpr int kReadDeadlineMs = 10000;

// A TCP connection on loopback, for what only TCP has (corking).
struct TcpPair {
  // Connecting before accepting works on a single thread because the kernel completes the
  // handshake into the listen backlog. The listener closes when the constructor returns, which
  // leaves the accepted connection untouched.
  TcpPair() {
    base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    peer = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ours = base::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(ours.valid());
    // As the server sets every connection.
    int one = 1;
    EXPECT_EQ(::setsockopt(ours.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
  }
  base::UniqueFd ours;
  base::UniqueFd peer;
};

// Reads until `want` bytes arrived, the sender finished, or the deadline passed.
std::string ReadFromPeer(int fd, size_t want = std::string::npos) {
  std::string out;
  char buf[8192];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // The deadline applies to each wait, not to the whole read, so a slow sender that keeps
    // sending is never cut off.
    if (::poll(&p, 1, kReadDeadlineMs) <= 0) {
      ADD_FAILURE() << "no more bytes within the deadline after " << out.size();
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // End of stream and a receive error both just end the read; a caller sees the loss as text
    // that is too short.
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Everything the writer under test sent, once it is done with the socket.
std::string AllSent(SocketPair& pair) {
  ::shutdown(pair.ours.get(), SHUT_WR);
  // The shutdown above is what ends this read. Without it an open connection would keep the peer
  // waiting until the deadline and record a failure. The writer can send nothing afterwards, so
  // call this after Finish.
  return ReadFromPeer(pair.peer.get());
}

class ConnWriterTest : public ::testing::Test {
 protected:
  // The server blocks SIGPIPE on its connection threads; a test writing to a closed peer
  // must not die of it either.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    // Seven shares no factor with 26, so the letters repeat only every 26 bytes and a range read
    // from a slightly wrong offset gives different text. The file starts "aho", and offset 100
    // holds 'y', since 700 % 26 is 24.
    for (int i = 0; i < 1000; ++i) {
      data_.push_back(static_cast<char>('a' + (i * 7) % 26));
    }
    path_ = dir_.Join("film.bin");
    testutil::WriteText(path_, data_);
    file_ = base::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file_.valid());
  }

  testutil::TempDir dir_;
  std::string path_;
  std::string data_;
  base::UniqueFd file_;
};

TEST_F(ConnWriterTest, FramesEachKindOfAnswer) {
  const std::string big(5000, 'b');  // more than the writer holds back
  // The defaults describe a plain HTTP/1.1 GET on a connection that may stay open, so a case names
  // only what differs. The version is written as two digits, 10 for HTTP/1.0 and 11 for HTTP/1.1.
  struct Case {
    const char* name;
    bool head = false;
    unsigned version = 11;
    bool keep_alive = true;
    bool server_wants_close = false;
    int status = 0;  // 0: none set, so 200
    std::vector<std::pair<std::string, std::string>> header;
    std::vector<std::string> writes;
    std::string write_error;  // the first failed write's message
    std::string want;
    bool close_after = false;
  };
  const std::string date = std::string("Date: ") + kDate + "\r\n";
  // Expected header fields stand in alphabetical order, whatever order they were set in:
  // Content-Length precedes Date even when the writer adds it last. Chunk sizes are hexadecimal,
  // so 5000 bytes are announced as 1388. A write that would pass the declared length is refused
  // whole: with a length of 3, "hello" sends no body byte at all, not "hel".
  const Case cases[] = {
      {.name = "small body gets a length",
       .writes = {"hel", "lo"},
       .want = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + date + "\r\nhello"},
      {.name = "long body of unknown length goes chunked, the held-back bytes first",
       .writes = {"abc", big},
       .want = "HTTP/1.1 200 OK\r\n" + date + "Transfer-Encoding: chunked\r\n\r\n" +
               "3\r\nabc\r\n1388\r\n" + big + "\r\n0\r\n\r\n"},
      {.name = "declared length is kept and not chunked",
       .header = {{"Content-Length", "5000"}},
       .writes = {big},
       .want = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n" + date + "\r\n" + big},
      {.name = "HTTP/1.0 long body ends with the connection",
       .version = 10,
       .writes = {big},
       .want = "HTTP/1.1 200 OK\r\n" + date + "\r\n" + big,
       .close_after = true},
      {.name = "HTTP/1.0 keep-alive is confirmed",
       .version = 10,
       .writes = {"hello"},
       .want = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n" + date +
               "\r\nhello"},
      {.name = "HEAD sends the length a GET would get, without the body",
       .head = true,
       .writes = {"hello"},
       .want = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + date + "\r\n"},
      {.name = "HEAD of a long body is neither sized nor chunked",
       .head = true,
       .writes = {big},
       .want = "HTTP/1.1 200 OK\r\n" + date + "\r\n"},
      {.name = "204 drops its length and refuses a body",
       .status = 204,
       .header = {{"Content-Length", "5"}},
       .writes = {"hello"},
       .write_error = "http: request method or response status code does not allow body",
       .want = "HTTP/1.1 204 No Content\r\n" + date + "\r\n"},
      {.name = "304 keeps its length and refuses a body",
       .status = 304,
       .header = {{"Content-Length", "5"}},
       .writes = {"hello"},
       .write_error = "http: request method or response status code does not allow body",
       .want = "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n" + date + "\r\n"},
      {.name = "writing past the declared length fails and the short answer closes",
       .header = {{"Content-Length", "3"}},
       .writes = {"hello"},
       .write_error = "http: wrote more than the declared Content-Length",
       .want = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + date + "\r\n",
       .close_after = true},
      {.name = "a malformed declared length is dropped",
       .header = {{"Content-Length", "5x"}},
       .writes = {"hello"},
       .want = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + date + "\r\nhello"},
      {.name = "the handler's Connection: close is honoured",
       .header = {{"Connection", "keep-alive, Close"}},
       .writes = {"ok"},
       .want = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n" + date + "\r\nok",
       .close_after = true},
      {.name = "a request without keep-alive closes",
       .keep_alive = false,
       .writes = {"ok"},
       .want = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n" + date + "\r\nok",
       .close_after = true},
      {.name = "the server asking to close closes",
       .server_wants_close = true,
       .writes = {"ok"},
       .want = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n" + date + "\r\nok",
       .close_after = true},
      {.name = "header values cannot break the header block",
       .status = 299,
       .header = {{"X-Note", "a\r\nSet-Cookie: b"}, {"Bad Name", "dropped"}},
       .want = "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\n" + date +
               "X-Note: a  Set-Cookie: b\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    // The callback stands for the server's wish to close, asked by the writer itself. The other
    // tests pass nullptr, which counts as no such wish.
    ConnWriter w(pair.ours.get(), c.head, c.version, c.keep_alive,
                 [&] { return c.server_wants_close; });
    w.Header().Set("Date", kDate);
    // Added after Date and before WriteHeader, so that the status line and headers are fixed only
    // once every field is in place.
    for (const auto& [name, value] : c.header) {
      w.Header().Add(name, value);
    }
    if (c.status != 0) {
      w.WriteHeader(c.status);
    }
    std::string write_error;
    uint64_t accepted = 0;
    for (const std::string& data : c.writes) {
      auto n = w.Write(data);
      // Only the first failure is kept, and later writes still run, so a case also shows what
      // follows a refused write.
      if (!n && write_error.empty()) {
        write_error = n.error().Message();
      }
      // A refused write adds zero, so the sum must match the writer's own count.
      accepted += n.value_or(0);
    }
    EXPECT_EQ(write_error, c.write_error);
    EXPECT_EQ(w.Written(), accepted);
    // Finish succeeds even after a refused write, because breaking the body rules is not a failure
    // of the socket. It also sends the header for the case that writes nothing, which then gets a
    // Content-Length of 0.
    EXPECT_TRUE(w.Finish().ok());
    EXPECT_TRUE(w.HeaderSent());
    EXPECT_EQ(w.CloseAfter(), c.close_after);
    EXPECT_EQ(AllSent(pair), c.want);
  }
}

TEST_F(ConnWriterTest, SendFileSendsARangeOfTheFile) {
  struct Case {
    const char* name;
    bool head = false;
    std::string length_header;  // "" for none
    uint64_t offset;
    uint64_t length;
    // Counts file bytes only: the chunk size line and the closing chunk are left out.
    uint64_t want_sent;
    std::string want_body;  // after the header block
    bool close_after = false;
  };
  const std::string range = data_.substr(100, 10);
  // In the last case the chunk is announced as 32, hexadecimal for 50, before the file turns out
  // to hold only bytes 990 to 999. The promise cannot be taken back, so no final "0" chunk follows
  // and closing the connection is what tells the peer the body is incomplete.
  const Case cases[] = {
      {.name = "declared length",
       .length_header = "10",
       .offset = 100,
       .length = 10,
       .want_sent = 10,
       .want_body = range},
      {.name = "unknown length goes out as one chunk",
       .offset = 100,
       .length = 10,
       .want_sent = 10,
       .want_body = "a\r\n" + range + "\r\n0\r\n\r\n"},
      {.name = "HEAD counts the bytes and sends none",
       .head = true,
       .length_header = "10",
       .offset = 100,
       .length = 10,
       .want_sent = 10,
       .want_body = ""},
      {.name = "a file that ends early leaves the chunk open and closes",
       .offset = 990,
       .length = 50,
       .want_sent = 10,
       .want_body = "32\r\n" + data_.substr(990),
       .close_after = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ConnWriter w(pair.ours.get(), c.head, 11, true, nullptr);
    w.Header().Set("Date", kDate);
    if (!c.length_header.empty()) {
      w.Header().Set("Content-Length", c.length_header);
    }
    auto sent = w.SendFile(file_.get(), c.offset, c.length);
    // A file that ends early is still a success here, with a short count; only CloseAfter reveals
    // the broken answer.
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    EXPECT_EQ(*sent, c.want_sent);
    EXPECT_EQ(w.Written(), c.want_sent);
    // Positioned reads only: the descriptor's offset stays where it was.
    EXPECT_EQ(::lseek(file_.get(), 0, SEEK_CUR), 0);
    EXPECT_TRUE(w.Finish().ok());
    EXPECT_EQ(w.CloseAfter(), c.close_after);
    std::string got = AllSent(pair);
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    // Skips the four bytes of the blank line that ends the header block.
    EXPECT_EQ(got.substr(end + 4), c.want_body);
  }
}

TEST_F(ConnWriterTest, CorkIsLiftedSoATinyRangeArrivesAtOnce) {
  TcpPair pair;
  ConnWriter w(pair.ours.get(), false, 11, true, nullptr);
  w.Header().Set("Date", kDate);
  w.Header().Set("Content-Length", "5");
  // Sends the header on its own, so the file bytes later have nothing to travel with.
  ASSERT_TRUE(w.Flush().ok());
  const std::string header =
      std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: ") + kDate + "\r\n\r\n";
  // Taking the header off the socket now leaves only body bytes for the read at the end.
  ASSERT_EQ(ReadFromPeer(pair.peer.get(), header.size()), header);

  // Bytes 3 to 7 of the file are "vcjqx", far too few to fill a segment, which is when a cork
  // holds data back.
  auto sent = w.SendFile(file_.get(), 3, 5);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(*sent, 5u);
  // A cork left on would hold these five bytes back; the connection stays open, so
  // nothing else would push them out.
  int corked = -1;
  socklen_t len = sizeof(corked);
  ASSERT_EQ(::getsockopt(pair.ours.get(), IPPROTO_TCP, TCP_CORK, &corked, &len), 0);
  EXPECT_EQ(corked, 0);
  EXPECT_EQ(ReadFromPeer(pair.peer.get(), 5), data_.substr(3, 5));
  EXPECT_TRUE(w.Finish().ok());
  EXPECT_FALSE(w.CloseAfter());
}

TEST_F(ConnWriterTest, FailuresAreKeptAndCloseTheConnection) {
  base::UniqueFd dir(::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  struct Case {
    const char* name;
    bool header_sent_first;  // the peer leaves after the header went out
    bool send_file;          // SendFile rather than Write
    int source;              // for SendFile
    int want_errno;
    std::string want_message;
  };
  // The message prefix names the system call that failed, so it also shows which path the writer
  // took. The errno alone would not separate the first two cases.
  const Case cases[] = {
      {"peer gone before the first write", false, false, -1, EPIPE, "write: Broken pipe"},
      {"peer gone before the file", true, true, file_.get(), EPIPE, "sendfile: Broken pipe"},
      // sendfile refuses a directory, the copy falls back to reads, and those fail.
      {"file that cannot be read", true, true, dir.get(), EISDIR, "read: Is a directory"},
  };
  // Large enough that Write must go to the socket at once; a small body would be held back and the
  // closed peer noticed only later.
  const std::string big(5000, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ConnWriter w(pair.ours.get(), false, 11, true, nullptr);
    if (c.header_sent_first) {
      // Sized, so that the file's bytes are the next thing sent.
      w.Header().Set("Content-Length", "100");
      // With the header already out, the first thing to fail is the file copy, not the header
      // write.
      ASSERT_TRUE(w.Flush().ok());
    }
    // The unreadable file keeps its peer, so that its error can only come from the source.
    if (c.want_errno == EPIPE) {
      pair.peer.Reset();
    }
    base::Error err;
    if (c.send_file) {
      auto r = w.SendFile(c.source, 0, 100);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    } else {
      auto r = w.Write(big);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    }
    EXPECT_EQ(err.Errno(), c.want_errno);
    EXPECT_EQ(err.Message(), c.want_message);
    // This holds for the unreadable file too, where the socket still works: 100 bytes were
    // declared and none followed, so a next answer on the same connection would be taken for the
    // missing body.
    EXPECT_TRUE(w.CloseAfter());
    if (c.want_errno == EPIPE) {
      // The socket's failure sticks: nothing more is tried on it.
      auto again = w.Write("x");
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().Message(), c.want_message);
      // Finish reports the first failure again instead of success, so a handler that ignored the
      // failed write does not hide it.
      EXPECT_EQ(w.Finish().Message(), c.want_message);
    }
  }
}

}  // namespace
}  // namespace lumadora::http
