// A media worker for the tests: the worker's own loop, plus requests that force what a hostile
// file could cause (a crash, a request that never ends) and that try what the sandbox forbids.
//
//   {"op":"crash"}            ends the worker with SIGSEGV
//   {"op":"hang"}             never answers
//   {"op":"sandbox","dir":D}  tries exec, fork, a socket, writing a file in D, executable
//                             memory, and reading a file; answers each call's errno (0: allowed)

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "media/worker.h"

namespace {

using lumadora::media::WorkerFrame;

int ErrnoOf(long rc) { return rc < 0 ? errno : 0; }

nlohmann::json TrySandbox(const std::string& dir) {
  nlohmann::json out;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  out["exec"] = ErrnoOf(::execve("/bin/true", argv, environ));
  // fork() from glibc is clone() underneath; ask the kernel directly so nothing is cached.
  long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (child == 0) {
    ::_exit(0);
  }
  out["fork"] = ErrnoOf(child);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  out["socket"] = ErrnoOf(sock);
  const std::string written = dir + "/written";
  int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  out["write_file"] = ErrnoOf(fd);
  void* exec = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  out["exec_memory"] = exec == MAP_FAILED ? errno : 0;
  int rd = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  out["read_file"] = ErrnoOf(rd);
  if (rd >= 0) {
    ::close(rd);
  }
  return out;
}

std::optional<WorkerFrame> Hook(const nlohmann::json& req) {
  const std::string op = req.value("op", "");
  if (op == "crash") {
    ::raise(SIGSEGV);
  }
  if (op == "hang") {
    for (;;) {
      timespec second{1, 0};
      ::nanosleep(&second, nullptr);
    }
  }
  if (op == "sandbox") {
    return WorkerFrame{TrySandbox(req.value("dir", "/tmp")), {}};
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == lumadora::media::kMediaWorkerFlag) {
    lumadora::media::RunMediaWorker(0, Hook);
  }
  return 64;
}
