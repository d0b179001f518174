// The built server's media workers, seen from outside: the processes it starts to probe and
// draw thumbnails, which of them maps the media libraries, and that none outlives the server
// however it ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "e2e/e2e.h"
#include "testutil/testutil.h"

namespace lumadora {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using e2e::LoopbackPort;
using nlohmann::json;

constexpr const char* kShareID = "f11e0002";
// Generous, for a busy two-core machine running sanitizer builds beside these tests.
constexpr auto kDeadline = 120s;

// The videos of the shared folder: 2 s of H.264 and AAC each, in two sizes.
struct Video {
  const char* name;
  int width;
  int height;
};
constexpr Video kSmall = {"small.mp4", 320, 240};
constexpr Video kWide = {"wide.mp4", 480, 270};

// What /proc/PID/stat says of a process.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  unsigned long long start_time = 0;  // in clock ticks since boot: tells a reused pid apart
};

std::optional<ProcStat> ReadStat(pid_t pid) {
  const std::string stat = e2e::ProcText(pid, "stat");
  // The command name may hold spaces and parentheses; the fields after it cannot.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  // The state is the file's third field, the parent its fourth, the start time its 22nd.
  std::istringstream fields(stat.substr(close + 1));
  ProcStat s{.pid = pid};
  fields >> s.state >> s.ppid;
  std::string skipped;
  for (int field = 5; field < 22; ++field) {
    fields >> skipped;
  }
  fields >> s.start_time;
  if (fields.fail()) {
    return std::nullopt;
  }
  return s;
}

// The media workers `server` runs now: its children started as "/proc/self/exe --media-worker".
std::vector<ProcStat> MediaWorkersOf(pid_t server) {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::atoi(name.c_str());
    auto stat = ReadStat(pid);
    if (stat && stat->ppid == server && stat->state != 'Z' &&
        e2e::ProcText(pid, "cmdline") == "/proc/self/exe\0--media-worker\0"s) {
      out.push_back(*stat);
    }
  }
  return out;
}

// True once `w` has ended: gone, its pid taken by another process, or a zombie no longer the
// server's (a zombie of a live server is one it has yet to reap).
bool WorkerEnded(const ProcStat& w, pid_t server) {
  auto stat = ReadStat(w.pid);
  return !stat || stat->start_time != w.start_time || (stat->state == 'Z' && stat->ppid != server);
}

struct Answer {
  int status = 0;            // 0 when curl itself failed
  std::string content_type;  // its first word
  std::string body_path;
};

class MediaWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(e2e::Binary().empty()) << "LUMADORA_BINARY is not set";
    share_ = tmp_.Path() + "/share";
    ASSERT_TRUE(base::MkdirAll(share_, 0755).ok());
    for (const Video& v : {kSmall, kWide}) {
      const std::string size = std::to_string(v.width) + "x" + std::to_string(v.height);
      std::istringstream recipe("-v error -nostdin -y -f lavfi -i testsrc=size=" + size +
                                ":rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                                "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac "
                                "-b:a 64k -shortest");
      base::Command cmd{.path = "ffmpeg"};
      for (std::string word; recipe >> word;) {
        cmd.args.push_back(word);
      }
      cmd.args.push_back(share_ + "/" + v.name);
      auto res = base::RunProcess(base::Context::Background(), cmd);
      ASSERT_TRUE(res.error.ok()) << v.name << ": " << res.err;
    }
  }

  // Starts a server on fresh configuration and cache directories (so that nothing is answered
  // from an earlier server's cache) and waits until its media API answers.
  void StartServer() {
    const std::string run = tmp_.Path() + "/run" + std::to_string(++runs_);
    const std::string config = run + "/config";
    ASSERT_TRUE(base::MkdirAll(config, 0755).ok());
    LoopbackPort media;
    media.Release();
    LoopbackPort control;
    control.Release();
    media_port_ = media.port;
    json folder = {{"id", kShareID}, {"name", "Films"}, {"path", share_}};
    json cfg = {{"mediaPort", media_port_}, {"folders", json::array({folder})}};
    testutil::WriteText(config + "/config.json", cfg.dump());
    // A file, not a pipe: nobody reads the log while the test waits on other things.
    log_path_ = run + "/server.err";
    base::UniqueFd log(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    ASSERT_TRUE(log.valid());
    base::Command cmd = e2e::ServerCommand(
        {"--foreground", "--control-port", std::to_string(control.port)}, config, run + "/cache");
    cmd.stdout_fd = log.get();
    cmd.stderr_fd = log.get();
    auto child = base::Child::Start(base::Context::Background(), cmd);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    server_.emplace(std::move(*child));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Get("/lm/ping").status == 200; }, kDeadline))
        << ServerLog();
  }

  // GET `path_and_query` from the media API, the body into a file of its own.
  Answer Get(const std::string& path_and_query) {
    Answer a;
    a.body_path = tmp_.Path() + "/body" + std::to_string(++bodies_);
    auto res = base::RunProcess(
        base::Context::Background(),
        {.path = "curl",
         .args = {"-s", "--max-time", "120", "-o", a.body_path, "-w",
                  "%{http_code} %{content_type}",
                  "http://127.0.0.1:" + std::to_string(media_port_) + path_and_query}});
    std::istringstream(res.out) >> a.status >> a.content_type;
    return a;
  }

  static std::string FileText(const std::string& path) {
    auto text = base::ReadFile(path);
    return text ? *text : "";
  }
  static std::string Body(const Answer& a) { return FileText(a.body_path); }
  std::string ServerLog() const { return FileText(log_path_); }

  std::string MediaQuery(const char* route, const Video& v) {
    return std::string(route) + "?share=" + kShareID + "&path=" + v.name;
  }

  // Expects the log to name at least `count` runs of `operation` (a thumbnail may take a second
  // attempt), every one of them by one of `workers`. The log's mirror lags behind the answers.
  void ExpectRunByWorkers(const std::string& operation, size_t count,
                          const std::vector<ProcStat>& workers) {
    const RE2 started("media process started \\[[^\\]]*operation=" + RE2::QuoteMeta(operation) +
                      " [^\\]]*pid=(\\d+)");
    std::vector<pid_t> runs;
    auto logged = [&] {
      runs.clear();
      const std::string log = ServerLog();
      re2::StringPiece rest(log);
      for (pid_t pid = 0; RE2::FindAndConsume(&rest, started, &pid);) {
        runs.push_back(pid);
      }
      return runs.size() >= count;
    };
    ASSERT_TRUE(testutil::WaitUntil(logged, kDeadline)) << ServerLog();
    for (pid_t pid : runs) {
      EXPECT_TRUE(std::any_of(workers.begin(), workers.end(),
                              [&](const ProcStat& w) { return w.pid == pid; }))
          << operation << " ran in pid " << pid << ", not a worker";
    }
  }

  // Probes a file with the ffprobe program: `entries` of its first video stream or format.
  json Probe(const std::string& path, const std::string& entries) {
    auto res = base::RunProcess(base::Context::Background(),
                                {.path = "ffprobe",
                                 .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                          entries, "-of", "json", path}});
    EXPECT_TRUE(res.error.ok()) << res.err;
    return json::parse(res.out, nullptr, false);
  }

  testutil::TempDir tmp_;
  std::string share_;
  std::string log_path_;
  int media_port_ = 0;
  int runs_ = 0;
  int bodies_ = 0;
  std::optional<base::Child> server_;
};

