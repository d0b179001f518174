#include "logbuf/logbuf.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/scope_exit.h"

namespace lumadora::logbuf {
namespace {

std::string Sanitize(std::string_view msg) {
  std::string out(msg);
  for (char& c : out) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return out;
}

// Formatting the local date and offset costs a localtime_r call; entries come many per second,
// so each thread keeps the text of the current second.
struct SecondCache {
  time_t sec = -1;
  std::string date_time;  // "2006-01-02T15:04:05"
  std::string zone;       // "Z" or "+hh:mm"
};

const SecondCache& LocalSecond(time_t sec) {
  thread_local SecondCache cache;
  if (cache.sec == sec) {
    return cache;
  }
  struct tm tm {};
  localtime_r(&sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  cache.date_time = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    cache.zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    cache.zone = buf;
  }
  cache.sec = sec;
  return cache;
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) {
    return false;
  }
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() &&
           std::tolower(static_cast<unsigned char>(haystack[i + k])) == needle[k]) {
      ++k;
    }
    if (k == needle.size()) {
      return true;
    }
  }
  return false;
}

std::string WithCause(std::string_view msg, const base::Error& err) {
  std::string out(msg);
  if (!err.ok()) {
    out += " [cause=" + ErrorKind(err) + "]";
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool millis) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  const SecondCache& c = LocalSecond(sec);
  std::string out = c.date_time;
  char buf[16];
  if (millis) {
    std::snprintf(buf, sizeof buf, ".%03ld", frac / 1000000);
    out += buf;
  } else if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", frac);
    std::string digits(buf);
    while (digits.back() == '0') {
      digits.pop_back();
    }
    out += digits;
  }
  out += c.zone;
  return out;
}

void to_json(nlohmann::json& j, const Entry& e) {
  // nlohmann::json sorts keys; callers that need the field order use ordered_json.
  j = nlohmann::json{
      {"seq", e.seq}, {"ts", FormatRFC3339(e.ts, false)}, {"level", e.level}, {"msg", e.msg}};
}

void to_json(nlohmann::ordered_json& j, const Entry& e) {
  j = nlohmann::ordered_json::object();
  j["seq"] = e.seq;
  j["ts"] = FormatRFC3339(e.ts, false);
  j["level"] = e.level;
  j["msg"] = e.msg;
}

std::string ErrorKind(const base::Error& err) {
  using base::ErrorCode;
  if (err.ok()) {
    return "none";
  }
  if (err.Has(ErrorCode::kDeadline)) {
    return "timeout";
  }
  if (err.Has(ErrorCode::kCancelled)) {
    return "cancelled";
  }
  const int e = err.Errno();
  if (e == ENOENT || err.Has(ErrorCode::kExecNotFound)) {
    return "not-found";
  }
  if (e == EACCES || e == EPERM) {
    return "permission-denied";
  }
  if (e == EEXIST || e == ENOTEMPTY) {
    return "already-exists";
  }
  if (err.Has(ErrorCode::kEOF)) {
    return "unexpected-eof";
  }
  switch (e) {
    case EADDRINUSE:
      return "address-in-use";
    case ECONNREFUSED:
      return "connection-refused";
    case ECONNRESET:
      return "connection-reset";
    case EPIPE:
      return "broken-pipe";
    case ENOSPC:
      return "no-space";
    case ENETUNREACH:
      return "network-unreachable";
    case EHOSTUNREACH:
      return "host-unreachable";
    case EINVAL:
      return "invalid-argument";
    default:
      break;
  }
  if (auto code = err.ProcessExitCode()) {
    return base::Format("process-exit-%d", *code);
  }
  if (err.Has(ErrorCode::kNetworkTimeout) || e == ETIMEDOUT) {
    return "timeout";
  }
  if (e != 0) {
    return base::Format("os-error-%d", e);
  }
  std::string type = err.TypeName();
  if (!type.empty() && type.front() == '*') {
    type.erase(0, 1);
  }
  for (char& c : type) {
    if (c == '/') {
      c = '.';
    }
  }
  return "type-" + type;
}

