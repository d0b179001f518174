#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace lumadora::testutil {

// A fresh directory under the system's temporary directory, removed with its contents
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // path() joined with `name`.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Polls `cond` every few milliseconds until it holds or `timeout` passes; returns its
// last value. For waiting on another process or thread without a fixed sleep.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// The first of `count` consecutive loopback ports that were all free a moment ago, or 0 (and a
// test failure) when none were found. The ports lie below the kernel's range for outgoing
// connections: no client socket, and none of the TIME_WAIT leftovers that keep a port from
// being bound for a minute, ever holds them.
int FreeLoopbackPortRange(int count);

// True when something accepts connections on the IPv4 loopback port `port` right now.
bool AcceptsOnLoopback(int port);

// Writes `text` to `path` with `mode`; fails the current test on error.
void WriteText(const std::string& path, const std::string& text, int mode = 0644);
// Reads `path`, or "" after failing the current test.
std::string ReadText(const std::string& path);

// Writes an executable shell script (a stand-in for an outside program) and returns
// its path.
std::string WriteScript(const std::string& path, const std::string& body);

}  // namespace lumadora::testutil
