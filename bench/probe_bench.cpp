// Cost of answering metadata from the cache: a Probe that hits the cache and a CachedMeta
// read, on a real cache entry made by probing a short generated video once.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "media/engine.h"
#include "trace/trace.h"

namespace {

using lumadora::base::Context;
using lumadora::media::Engine;

struct Fixture {
  std::string dir;
  std::string file;
  std::unique_ptr<Engine> engine;
  bool ok = false;

  Fixture() {
    char tmpl[] = "/tmp/lumadora-probe-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      return;
    }
    dir = tmpl;
    file = dir + "/clip.mp4";
    lumadora::base::Command cmd;
    cmd.path = "ffmpeg";
    cmd.args = {"-nostdin", "-v",      "error",     "-y",
                "-f",       "lavfi",   "-i",        "testsrc=size=320x240:rate=25:duration=2",
                "-f",       "lavfi",   "-i",        "sine=duration=2",
                "-c:v",     "libx264", "-preset",   "ultrafast",
                "-c:a",     "aac",     "-shortest", file};
    auto made = lumadora::base::RunProcess(Context::Background(), cmd);
    if (!made.error.ok()) {
      std::fprintf(stderr, "making the sample failed: %s\n%s\n", made.error.Message().c_str(),
                   made.err.c_str());
      return;
    }
    engine = lumadora::media::NewEngine(dir + "/cache", nullptr, nullptr);
    auto probed = engine->Probe(Context::Background(), file);
    if (!probed) {
      std::fprintf(stderr, "first probe failed: %s\n", probed.error().Message().c_str());
      return;
    }
    ok = engine->CachedMeta(file).has_value();
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) {
      std::filesystem::remove_all(dir, ec);
    }
  }
};

Fixture& SharedFixture() {
  static Fixture f;
  return f;
}

void BM_ProbeCacheHit(benchmark::State& state) {
  Fixture& f = SharedFixture();
  if (!f.ok) {
    state.SkipWithError("no cache entry");
    return;
  }
  // A request context with a notes list, as the metadata endpoint passes; a fresh one per
  // round so the notes list does not grow across iterations.
  Context base = lumadora::trace::WithRequestID(Context::Background(), "r1");
  for (auto _ : state) {
    Context ctx = lumadora::trace::WithNotes(base);
    auto meta = f.engine->Probe(ctx, f.file);
    benchmark::DoNotOptimize(meta);
    if (!meta) {
      state.SkipWithError("probe failed");
      return;
    }
  }
}
BENCHMARK(BM_ProbeCacheHit)->Unit(benchmark::kMicrosecond);

void BM_CachedMeta(benchmark::State& state) {
  Fixture& f = SharedFixture();
  if (!f.ok) {
    state.SkipWithError("no cache entry");
    return;
  }
  for (auto _ : state) {
    auto meta = f.engine->CachedMeta(f.file);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_CachedMeta)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
