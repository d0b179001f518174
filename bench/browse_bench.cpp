// Browsing costs on generated trees:
//  - listing a folder of 10,000 videos whose metadata is cached, again and for the first time
//    (no cache entry read yet), next to the floor of a plain directory read plus one stat per
//    entry;
//  - searching a tree of 100,000 entries, next to `find <dir> -iname '*term*'` on the same
//    tree in the same run.
// Figures are printed, never asserted.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "config/config.h"
#include "http/recorder.h"
#include "http/request.h"
#include "logbuf/logbuf.h"
#include "media/engine.h"
#include "media/engine_internal.h"
#include "media/meta.h"
#include "server/media_api.h"
#include "server/search.h"
#include "server/tokens.h"

namespace {

using namespace lumadora;

constexpr int kVideos = 10000;
constexpr int kTreeDirs = 100;
constexpr int kTreeFilesPerDir = 999;  // with the folders: 100,000 entries
constexpr const char* kShareID = "0a1b2c3d";
// The engine's metadata cache variant; the set-up checks that CachedMeta sees the entries.
constexpr const char* kMetaVariant = "meta-v4";

struct Fixture {
  std::string dir;
  std::string videos;  // share folder of the listing bench
  std::string tree;    // share folder of the search bench
  std::unique_ptr<config::Store> store;
  std::unique_ptr<media::Engine> engine;
  server::TokenStore tokens;
  std::shared_ptr<server::MediaAPI> api;
  http::Handler handler;
  bool ok = false;

  Fixture() {
    char tmpl[] = "/tmp/lumadora-browse-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      return;
    }
    dir = tmpl;
    videos = dir + "/videos";
    tree = dir + "/tree";
    if (!base::MkdirAll(videos, 0755).ok() || !base::MkdirAll(dir + "/config", 0755).ok()) {
      return;
    }
    engine = media::NewEngine(
        dir + "/cache", [](std::string_view) {}, [](std::string_view, const base::Error&) {});
    media::Meta meta;
    meta.duration_sec = 5400.25;
    meta.container = "matroska,webm";
    meta.width = 1920;
    meta.height = 1080;
    meta.video_codec = "h264";
    const std::string encoded = media::EncodeMeta(meta);
    for (int i = 0; i < kVideos; ++i) {
      const std::string path = videos + "/Film " + std::to_string(i) + ".mkv";
      if (!WriteFile(path, "x")) {
        return;
      }
      auto key = media::EngineCore::CacheKey(path, kMetaVariant);
      if (!key ||
          !WriteFile(media::Core(*engine).CachePath(media::kMetaDir, *key, ".json"), encoded)) {
        return;
      }
    }
    if (!engine->CachedMeta(videos + "/Film 0.mkv")) {
      std::fprintf(stderr, "the engine does not read the cache entries this bench writes\n");
      return;
    }
    for (int d = 0; d < kTreeDirs; ++d) {
      const std::string sub = tree + "/dir" + std::to_string(d);
      if (!base::MkdirAll(sub, 0755).ok()) {
        return;
      }
      for (int f = 0; f < kTreeFilesPerDir; ++f) {
        // One name in a thousand holds the term, in mixed case.
        const bool hit = f % 1000 == 7;
        const std::string name =
            "clip " + std::to_string(f) + (hit ? " NeedLe" : "") + (f % 3 == 0 ? ".jpg" : ".mkv");
        if (!WriteFile(sub + "/" + name, "")) {
          return;
        }
      }
    }

    auto s = config::Store::Load(dir + "/config");
    if (!s) {
      return;
    }
    store = std::move(*s);
    SetShare(videos);
    api = std::make_shared<server::MediaAPI>();
    api->cfg = store.get();
    api->eng = engine.get();
    api->log = logbuf::Logger::NewAsyncWithWriter(nullptr);
    api->tokens = &tokens;
    handler = server::NewMediaHandler(api);
    ok = true;
  }

