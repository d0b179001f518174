/*
 * Exercises a logger that numbers its entries, keeps the latest ones in memory and copies lines to
 * a writer on a separate mirror thread. Tests read the memory side with After or WaitAfter,
 * passing the last sequence number already seen. To look at mirrored text they must call
 * FlushMirror first, because the writer runs on its own time. Further tests cover the short words
 * that stand for an error's cause, the hooks for HTTP messages, and the time and JSON formats.
 */
#include "logbuf/logbuf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "testutil/testutil.h"

namespace lumadora::logbuf {
namespace {

using namespace std::chrono_literals;

// Collects mirror lines; the mirror thread is the only writer.
struct Captured {
  std::mutex mu;
  std::string text;
  Writer MakeWriter() {
    // The writer holds a pointer to this object, so a Captured must outlive the logger that uses
    // it. The tests declare it first, which destroys it last.
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      text.append(s);
    };
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

// The memory holds 5000 entries, so the 5001st pushes out number 1 and the oldest left is number
// 2. After is exclusive: 4999 gives entries 5000 and 5001, and a number at or past the end gives
// an empty list.
TEST(Logger, RingDropsOldestAt5001) {
  auto log = Logger::NewAsyncWithWriter(nullptr);
  for (int i = 1; i <= 5001; ++i) {
    log->Info("entry");
  }
  auto all = log->After(0);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().seq, 2u);
  EXPECT_EQ(all.back().seq, 5001u);
  auto tail = log->After(4999);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].seq, 5000u);
  EXPECT_TRUE(log->After(5001).empty());
  EXPECT_TRUE(log->After(9999).empty());
}

TEST(Logger, LineBreaksBecomeSpacesInMemoryAndMirror) {
  Captured cap;
  auto log = Logger::NewAsyncWithWriter(cap.MakeWriter());
  // Carriage return and line feed are replaced one by one, hence two spaces in the result.
  log->Warn("first\r\nsecond");
  ASSERT_TRUE(log->FlushMirror(5s));
  auto entries = log->After(0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg, "first  second");
  EXPECT_EQ(entries[0].level, "warn");
  // The mirror line has exactly three digits of milliseconds, then Z or a numeric offset, the
  // level in brackets and the message.
  RE2 line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) \[warn\] first  second\n)");
  EXPECT_TRUE(RE2::FullMatch(cap.get(), line)) << cap.get();
}

// An empty error adds no suffix. Otherwise only a fixed word for the cause is added, not the
// error's own text, and wrapping does not hide the cause.
TEST(Logger, CauseSuffix) {
  auto log = Logger::NewAsyncWithWriter(nullptr);
  log->WarnCause("could not read", base::Error());
  log->WarnCause("could not read", base::Error::Wrap("open", base::Error::Errno(ENOENT, "open")));
  log->ErrorCause("media server failed to start", base::Error::Errno(EADDRINUSE, "bind"));
  auto e = log->After(0);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].msg, "could not read");
  EXPECT_EQ(e[1].msg, "could not read [cause=not-found]");
  EXPECT_EQ(e[2].msg, "media server failed to start [cause=address-in-use]");
  EXPECT_EQ(e[2].level, "error");
}

TEST(Logger, WaitAfterReturnsOnNewEntryOrAbsentOnTimeout) {
  auto log = Logger::NewAsyncWithWriter(nullptr);
  log->Info("one");
  auto bg = base::Context::Background();

  // Something already newer: no wait at all.
  auto now = log->WaitAfter(bg, 0, 10s);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->size(), 1u);

  // Nothing newer and nothing coming: absent after the time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(log->WaitAfter(bg, 1, 100ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A new entry wakes the waiter well before its time-out.
  std::thread adder([&] {
    std::this_thread::sleep_for(50ms);
    log->Info("two");
  });
  start = std::chrono::steady_clock::now();
  auto got = log->WaitAfter(bg, 1, 10s);
  // Joining comes before the fatal assertions: they return from the test, and destroying a thread
  // that is still joinable ends the process.
  adder.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].msg, "two");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Logger, WaitAfterEndsWithContext) {
  auto log = Logger::NewAsyncWithWriter(nullptr);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The init-capture makes a copy of cancel, since C++17 does not let a lambda capture a
  // structured binding directly.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  // A cancelled context gives the same absent result as a time-out, so only the elapsed time below
  // tells the two apart.
  EXPECT_FALSE(log->WaitAfter(ctx, 0, 10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
}

TEST(Logger, ClearKeepsTheSequence) {
  auto log = Logger::NewAsyncWithWriter(nullptr);
  log->Info("a");
  log->Info("b");
  log->Clear();
  EXPECT_TRUE(log->After(0).empty());
  log->Info("c");
  // Clear empties the memory but numbering goes on, so "c" is number 3. A reader that had seen up
  // to 2 therefore still receives it.
  auto e = log->After(2);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].seq, 3u);
  EXPECT_EQ(log->After(0).size(), 1u);
}

