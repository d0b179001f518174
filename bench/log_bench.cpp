// Cost of adding a log entry while the mirror writes to /dev/null, and while the mirror's
// writer is stuck on a full pipe that nobody reads. Callers must never wait on the mirror, so
// both figures should be about the same and well under a microsecond per entry.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "logbuf/logbuf.h"

namespace {

using lumadora::logbuf::Logger;

std::shared_ptr<Logger> g_logger;
int g_null_fd = -1;
int g_pipe[2] = {-1, -1};

void SetUpDevNull(const benchmark::State& state) {
  if (state.thread_index() != 0) {
    return;
  }
  g_null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  g_logger = Logger::NewAsyncWithWriter(lumadora::logbuf::FdWriter(g_null_fd));
}

void SetUpBlockedPipe(const benchmark::State& state) {
  if (state.thread_index() != 0) {
    return;
  }
  if (pipe(g_pipe) != 0) {
    std::abort();
  }
  // Fill the pipe first so the mirror's very first write blocks for good.
  fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  char junk[4096] = {};
  while (write(g_pipe[1], junk, sizeof junk) > 0) {
  }
  fcntl(g_pipe[1], F_SETFL, 0);
  g_logger = Logger::NewAsyncWithWriter(lumadora::logbuf::FdWriter(g_pipe[1]));
}

void TearDownSinks(const benchmark::State& state) {
  if (state.thread_index() != 0) {
    return;
  }
  // The blocked mirror thread keeps the pipe and its logger state; both are left to the end of
  // the process on purpose.
  g_logger.reset();
}

void BM_Info(benchmark::State& state) {
  const std::string msg =
      "media request [request=r1a operation=list status=200 result=ok bytes_sent=1432 "
      "first_byte_ms=0.8 duration_ms=0.9]";
  for (auto _ : state) {
    g_logger->Info(msg);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Info)
    ->Name("Info/mirror=devnull")
    ->Setup(SetUpDevNull)
    ->Teardown(TearDownSinks)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_Info)
    ->Name("Info/mirror=blocked-pipe")
    ->Setup(SetUpBlockedPipe)
    ->Teardown(TearDownSinks)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