TEST_F(MediaWorkerTest, MetadataComesFromWorkersThatAloneMapTheMediaLibraries) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (const Video& v : {kSmall, kWide}) {
    SCOPED_TRACE(v.name);
    Answer a = Get(MediaQuery("/lm/meta", v));
    ASSERT_EQ(a.status, 200) << Body(a);
    json meta = json::parse(Body(a), nullptr, false);
    ASSERT_TRUE(meta.is_object()) << Body(a);
    json probed = Probe(share_ + "/" + v.name, "format=duration");
    ASSERT_TRUE(probed.is_object());
    const double duration = std::stod(probed["format"]["duration"].get<std::string>());
    EXPECT_NEAR(duration, 2, 0.1);
    EXPECT_NEAR(meta.value("durationSec", 0.0), duration, 0.001) << meta;
    EXPECT_EQ(meta.value("width", 0), v.width) << meta;
    EXPECT_EQ(meta.value("height", 0), v.height) << meta;
  }
  const pid_t server = server_->Pid();
  const std::vector<ProcStat> workers = MediaWorkersOf(server);
  ASSERT_FALSE(workers.empty()) << ServerLog();
  ASSERT_NO_FATAL_FAILURE(ExpectRunByWorkers("ffprobe-metadata", 2, workers));

  const std::string server_maps = e2e::ProcText(server, "maps");
  ASSERT_FALSE(server_maps.empty());
  EXPECT_EQ(server_maps.find("libavformat"), std::string::npos);
  EXPECT_EQ(server_maps.find("libavcodec"), std::string::npos);
  for (const ProcStat& w : workers) {
    EXPECT_NE(e2e::ProcText(w.pid, "maps").find("/libavformat.so.59"), std::string::npos)
        << "worker " << w.pid;
  }
}

TEST_F(MediaWorkerTest, ThumbnailsAreDrawnByAWorker) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    const char* name;
    Video video;
    int asked_width;
    int width;
    int height;
  } cases[] = {
      {"narrower than the source", kSmall, 160, 160, 120},
      {"never wider than the source", kWide, 720, 480, 270},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Get(MediaQuery("/lm/thumb", c.video) + "&w=" + std::to_string(c.asked_width));
    ASSERT_EQ(a.status, 200) << Body(a);
    EXPECT_EQ(a.content_type, "image/jpeg");
    json probed = Probe(a.body_path, "stream=codec_name,width,height");
    ASSERT_TRUE(probed.is_object() && !probed["streams"].empty()) << Body(a);
    const json& picture = probed["streams"][0];
    EXPECT_EQ(picture.value("codec_name", ""), "mjpeg");
    EXPECT_EQ(picture.value("width", 0), c.width);
    EXPECT_EQ(picture.value("height", 0), c.height);
  }
  const std::vector<ProcStat> workers = MediaWorkersOf(server_->Pid());
  ASSERT_FALSE(workers.empty()) << ServerLog();
  ASSERT_NO_FATAL_FAILURE(ExpectRunByWorkers("ffmpeg-thumbnail", 2, workers));
}

TEST_F(MediaWorkerTest, WorkersEndWithTheServer) {
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(Get(MediaQuery("/lm/meta", kSmall)).status, 200) << ServerLog();
    const pid_t server = server_->Pid();
    const std::vector<ProcStat> workers = MediaWorkersOf(server);
    ASSERT_FALSE(workers.empty()) << ServerLog();

    server_->Signal(c.signal);
    const bool ended = testutil::WaitUntil([&] { return e2e::Ended(server); }, 60s);
    EXPECT_TRUE(ended) << ServerLog();
    for (const ProcStat& w : workers) {
      EXPECT_TRUE(testutil::WaitUntil([&] { return WorkerEnded(w, server); }, 60s))
          << "worker " << w.pid << " outlived the server";
    }
    if (ended && c.signal == SIGTERM) {
      base::ProcessResult res = server_->Wait();
      EXPECT_TRUE(res.error.ok()) << res.error.Message() << "\n" << ServerLog();
    }
    // Reaps the server, killing it first should it still run.
    server_.reset();
  }
}

}  // namespace
}  // namespace lumadora