Writer FdWriter(int fd) {
  return [fd](std::string_view line) { (void)base::WriteAll(fd, line); };
}

std::shared_ptr<Logger> Logger::NewAsyncWithWriter(Writer out) {
  return std::shared_ptr<Logger>(new Logger(std::move(out)));
}

struct Logger::Mirror {
  Writer out;
  std::mutex mu;
  std::condition_variable cv;    // work queued or stopping
  std::condition_variable idle;  // queue drained and nothing being written
  std::deque<std::string> queue;
  size_t writing = 0;  // lines of the batch being written; they count against the queue's room
  bool busy = false;
  // The mirror thread sleeps until woken: the next line must wake it. While lines keep coming
  // it only naps (kLinger) and picks them up without being woken, which spares every caller
  // a wake-up system call.
  bool sleeping = false;
  bool stopping = false;

  // How long the mirror thread waits for more lines before it sleeps for good; also the
  // longest a line waits to be mirrored while logging is busy.
  static constexpr std::chrono::milliseconds kLinger{5};
  // A queue this long wakes the mirror thread even while it naps, so bursts are not dropped.
  static constexpr size_t kWakeAt = 1024;

  void Loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (!stopping && queue.empty()) {
        cv.wait_for(lock, kLinger, [&] { return stopping || !queue.empty(); });
      }
      if (!stopping && queue.empty()) {
        sleeping = true;
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        sleeping = false;
      }
      if (queue.empty()) {
        return;  // stopping with nothing left
      }
      // Take everything queued in one go: one write per batch keeps the writer's system calls
      // down when lines arrive faster than a terminal takes them.
      std::string batch;
      writing = queue.size();
      while (!queue.empty()) {
        batch += queue.front();
        queue.pop_front();
      }
      busy = true;
      lock.unlock();
      if (out) {
        out(batch);
      }
      lock.lock();
      busy = false;
      writing = 0;
      idle.notify_all();
    }
  }
};

Logger::Logger(Writer out) : mirror_(std::make_shared<Mirror>()) {
  mirror_->out = std::move(out);
  // The thread owns a reference to the mirror, so a writer blocked for good (a full pipe that
  // nobody reads) never leaves it pointing at freed memory, and never hangs the process at exit.
  std::thread([m = mirror_] { m->Loop(); }).detach();
}

Logger::~Logger() {
  {
    std::lock_guard lock(mirror_->mu);
    mirror_->stopping = true;
  }
  mirror_->cv.notify_all();
}

bool Logger::FlushMirror(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mirror_->mu);
  return mirror_->idle.wait_for(lock, timeout,
                                [&] { return mirror_->queue.empty() && !mirror_->busy; });
}

void Logger::Log(std::string_view level, std::string_view msg) {
  Entry e;
  e.level = std::string(level);
  e.msg = Sanitize(msg);
  e.ts = std::chrono::system_clock::now();
  // The mirror line is made before the lock, and the entry moved in under it, so that the
  // lock every request thread shares is held for as little as possible.
  std::string line = FormatRFC3339(e.ts, true);
  line.reserve(line.size() + e.level.size() + e.msg.size() + 4);
  line += " [";
  line += e.level;
  line += "] ";
  line += e.msg;
  line += '\n';
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    e.seq = ++seq_;
    entries_.push_back(std::move(e));
    if (entries_.size() > kCapacity) {
      entries_.pop_front();
    }
    wake = waiters_ > 0;
  }
  // Notifying takes the condition's own shared lock, so it is done only for a waiter.
  if (wake) {
    changed_.notify_all();
  }

  QueueMirrorLine(std::move(line));
}

