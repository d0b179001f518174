#pragma once

// The system's only log: the newest entries in memory, numbered by a sequence that never
// restarts, each also mirrored as one text line to a writer (standard error, or the background
// server's log file).
//
// Logging never waits on the mirror: lines go through a bounded queue drained by one thread and
// are dropped from the mirror (never from memory) when the queue is full.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log_callbacks.h"

namespace lumadora::logbuf {

// One log record.
struct Entry {
  uint64_t seq = 0;                          // 1 for the first entry of the process
  std::chrono::system_clock::time_point ts;  // when it was made
  std::string level;                         // "info", "warn" or "error"
  std::string msg;                           // carriage returns and line feeds made spaces
};

// {"seq","ts","level","msg"} in that order; ts in RFC 3339 local time with as many fractional
// digits as needed (trailing zeros dropped).
void to_json(nlohmann::json& j, const Entry& e);
void to_json(nlohmann::ordered_json& j, const Entry& e);

// RFC 3339 in local time: with exactly three fractional digits (millis=true) or with up to nine,
// trailing zeros dropped. "Z" for UTC, else the offset as +hh:mm.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool millis);

// The stable kind word of an error, looking through wrapped causes: "none", "timeout",
// "cancelled", "not-found", "permission-denied", ..., "process-exit-N", "os-error-N",
// "type-module.Type".
std::string ErrorKind(const base::Error& err);

// Receives mirror lines, one call per line, always from the same thread.
using Writer = std::function<void(std::string_view line)>;

// A writer that writes whole lines to fd and ignores errors (the mirror has nowhere to report
// them). fd stays owned by the caller.
Writer FdWriter(int fd);

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  static constexpr size_t kCapacity = 5000;
  static constexpr size_t kMirrorQueue = 4096;

  // Creates the logger and starts its mirror thread. A null writer discards every line.
  static std::shared_ptr<Logger> NewAsyncWithWriter(Writer out);

  ~Logger();  // stops the mirror thread after it has written what is queued
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Add an entry. Thread-safe; never blocks on the mirror writer.
  void Info(std::string_view msg);
  void Warn(std::string_view msg);
  void Error(std::string_view msg);
  // Same, with " [cause=<kind>]" appended when err is an error; bare message otherwise.
  void WarnCause(std::string_view msg, const base::Error& err);
  void ErrorCause(std::string_view msg, const base::Error& err);

  // Copies of the entries with a sequence number above seq, oldest first (empty, not absent,
  // when none qualifies).
  std::vector<Entry> After(uint64_t seq) const;

  // Like After, but when nothing qualifies waits for a new entry, the end of ctx or timeout;
  // on time-out or cancellation returns nullopt (absent). Never waits holding the mutex.
  std::optional<std::vector<Entry>> WaitAfter(const base::Context& ctx, uint64_t seq,
                                              std::chrono::milliseconds timeout) const;

  // Forgets every entry. The sequence counter goes on; waiters are not woken.
  void Clear();

  // The two callbacks handed to long-lived objects that log. They keep the logger alive.
  base::InfoFunc InfoCallback();
  base::WarnFunc WarnCallback();

  // A line for standard error (the mirror) only, as "[debug]": what matters when looking
  // into the server's behaviour but not to the user reading the log in the settings page, so
  // it is not kept among the entries. Thread-safe; never blocks on the mirror writer.
  void Debug(std::string_view msg);
  // The hook an HTTP server reports its debug lines to (see Debug).
  std::function<void(std::string_view)> DebugLogger();

  // The hook an HTTP server reports its internal errors to: a text that contains
  // "panic serving" (any case) becomes the error entry "HTTP handler panic", anything else
  // "HTTP server internal error". The server's own text is never stored.
  std::function<void(std::string_view)> HTTPErrorLogger();

  // Waits until the mirror queue is empty and the last line has been handed to the writer,
  // or the timeout passes. Returns whether it drained. For shutdown and tests.
  bool FlushMirror(std::chrono::milliseconds timeout);

 private:
  explicit Logger(Writer out);
  void Log(std::string_view level, std::string_view msg);
  // Hands a finished line to the mirror thread, or drops it when the queue is full.
  void QueueMirrorLine(std::string line);
  std::vector<Entry> AfterLocked(uint64_t seq) const;

  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;  // fired on a new entry while someone waits
  mutable int waiters_ = 0;                      // callers inside WaitAfter, under mu_
  std::deque<Entry> entries_;
  uint64_t seq_ = 0;

  // Shared with the mirror thread, which may outlive the logger while a writer is stuck.
  struct Mirror;
  std::shared_ptr<Mirror> mirror_;
};

// Writes to an HTTP error hook the way a privateHTTPErrorWriter does: always reports the whole
// input as written.
size_t WriteHTTPError(Logger& logger, std::string_view text);

}  // namespace lumadora::logbuf
