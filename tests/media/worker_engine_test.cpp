// The engine with media workers against the engine with its tools: the same answers for the
// same files, and a hostile file that stalls or crashes a worker costs that file's requests
// only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/time_source.h"
#include "media/engine.h"
#include "media/engine_internal.h"
#include "media/worker.h"
#include "media_test_support.h"

namespace lumadora::media {
namespace {

using ::testing::HasSubstr;
using testing::LogRecorder;
using testing::RequestContext;
using ::testing::StartsWith;

base::Command HostCommand() { return {LUMADORA_MEDIA_WORKER_HOST, {kMediaWorkerFlag}}; }

class WorkerEngineTest : public ::testing::Test {
 protected:
  // Made by the first test rather than for the suite: a failure while making the suite's
  // fixture would only mark its tests skipped, and this one must fail them.
  void SetUp() override {
    if (files_ == nullptr) {
      MakeFiles();
      ASSERT_FALSE(HasFailure()) << "the media files could not be made";
    }
  }
  static void MakeFiles() {
    files_ = testing::MakeMediaFiles().release();
    const auto& d = files_->dir;
    broken_ = {d.Join("empty.mkv"), d.Join("random.mp4"), d.Join("truncated.mkv")};
    testutil::WriteText(broken_[0], "");
    std::string noise;
    for (int i = 0; i < 65536; ++i) {
      noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
    }
    testutil::WriteText(broken_[1], noise);
    auto whole = base::ReadFile(files_->tracks);
    ASSERT_TRUE(whole);
    testutil::WriteText(broken_[2], whole->substr(0, whole->size() / 3));
    // A list that names itself: the list reader opens it again and again until it runs out
    // of descriptors.
    broken_.push_back(d.Join("loop.mkv"));
    testutil::WriteText(broken_.back(), "ffconcat version 1.0\nfile loop.mkv\n");
    // Hundreds of tracks: every one becomes a track of the metadata.
    many_tracks_ = d.Join("many.mka");
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=duration=0.02:sample_rate=8000"};
    for (int i = 0; i < 999; ++i) {
      args.insert(args.end(), {"-map", "0:a"});
    }
    // One thread for each of the 999 filter graphs and encoders, not one per processor each:
    // that would be thousands of threads, more than a busy machine has to spare.
    args.insert(args.end(),
                {"-c:a", "pcm_u8", "-threads", "1", "-filter_threads", "1", many_tracks_});
    testing::MakeMedia(args);
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  std::unique_ptr<Engine> NewWorkerEngine(LogRecorder& log, EngineOptions opts = {}) {
    opts.media_worker = HostCommand();
    return NewEngine(cache_.Join("worker-" + std::to_string(++engines_)), log.Info(), log.Warn(),
                     opts);
  }
  std::unique_ptr<Engine> NewToolEngine(LogRecorder* log = nullptr) {
    return NewEngine(cache_.Join("tools-" + std::to_string(++engines_)),
                     log != nullptr ? log->Info() : nullptr,
                     log != nullptr ? log->Warn() : nullptr);
  }

  static testing::MediaFiles* files_;
  static std::vector<std::string> broken_;
  static std::string many_tracks_;
  testutil::TempDir cache_;
  int engines_ = 0;
};

testing::MediaFiles* WorkerEngineTest::files_ = nullptr;
std::vector<std::string> WorkerEngineTest::broken_;
std::string WorkerEngineTest::many_tracks_;

TEST_F(WorkerEngineTest, ProbesAsTheToolDoes) {
  LogRecorder log;
  auto worker = NewWorkerEngine(log);
  auto tools = NewToolEngine();
  std::vector<std::string> paths = {files_->av,          files_->tracks,      files_->cover_audio,
                                    files_->cover_first, files_->video_first, many_tracks_};
  paths.insert(paths.end(), broken_.begin(), broken_.end());
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto want = tools->Probe(RequestContext(), path);
    auto got = worker->Probe(RequestContext(), path);
    ASSERT_EQ(got.has_value(), want.has_value())
        << (got ? want.error().Message() : got.error().Message());
    if (want) {
      EXPECT_EQ(*got, *want) << EncodeMeta(*got) << "\n" << EncodeMeta(*want);
    } else {
      EXPECT_THAT(got.error().Message(), StartsWith("ffprobe failed: "));
    }
  }
  // Every probe went to a worker, logged as a tool run is, under the worker's pid.
  auto pids = Core(*worker).Workers()->Pids();
  ASSERT_EQ(pids.size(), 1u);
  auto started = log.InfosStartingWith("media process started");
  ASSERT_EQ(started.size(), paths.size());
  for (const auto& line : started) {
    EXPECT_THAT(line, HasSubstr("operation=ffprobe-metadata"));
    EXPECT_THAT(line, HasSubstr("pid=" + std::to_string(pids[0]) + " "));
  }
}

TEST_F(WorkerEngineTest, AFileReplacedWhileItIsProbedGetsOneOfItsVersions) {
  LogRecorder log;
  auto worker = NewWorkerEngine(log);
  auto tools = NewToolEngine();
  const std::vector<std::string> versions = {files_->av, files_->tracks};
  std::vector<Meta> metas;
  for (const auto& v : versions) {
    auto m = tools->Probe(RequestContext(), v);
    ASSERT_TRUE(m) << m.error().Message();
    metas.push_back(*m);
  }
  const std::string path = cache_.Join("changing.mkv");
  std::vector<std::string> contents;
  for (const auto& v : versions) {
    auto bytes = base::ReadFile(v);
    ASSERT_TRUE(bytes);
    contents.push_back(*bytes);
  }
  testutil::WriteText(path, contents[0]);
  std::atomic<bool> stop{false};
  // Each version is renamed into place whole, as a program saving the file would.
  std::thread writer([&] {
    for (int i = 1; !stop.load(); ++i) {
      testutil::WriteText(path + ".new", contents[i % 2]);
      ::rename((path + ".new").c_str(), path.c_str());
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto got = worker->Probe(RequestContext(), path);
    if (got) {
      EXPECT_TRUE(*got == metas[0] || *got == metas[1]) << EncodeMeta(*got);
    } else {
      EXPECT_THAT(got.error().Message(), StartsWith("ffprobe failed: media worker failed"));
    }
    (void)worker->ClearCache();
  }
  stop = true;
  writer.join();
  // No version of it ended the worker.
  EXPECT_EQ(Core(*worker).Workers()->Pids().size(), 1u);
}

TEST_F(WorkerEngineTest, FindsTheKeyframesTheToolFinds) {
  LogRecorder log;
  auto worker = NewWorkerEngine(log);
  auto tools = NewToolEngine();
  for (const auto& path : {files_->av, files_->tracks}) {
    for (double position : {0.5, 1.0, 2.0, 2.1, 3.3, 4.0, 5.9, 60.0}) {
      SCOPED_TRACE(path + " at " + std::to_string(position));
      auto want = tools->SeekBase(RequestContext(), path, position, 0);
      auto got = worker->SeekBase(RequestContext(), path, position, 0);
      ASSERT_EQ(got.has_value(), want.has_value())
          << (got ? want.error().Message() : got.error().Message());
      if (want) {
        EXPECT_DOUBLE_EQ(got->base_sec, want->base_sec);
        EXPECT_DOUBLE_EQ(got->pts_sec, want->pts_sec);
        EXPECT_DOUBLE_EQ(got->dts_sec, want->dts_sec);
      } else {
        EXPECT_EQ(got.error().Message(), want.error().Message());
      }
    }
  }
}

TEST_F(WorkerEngineTest, DrawsTheThumbnailTheToolDraws) {
  LogRecorder log, tool_log;
  auto worker = NewWorkerEngine(log);
  auto tools = NewToolEngine(&tool_log);
  struct Case {
    std::string path;
    int width;
    double position;
  };
  const std::vector<Case> cases = {
      {files_->av, 160, 3}, {files_->av, 1080, 0.4}, {files_->video_first, 240, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.width));
    auto want = tools->Thumb(RequestContext(), c.path, kKindVideo, c.width, c.position);
    auto got = worker->Thumb(RequestContext(), c.path, kKindVideo, c.width, c.position);
    ASSERT_TRUE(want) << want.error().Message();
    ASSERT_TRUE(got) << got.error().Message();
    auto a = testing::DecodePicture(*got);
    auto b = testing::DecodePicture(*want);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    ASSERT_EQ(a.pixels.size(), b.pixels.size());
    double diff = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
      diff += std::abs(static_cast<int>(static_cast<uint8_t>(a.pixels[i])) -
                       static_cast<int>(static_cast<uint8_t>(b.pixels[i])));
    }
    // JPEG coding of the same frame differs by a level or two per channel at most; the test
    // pattern's moving parts differ by far more from one frame to the next.
    EXPECT_LT(diff / static_cast<double>(a.pixels.size()), 3.0);
  }
  // The same attempts too: a keyframe-only pass that finds nothing is followed by a full one
  // (the H.264-first file has no keyframe after its start).
  EXPECT_EQ(log.Started("ffmpeg-thumbnail"), tool_log.Started("ffmpeg-thumbnail"));
  EXPECT_GT(log.Started("ffmpeg-thumbnail"), cases.size());
}

TEST_F(WorkerEngineTest, AFileThatStallsItsWorkerFailsAlonePastItsDeadline) {
  const std::string fifo = cache_.Join("stalls.mkv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  LogRecorder log;
  // The probes' time limit runs on simulated time: the stalled probes end when the test moves
  // it on, and the good file's probe has all the real time it needs on a busy machine.
  base::SimulatedTime time;
  EngineOptions opts;
  opts.time = &time;
  auto engine = NewWorkerEngine(log, opts);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto probe =
        std::async(std::launch::async, [&] { return engine->Probe(RequestContext(), fifo); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return log.Started("ffprobe-metadata") == i + 1; }));
    time.Advance(opts.probe_timeout + std::chrono::seconds(1));
    auto got = probe.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "ffprobe failed: media worker: signal: killed");
  }
  size_t timed_out = 0;
  for (const auto& w : log.Warnings()) {
    timed_out += w.msg == "metadata probe timed out" ? 1 : 0;
  }
  EXPECT_EQ(timed_out, 2u);
  // Twice is enough: the file's version is not given to a worker again.
  auto third = engine->Probe(RequestContext(), fifo);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(),
            std::string("ffprobe failed: media worker: ") + WorkerPool::kStruck);
  // A keyframe lookup that stalls its worker ends at the lookup's own limit.
  const std::string stalls_seek = cache_.Join("stalls-seek.mkv");
  ASSERT_EQ(::mkfifo(stalls_seek.c_str(), 0644), 0);
  auto lookup = std::async(std::launch::async,
                           [&] { return engine->SeekBase(RequestContext(), stalls_seek, 5, 0); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return log.Started("ffprobe-keyframe") == 1; }));
  time.Advance(opts.seek_timeout + std::chrono::seconds(1));
  auto point = lookup.get();
  ASSERT_FALSE(point);
  EXPECT_EQ(point.error().Message(), "keyframe lookup timed out");
  // Every other file is served as before.
  auto good = engine->Probe(RequestContext(), files_->av);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_GT(good->duration_sec, 5.9);
}

TEST_F(WorkerEngineTest, WithoutAWorkerTheToolsAnswerAndThatIsSaidOnce) {
  LogRecorder log;
  EngineOptions opts;
  opts.media_worker = base::Command{"/bin/false", {}};
  auto engine = NewEngine(cache_.Join("fallback"), log.Info(), log.Warn(), opts);
  auto tools = NewToolEngine();
  for (const auto& path : {files_->av, files_->tracks}) {
    auto got = engine->Probe(RequestContext(), path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *tools->Probe(RequestContext(), path));
  }
  auto thumb = engine->Thumb(RequestContext(), files_->av, kKindVideo, 160, 1);
  ASSERT_TRUE(thumb) << thumb.error().Message();
  size_t unavailable = 0;
  for (const auto& w : log.Warnings()) {
    unavailable += w.msg.find("media worker unavailable") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(unavailable, 1u);
  EXPECT_EQ(log.Started("ffprobe-metadata"), 2u);
}

}  // namespace
}  // namespace lumadora::media
