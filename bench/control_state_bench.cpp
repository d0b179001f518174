// The settings page's state answer ("GET /api/state") with 50 shared folders and a cache
// directory of 10,000 files, as the page and the command-line client ask for it:
//  - the whole answer over a kept-alive loopback connection, next to a one-member JSON answer
//    on the same server in the same run (the floor of the HTTP round trip);
//  - the answer built without HTTP;
//  - the walk of the cache directory alone, the part that grows with the cache.
// Figures are printed, never asserted; the target is an answer under 5 ms.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "http/json.h"
#include "http/listener.h"
#include "http/server.h"
#include "logbuf/logbuf.h"
#include "media/engine.h"
#include "server/control.h"
#include "server/manager.h"
#include "server/tokens.h"

namespace {

using namespace lumadora;

constexpr int kFolders = 50;
constexpr int kCacheFiles = 10000;

bool WriteFile(const std::string& path, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  std::string body(size, 'x');
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  return ::close(fd) == 0 && ok;
}

// A server on a free loopback port, serving `handler` until the object goes.
struct Served {
  std::unique_ptr<http::Server> server;
  std::thread thread;
  uint16_t port = 0;

  explicit Served(http::Handler handler) {
    auto l = http::Listener::Listen("127.0.0.1", 0);
    if (!l) {
      return;
    }
    port = l->Port();
    http::ServerOptions opts;
    opts.idle_timeout = std::chrono::milliseconds(0);
    server = std::make_unique<http::Server>(std::move(handler), opts);
    thread = std::thread(
        [s = server.get(), l = std::move(*l)]() mutable { (void)s->Serve(std::move(l)); });
  }
  ~Served() {
    if (server) {
      server->Close();
      thread.join();
    }
  }
};

struct Fixture {
  std::string dir;
  std::unique_ptr<config::Store> store;
  std::shared_ptr<logbuf::Logger> log = logbuf::Logger::NewAsyncWithWriter(nullptr);
  server::TokenStore tokens;
  std::unique_ptr<media::Engine> engine;
  std::unique_ptr<server::Manager> mgr;
  std::unique_ptr<server::Control> control;
  std::unique_ptr<Served> state_server;
  std::unique_ptr<Served> floor_server;
  bool ok = false;

  Fixture() {
    char tmpl[] = "/tmp/lumadora-state-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      return;
    }
    dir = tmpl;
    const std::string cache = dir + "/cache";
    if (!base::MkdirAll(dir + "/config", 0755).ok()) {
      return;
    }
    engine = media::NewEngine(
        cache, [](std::string_view) {}, [](std::string_view, const base::Error&) {});
    // Thumbnails, metadata and a few streaming sessions' segments, as a used cache holds them.
    for (int i = 0; i < kCacheFiles; ++i) {
      std::string sub = i % 10 == 0   ? "/meta"
                        : i % 50 == 1 ? "/hls/session" + std::to_string(i % 7)
                                      : "/thumb";
      if (!base::MkdirAll(cache + sub, 0755).ok() ||
          !WriteFile(cache + sub + "/" + std::to_string(i) + ".bin", 64)) {
        return;
      }
    }
    auto s = config::Store::Load(dir + "/config");
    if (!s) {
      return;
    }
    store = std::move(*s);
    std::vector<config::Folder> folders;
    for (int i = 0; i < kFolders; ++i) {
      const std::string path = dir + "/share " + std::to_string(i);
      // Every fifth folder is gone, so the answer reports both kinds.
      if (i % 5 != 0 && !base::MkdirAll(path, 0755).ok()) {
        return;
      }
      auto id = config::NewID();
      if (!id) {
        return;
      }
      folders.push_back({*id, config::FolderName(path), path, ""});
    }
    if (!store->Update([&](config::Config& c) { c.folders = folders; }).ok()) {
      return;
    }
    server::Manager::Deps md;
    md.cfg = store.get();
    md.eng = engine.get();
    md.log = log;
    md.tokens = &tokens;
    md.version = "1.0.13";
    mgr = std::make_unique<server::Manager>(std::move(md));
    server::Control::Deps cd;
    cd.cfg = store.get();
    cd.mgr = mgr.get();
    cd.eng = engine.get();
    cd.log = log;
    cd.cache_dir = cache;
    cd.version = "1.0.13";
    control = std::make_unique<server::Control>(std::move(cd));
    state_server = std::make_unique<Served>(control->Handler());
    floor_server = std::make_unique<Served>([](http::ResponseWriter& w, http::Request&) {
      http::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
    });
    ok = state_server->port != 0 && floor_server->port != 0;
  }

  ~Fixture() {
    state_server.reset();
    floor_server.reset();
    control.reset();
    mgr.reset();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();  // lives until exit, like the servers in it
  return *f;
}

// A kept-alive client that sends the same request and reads each answer whole by its
// Content-Length.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    request_ = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lumadora-UI: 1\r\n\r\n";
  }

  // Sends the request and reads the answer whole (by its Content-Length, or to the last chunk
  // of a chunked body); the bytes after the header, or -1 on failure.
  int64_t RoundTrip() {
    if (!ok_ || ::send(fd_.get(), request_.data(), request_.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request_.size())) {
      return -1;
    }
    std::string in;
    char buf[16384];
    size_t header_end = std::string::npos;
    size_t want = 0;
    bool chunked = false;
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        return -1;
      }
      in.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = in.find("\r\n\r\n");
        if (header_end == std::string::npos) {
          continue;
        }
        const std::string header = in.substr(0, header_end);
        size_t cl = header.find("Content-Length: ");
        chunked = header.find("Transfer-Encoding: chunked") != std::string::npos;
        if (cl == std::string::npos && !chunked) {
          return -1;
        }
        if (!chunked) {
          want = header_end + 4 + std::strtoull(header.c_str() + cl + 16, nullptr, 10);
        }
      }
      if (chunked ? in.size() >= header_end + 9 && in.compare(in.size() - 5, 5, "0\r\n\r\n") == 0
                  : in.size() >= want) {
        return static_cast<int64_t>(in.size() - header_end - 4);
      }
    }
  }

 private:
  base::UniqueFd fd_;
  bool ok_ = false;
  std::string request_;
};

void RunLoopback(benchmark::State& state, uint16_t port) {
  Client client(port);
  int64_t body = 0;
  for (auto _ : state) {
    body = client.RoundTrip();
    if (body < 0) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  state.counters["body_bytes"] = static_cast<double>(body);
}

void BM_StateLoopback(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  RunLoopback(state, f.state_server->port);
}

// The floor: the same server stack answering a one-member object.
void BM_FloorLoopback(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  RunLoopback(state, f.floor_server->port);
}

void BM_StateBuilt(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(http::EncodeJSON(f.control->State()));
  }
}

void BM_CacheWalk(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  int64_t size = 0;
  for (auto _ : state) {
    size = media::CacheSize(f.dir + "/cache");
  }
  state.counters["cache_bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_FloorLoopback)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateLoopback)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateBuilt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheWalk)->Unit(benchmark::kMicrosecond);

// Prints the state answer's time next to the floor and the 5 ms target.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      if (name == "BM_FloorLoopback") {
        floor_us_ = r.GetAdjustedRealTime();
      } else if (name == "BM_StateLoopback") {
        state_us_ = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (floor_us_ > 0 && state_us_ > 0) {
      std::printf(
          "state answer: %.0f us over loopback (target under 5000 us), %.1fx the floor of a "
          "one-member answer (%.0f us)\n",
          state_us_, state_us_ / floor_us_, floor_us_);
    }
  }

 private:
  double floor_us_ = 0;
  double state_us_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
