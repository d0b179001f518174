/*
 * Helpers the tests share: temporary directories, polling, loopback ports and small files.
 * Failures are reported to the running test as they happen, and the functions then return a plain
 * value such as 0 or "", so a caller goes on unless it checks.
 */
#include "testutil/testutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"

namespace lumadora::testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lumadora-test-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, which is why path_ is taken from tmpl afterwards.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links and so does chmod, so without the symlink test a link could
    // change the mode of a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0755);
    }
  }
  // The error code form does not throw on a failed removal, which in a destructor would end the
  // program.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const { return path_ + "/" + name; }

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look catches a condition that came true during the final sleep, and gives a zero
  // timeout one check.
  return cond();
}

namespace {

bool CanListenOn(int port, std::vector<base::UniqueFd>* held) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return false;
  }
  // Binding is enough to claim the port; the socket moves to the caller's list to keep it claimed.
  held->push_back(std::move(fd));
  return true;
}

}  // namespace

bool AcceptsOnLoopback(int port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int FreeLoopbackPortRange(int count) {
  // Stays in force when the file cannot be opened, since reading from a failed stream leaves the
  // variable alone.
  int ephemeral_low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> ephemeral_low;
  const int low = 10000;
  // With 32768 and a count of 10 this is 32758, so the range ends at 32767, just below the
  // outgoing ports.
  const int high = ephemeral_low - count;  // the last possible first port
  if (high <= low) {
    ADD_FAILURE() << "no ports below the outgoing range (" << ephemeral_low << ")";
    return 0;
  }
  std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = pick(gen);
    std::vector<base::UniqueFd> held;  // each port stays bound until the range is checked
    bool all = true;
    for (int p = first; p < first + count && all; ++p) {
      all = CanListenOn(p, &held);
    }
    if (all) {
      // Returning closes the held sockets, which frees the ports for the caller to bind.
      return first;
    }
  }
  ADD_FAILURE() << "no free range of " << count << " loopback ports";
  return 0;
}

void WriteText(const std::string& path, const std::string& text, int mode) {
  auto err = base::WriteFile(path, text, static_cast<mode_t>(mode));
  // ASSERT leaves only this function, so the calling test carries on after a failed write.
  ASSERT_TRUE(err.ok()) << err.Message();
}

std::string ReadText(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    ADD_FAILURE() << data.error().Message();
    return "";
  }
  return *data;
}

std::string WriteScript(const std::string& path, const std::string& body) {
  WriteText(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}

}  // namespace lumadora::testutil