TEST(Logger, BlockedMirrorNeverBlocksLogging) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Declared before the logger, so both pipe ends are still open while the logger is being
  // destroyed.
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  std::atomic<int> lines_written{0};
  Writer fdw = FdWriter(wr.get());
  auto log = Logger::NewAsyncWithWriter([&](std::string_view s) {
    // Lines are counted before the write, so one that blocks is included. The counter is atomic
    // because the mirror thread adds to it while the test thread reads it.
    lines_written += static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    fdw(s);
  });
  // Nobody reads the pipe: once its 64 KiB fill, the mirror thread blocks in write.
  std::string big(200, 'x');
  auto start = std::chrono::steady_clock::now();
  // The messages alone come to 4,000,000 bytes, far more than the pipe takes, so logging can
  // finish only if it does not wait for the mirror.
  for (int i = 0; i < 20000; ++i) {
    log->Info(big);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(log->After(0).size(), 5000u);
  EXPECT_EQ(log->After(0).back().seq, 20000u);
  // Drain the pipe: what reaches it is bounded by the pipe plus the queue, not all 20000 lines.
  ASSERT_EQ(fcntl(rd.get(), F_SETFL, O_NONBLOCK), 0);
  size_t total = 0;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each read frees room for the blocked mirror thread. An empty pipe makes read fail at once
  // instead of hanging, and the loop ends when the mirror reports that it is flushed or the
  // deadline passes.
  for (;;) {
    ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (log->FlushMirror(0ms) || std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  size_t line_len = big.size() + 40;  // time, level and line feed around the message
  // With 200-byte messages the limit is 4096 + 327 + 100 = 4523 lines, well under the 20000
  // logged.
  EXPECT_LT(total / line_len, 4096u + 65536u / big.size() + 100u);
  // Some lines must have been dropped before they reached the writer.
  EXPECT_LT(lines_written.load(), 20000);
}

TEST(ErrorKind, Table) {
  using base::Error;
  using base::ErrorCode;
  // Several errors may share a word, such as a missing file and a missing executable. An errno
  // without a word of its own shows its number, and EIO gives 5. The signal row reads as exit code
  // -1, hence the double dash. A type name loses its leading star and has its slash turned into a
  // dot.
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"none", Error(), "none"},
      {"deadline", base::DeadlineExceededError(), "timeout"},
      {"cancelled", base::CancelledError(), "cancelled"},
      {"missing file", Error::Errno(ENOENT, "open x"), "not-found"},
      {"missing executable", Error::WithCode(ErrorCode::kExecNotFound, "exec"), "not-found"},
      {"access", Error::Errno(EACCES), "permission-denied"},
      {"perm", Error::Errno(EPERM), "permission-denied"},
      {"exists", Error::Errno(EEXIST), "already-exists"},
      {"not empty", Error::Errno(ENOTEMPTY), "already-exists"},
      {"eof", Error::WithCode(ErrorCode::kEOF, "EOF"), "unexpected-eof"},
      {"addr in use", Error::Errno(EADDRINUSE), "address-in-use"},
      {"refused", Error::Errno(ECONNREFUSED), "connection-refused"},
      {"reset", Error::Errno(ECONNRESET), "connection-reset"},
      {"pipe", Error::Errno(EPIPE), "broken-pipe"},
      {"no space", Error::Errno(ENOSPC), "no-space"},
      {"net unreachable", Error::Errno(ENETUNREACH), "network-unreachable"},
      {"host unreachable", Error::Errno(EHOSTUNREACH), "host-unreachable"},
      {"invalid", Error::Errno(EINVAL), "invalid-argument"},
      {"exit 1", Error::ExitStatus(1), "process-exit-1"},
      {"signal", Error::Signaled(9), "process-exit--1"},
      {"net timeout", Error::WithCode(ErrorCode::kNetworkTimeout, "i/o timeout"), "timeout"},
      {"other errno", Error::Errno(EIO), "os-error-5"},
      {"plain", Error::New("boom"), "type-base.Error"},
      {"typed", Error::New("bad json").WithType("*config/SyntaxError"), "type-config.SyntaxError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorKind(c.err), c.want);
    // Wrapping twice never changes the word.
    if (!c.err.ok()) {
      EXPECT_EQ(ErrorKind(Error::Wrap("outer", Error::Wrap("middle", c.err))), c.want);
    }
  }
}

// Runs a real file read and a real process, to show that the errors they return carry the same
// causes as the hand-made ones above.
TEST(ErrorKind, RealFailures) {
  auto missing = base::ReadFile("/nonexistent/dir/file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrorKind(missing.error()), "not-found");

  auto r =
      base::RunProcess(base::Context::Background(), {.path = "/bin/sh", .args = {"-c", "exit 1"}});
  EXPECT_EQ(ErrorKind(r.error), "process-exit-1");
}

TEST(HTTPErrorLogger, PanicOrInternal) {
  auto log = Logger::NewAsyncWithWriter(nullptr);
  auto hook = log->HTTPErrorLogger();
  // The capitals show that letter case does not matter in spotting a panic. The entry holds a
  // fixed sentence, so the address and path in the message stay out of the log.
  hook("http: Panic Serving 127.0.0.1:5555: boom /secret/path");
  hook("http: Accept error: too many open files");
  // The result equals the length of the text passed in, as a write function would report, and the
  // call adds the third entry.
  EXPECT_EQ(WriteHTTPError(*log, "x"), 1u);
  auto e = log->After(0);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].msg, "HTTP handler panic");
  EXPECT_EQ(e[0].level, "error");
  EXPECT_EQ(e[1].msg, "HTTP server internal error");
}

