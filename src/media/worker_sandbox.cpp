// The media worker's sandbox: resource limits and the system-call filter.

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/scope_exit.h"
#include "media/worker.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMADORA_SANITIZED 1
#else
#define LUMADORA_SANITIZED 0
#endif

namespace lumadora::media {
namespace {

// The address space mapped now, from /proc/self/statm (pages); 0 when unknown.
long MappedBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) {
    return 0;
  }
  long pages = 0;
  if (std::fscanf(f, "%ld", &pages) != 1) {
    pages = 0;
  }
  std::fclose(f);
  return pages * ::sysconf(_SC_PAGESIZE);
}

base::Error LimitResources() {
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return base::Error::Errno(errno, "limit core files");
  }
  if (!LUMADORA_SANITIZED) {
    const auto limit = static_cast<rlim_t>(MappedBytes() + kWorkerAddressSpace);
    rlimit as{limit, limit};
    if (::setrlimit(RLIMIT_AS, &as) != 0) {
      return base::Error::Errno(errno, "limit address space");
    }
  }
  return {};
}

// Calls a worker makes in its work (reading, memory, time, signals for abort) that need no
// look at their arguments.
constexpr int kPlainCalls[] = {
    SCMP_SYS(read),
    SCMP_SYS(readv),
    SCMP_SYS(pread64),
    SCMP_SYS(preadv),
    SCMP_SYS(preadv2),
    SCMP_SYS(lseek),
    SCMP_SYS(close),
    SCMP_SYS(fstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(statx),
    SCMP_SYS(stat),
    SCMP_SYS(lstat),
    SCMP_SYS(fcntl),
    SCMP_SYS(dup),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    SCMP_SYS(brk),
    SCMP_SYS(futex),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(getppid),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(getrandom),
    SCMP_SYS(sysinfo),
    SCMP_SYS(getrlimit),
    SCMP_SYS(restart_syscall),
};

base::Error Filter(int fd) {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) {
    return base::Error::New("seccomp_init failed");
  }
  auto release = base::ScopeExit([ctx] { ::seccomp_release(ctx); });
  auto fail = [](int rc, const char* what) {
    return base::Error::Errno(-rc, std::string("system-call filter: ") + what);
  };
  for (int call : kPlainCalls) {
    // A call this architecture does not have (open, stat on newer ones) is not asked for.
    if (call < 0) {
      continue;
    }
    if (int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0); rc != 0) {
      return fail(rc, "allow");
    }
  }
  // Opening read-only only: no write access, no creating, truncating or appending.
  constexpr scmp_datum_t kWriteFlags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
  int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, kWriteFlags, O_RDONLY));
  if (rc == 0 && SCMP_SYS(open) >= 0) {
    rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(open), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, kWriteFlags, O_RDONLY));
  }
  // Memory, never executable: no code arrives after the libraries were loaded.
  if (rc == 0) {
    rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                            SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  }
  if (rc == 0) {
    rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1,
                            SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  }
  // The sanitizers test whether memory is readable by writing it into a pipe of their own,
  // and name the executable in their reports: in those test builds (only), pipes, writes to
  // them and reading links are allowed too.
  if (LUMADORA_SANITIZED) {
    for (int call : {SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(write), SCMP_SYS(readlink),
                     SCMP_SYS(readlinkat)}) {
      if (rc == 0 && call >= 0) {
        rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
      }
    }
  }
  // Writing: the engine's socket and standard error, nothing else.
  for (int out : {fd, 2}) {
    for (int call : {SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(sendto), SCMP_SYS(sendmsg)}) {
      if (rc == 0) {
        rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1,
                                SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(out)));
      }
    }
  }
  if (rc == 0) {
    // abort() signals its own thread; nothing else may be signalled.
    rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                            SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
  }
  if (rc == 0) {
    // Reading limits, never raising them.
    rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_EQ, 0));
  }
  if (rc != 0) {
    return fail(rc, "rule");
  }
  // libseccomp sets no-new-privileges itself before loading (its default).
  if (rc = ::seccomp_load(ctx); rc != 0) {
    return fail(rc, "load");
  }
  return {};
}

}  // namespace

base::Error EnterWorkerSandbox(int fd) {
  LM_TRY(LimitResources());
  return Filter(fd);
}

}  // namespace lumadora::media