void Logger::QueueMirrorLine(std::string line) {
  bool queued = false;
  {
    std::lock_guard lock(mirror_->mu);
    if (mirror_->queue.size() + mirror_->writing < kMirrorQueue) {
      mirror_->queue.push_back(std::move(line));
      // A napping mirror thread takes this line with its next batch without being woken.
      queued = mirror_->sleeping || mirror_->queue.size() == Mirror::kWakeAt;
      mirror_->sleeping = mirror_->sleeping && !queued;
    }
  }
  if (queued) {
    mirror_->cv.notify_one();
  }
}

void Logger::Debug(std::string_view msg) {
  std::string line = FormatRFC3339(std::chrono::system_clock::now(), true);
  line += " [debug] ";
  line += Sanitize(msg);
  line += '\n';
  QueueMirrorLine(std::move(line));
}

std::function<void(std::string_view)> Logger::DebugLogger() {
  std::weak_ptr<Logger> self = weak_from_this();
  return [self](std::string_view text) {
    if (auto l = self.lock()) {
      l->Debug(text);
    }
  };
}

void Logger::Info(std::string_view msg) { Log("info", msg); }
void Logger::Warn(std::string_view msg) { Log("warn", msg); }
void Logger::Error(std::string_view msg) { Log("error", msg); }
void Logger::WarnCause(std::string_view msg, const base::Error& err) {
  Log("warn", WithCause(msg, err));
}
void Logger::ErrorCause(std::string_view msg, const base::Error& err) {
  Log("error", WithCause(msg, err));
}

std::vector<Entry> Logger::AfterLocked(uint64_t seq) const {
  std::vector<Entry> out;
  // Entries are in sequence order; skip to the first one above seq.
  auto it = entries_.begin();
  if (!entries_.empty() && seq >= entries_.front().seq) {
    size_t skip = static_cast<size_t>(seq - entries_.front().seq + 1);
    it = skip >= entries_.size() ? entries_.end() : entries_.begin() + static_cast<long>(skip);
  }
  out.assign(it, entries_.end());
  return out;
}

std::vector<Entry> Logger::After(uint64_t seq) const {
  std::lock_guard lock(mu_);
  return AfterLocked(seq);
}

std::optional<std::vector<Entry>> Logger::WaitAfter(const base::Context& ctx, uint64_t seq,
                                                    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  ++waiters_;
  auto leaving = base::ScopeExit([this] { --waiters_; });  // runs while the lock is still held
  for (;;) {
    auto got = AfterLocked(seq);
    if (!got.empty()) {
      return got;
    }
    const uint64_t last = seq_;
    // Wakes on a new entry (seq_ moves), on the end of ctx, or at the deadline. Cleared entries
    // do not move seq_, so Clear never wakes a waiter.
    changed_.wait_until(lock, ctx.StopToken(), deadline, [&] { return seq_ != last; });
    if (seq_ == last) {
      return std::nullopt;
    }
  }
}

void Logger::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

base::InfoFunc Logger::InfoCallback() {
  // The logger lives for the whole process; a weak reference keeps late callers harmless.
  std::weak_ptr<Logger> self = weak_from_this();
  return [self](std::string_view msg) {
    if (auto l = self.lock()) {
      l->Info(msg);
    }
  };
}

base::WarnFunc Logger::WarnCallback() {
  std::weak_ptr<Logger> self = weak_from_this();
  return [self](std::string_view msg, const base::Error& err) {
    if (auto l = self.lock()) {
      l->WarnCause(msg, err);
    }
  };
}

size_t WriteHTTPError(Logger& logger, std::string_view text) {
  if (ContainsFold(text, "panic serving")) {
    logger.Error("HTTP handler panic");
  } else {
    logger.Error("HTTP server internal error");
  }
  return text.size();
}

std::function<void(std::string_view)> Logger::HTTPErrorLogger() {
  std::weak_ptr<Logger> self = weak_from_this();
  return [self](std::string_view text) {
    if (auto l = self.lock()) {
      WriteHTTPError(*l, text);
    }
  };
}

}  // namespace lumadora::logbuf