TEST(DebugLogger, MirrorsWithoutKeepingAnEntry) {
  Captured cap;
  auto log = Logger::NewAsyncWithWriter(cap.MakeWriter());
  log->DebugLogger()("http: closed 3 connection(s)\nover the limit");
  // The flush makes sure the line has reached the capture. After must still be empty, because
  // debug lines go to the mirror alone.
  ASSERT_TRUE(log->FlushMirror(5s));
  EXPECT_TRUE(log->After(0).empty());
  RE2 line(R"(\S+ \[debug\] http: closed 3 connection\(s\) over the limit\n)");
  EXPECT_TRUE(RE2::FullMatch(cap.get(), line)) << cap.get();
}

TEST(Entry, JSONFieldsAndTime) {
  Entry e;
  e.seq = 7;
  e.level = "info";
  e.msg = "<ok>";
  e.ts = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                               std::chrono::milliseconds(120));
  nlohmann::ordered_json j = e;
  // The ordered JSON type keeps insertion order, so this checks that seq is written first.
  EXPECT_EQ(j.begin().key(), "seq");
  EXPECT_EQ(j["seq"], 7);
  std::string ts = j["ts"];
  // Trailing zeros of the fraction are dropped: .12, not .120000000.
  EXPECT_TRUE(RE2::FullMatch(ts, RE2(R"(2023-11-1\dT\d\d:\d\d:20\.12(Z|[+-]\d\d:\d\d))"))) << ts;
}

TEST(FormatRFC3339, UTCAndOffset) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                 std::chrono::nanoseconds(5));
  const char* old = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // The C library need not notice a changed TZ by itself; tzset makes it read the variable again.
  tzset();
  // With true the fraction is always three digits, so 5 ns is cut to .000. With false it goes down
  // to nanoseconds and keeps .000000005.
  EXPECT_EQ(FormatRFC3339(t, true), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(FormatRFC3339(t, false), "2023-11-14T22:13:20.000000005Z");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // A new second avoids the per-thread cache of the previous zone.
  EXPECT_EQ(FormatRFC3339(t + std::chrono::seconds(1), true), "2023-11-15T03:43:21.000+05:30");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace lumadora::logbuf