  ~Fixture() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  static bool WriteFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
  }

  void SetShare(const std::string& path) {
    (void)store->Update([&](config::Config& c) {
      c.folders = std::vector<config::Folder>{{kShareID, "Bench", path, ""}};
    });
  }

  // Runs one request through the whole pipeline; returns the status and the body size.
  std::pair<int, size_t> Serve(const std::string& target) {
    auto req = http::Request::New("GET", target);
    if (!req) {
      return {0, 0};
    }
    http::ResponseRecorder rec;
    handler(rec, *req);
    return {rec.Code(), rec.Body().size()};
  }
};

Fixture& SharedFixture() {
  static Fixture f;
  return f;
}

// Argument 0: the folder listed again and again, as a client browsing it does. Argument 1: each
// listing by an engine that has read no cache entry yet, as the first listing of the folder
// after the server starts, so every video's cache file is read.
void BM_ListCachedVideos(benchmark::State& state) {
  Fixture& f = SharedFixture();
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const bool first_time = state.range(0) == 1;
  f.SetShare(f.videos);
  size_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<media::Engine> fresh;
    if (first_time) {
      state.PauseTiming();
      fresh = media::NewEngine(
          f.dir + "/cache", [](std::string_view) {}, [](std::string_view, const base::Error&) {});
      f.api->eng = fresh.get();
      state.ResumeTiming();
    }
    auto [status, size] = f.Serve(std::string("/lm/list?share=") + kShareID);
    if (first_time) {
      state.PauseTiming();
      f.api->eng = f.engine.get();
      fresh.reset();
      state.ResumeTiming();
    }
    if (status != 200) {
      state.SkipWithError("listing failed");
      return;
    }
    bytes = size;
  }
  state.SetLabel(first_time ? "first listing" : "listed again");
  state.counters["entries"] = kVideos;
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListCachedVideos)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor: read the same folder and stat every entry, nothing else.
void BM_ReadDirAndStatFloor(benchmark::State& state) {
  Fixture& f = SharedFixture();
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    DIR* d = ::opendir(f.videos.c_str());
    int n = 0;
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ++n;
      }
    }
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReadDirAndStatFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole tree, limits raised so that every entry is visited as find does.
void BM_SearchTree(benchmark::State& state) {
  Fixture& f = SharedFixture();
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  f.SetShare(f.tree);
  const bool unbounded = state.range(0) != 0;
  const server::SearchLimits saved = server::SearchLimitsForTesting();
  if (unbounded) {
    server::SearchLimitsForTesting() = {200, int64_t{1} << 40, std::chrono::minutes(10)};
  }
  for (auto _ : state) {
    auto [status, size] = f.Serve(std::string("/lm/search?recursive=1&q=needle&share=") + kShareID);
    if (status != 200) {
      state.SkipWithError("search failed");
      break;
    }
    benchmark::DoNotOptimize(size);
  }
  server::SearchLimitsForTesting() = saved;
  state.SetLabel(unbounded ? "whole tree" : "default limits");
}
BENCHMARK(BM_SearchTree)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The reference on the same tree: find started as a process, its output captured.
void BM_FindIname(benchmark::State& state) {
  Fixture& f = SharedFixture();
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  base::Command cmd;
  cmd.path = "find";
  cmd.args = {f.tree, "-iname", "*needle*"};
  for (auto _ : state) {
    base::ProcessResult r = base::RunProcess(base::Context::Background(), cmd);
    if (!r.error.ok()) {
      state.SkipWithError("find failed");
      break;
    }
    benchmark::DoNotOptimize(r.out.size());
  }
}
BENCHMARK(BM_FindIname)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto start = std::chrono::steady_clock::now();
  bool ok = SharedFixture().ok;
  std::printf("set-up (%d cached videos, %d-entry tree): %s in %.1f s\n", kVideos,
              kTreeDirs * (kTreeFilesPerDir + 1), ok ? "ok" : "FAILED",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
