/*
 * Checks an HLS session manager end to end with shell scripts in place of ffmpeg, so no real
 * encoder is needed. A typical test writes a script that picks its behaviour by its last argument,
 * builds a manager on it, starts streams, and then compares the manager's answers with the session
 * folders on disk, the recorded log and the script's own list of runs. Child processes end in
 * their own time, so results are polled with WaitUntil or held back by a gate file the script
 * waits for. Where a simulated clock has to fire a timer, the test first waits until that timer is
 * pending, then advances.
 */
#include "media/hls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "media/media_test_support.h"
#include "testutil/testutil.h"

namespace lumadora::media {
namespace {

using testing::LogRecorder;
using testing::MakeMediaFiles;
using testing::MediaFiles;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WaitUntil;
using testutil::WriteScript;
using testutil::WriteText;

namespace fs = std::filesystem;

// Counts direct children only. The error_code overloads keep it from throwing, so a folder that
// does not exist counts as 0, the same as an empty one.
size_t Entries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Accepts exactly 32 lower-case hex digits, which is 16 bytes written out; upper-case digits fail.
bool IsHexToken(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A stand-in ffmpeg. Every run appends its arguments, one run per line, to `calls`. The remux
// (the run whose last argument names "index.m3u8") does what `remux` says; the subtitle
// conversions (their last argument ends in ".part") what `subtitle` says; every other run
// (an encoder probe) what `probe` says. The scripts see "$out" (the last argument) and
// "$dir" (its folder).
std::string FakeFFmpeg(const TempDir& dir, const std::string& remux,
                       const std::string& subtitle = "printf 'WEBVTT\\n\\n' > \"$out\"",
                       const std::string& probe = "exit 0") {
  const std::string calls = dir.Join("calls");
  // The arguments are logged before anything else happens, so a run that later fails or is killed
  // still counts. The empty `for out` loop walks the arguments and leaves the last one in $out.
  // Paths and fragments are pasted in unquoted, so they must be free of spaces and must be valid
  // inside a case arm.
  return WriteScript(dir.Join("ffmpeg"),
                     "#!/bin/sh\n"
                     "echo \"$*\" >> " +
                         calls +
                         "\n"
                         "for out; do :; done\n"
                         "dir=$(dirname \"$out\")\n"
                         "case \"$out\" in\n"
                         "  *index.m3u8) " +
                         remux +
                         " ;;\n"
                         "  *.part) " +
                         subtitle +
                         " ;;\n"
                         "  *) " +
                         probe +
                         " ;;\n"
                         "esac\n");
}

// If no run has happened yet the file does not exist, the first getline fails and the list is
// empty. Tests that expect no run at all depend on that.
std::vector<std::string> Calls(const TempDir& dir) {
  std::vector<std::string> lines;
  std::ifstream in(dir.Join("calls"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Counts runs, not occurrences: a line that holds the needle twice adds one.
size_t CallsWith(const TempDir& dir, const std::string& needle) {
  size_t n = 0;
  for (const auto& line : Calls(dir)) {
    n += line.find(needle) != std::string::npos ? 1 : 0;
  }
  return n;
}

// A remux that writes its first playlist and then keeps running until it is killed.
constexpr const char* kLiveRemux = "echo '#EXTM3U' > \"$out\"; exec sleep 600";

// Source, scripts and cache live in separate folders, so counting entries under Root() sees
// neither the movie nor the `calls` file. A manager made in a test body is destroyed before these
// members, so its folders and log recorder outlive it.
class HLSManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = tmp_.Join("movie.mkv");
    WriteText(source_, "not really a movie");
  }

  std::unique_ptr<HLSManager> New(const std::string& ffmpeg, HLSManagerOptions opts = {}) {
    return NewHLSManager(cache_.Join(""), ffmpeg, log_.Info(), log_.Warn(), opts);
  }

  // The baseline stream is h264 with aac, for which no encoder probe is run; tests that count runs
  // exactly depend on this. Varying only `start` is enough to get a separate session.
  HLSStartRequest Request(double start = 0) const {
    HLSStartRequest req;
    req.source = source_;
    req.start_sec = start;
    req.duration_sec = 60;
    req.video_codec = "h264";
    req.audio_codec = "aac";
    req.audio_index = 0;
    return req;
  }

  std::string Root() const { return cache_.Join("hls"); }

  TempDir tmp_;
  TempDir tools_;
  TempDir cache_;
  LogRecorder log_;
  std::string source_;
};

TEST_F(HLSManagerTest, IdenticalStartsShareASessionUntilTheLastLeaseIsGivenBack) {
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux));
  auto a = hls->Start(testing::RequestContext(), Request());
  ASSERT_TRUE(a) << a.error().Message();
  auto b = hls->Start(testing::RequestContext(), Request());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(IsHexToken(a->id));
  EXPECT_TRUE(IsHexToken(a->lease));
  EXPECT_EQ(a->id, b->id);
  EXPECT_NE(a->lease, b->lease);
  // Two starts, one remux: the second caller joined the running stream and got only a lease of its
  // own.
  EXPECT_EQ(CallsWith(tools_, "index.m3u8"), 1U);
  EXPECT_EQ(log_.InfosStartingWith("HLS session reused").size(), 1U);

  auto index = hls->File(a->id, "index.m3u8");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, base::JoinPath(base::JoinPath(Root(), a->id), "index.m3u8"));
  EXPECT_TRUE(base::Exists(*index));

  // Leases belong to their session only, and empty or unknown ones are never accepted.
  EXPECT_FALSE(hls->TouchLease(a->id, ""));
  EXPECT_FALSE(hls->TouchLease("0123456789abcdef0123456789abcdef", a->lease));
  EXPECT_FALSE(hls->ReleaseLease(a->id, ""));
  EXPECT_FALSE(hls->ReleaseLease(a->id, "0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(hls->TouchLease(a->id, a->lease));

  EXPECT_TRUE(hls->ReleaseLease(a->id, a->lease));
  // A lease can be given back once. If the second release were accepted, one client could use up
  // the other's hold, and the session would close while `b` still plays.
  EXPECT_FALSE(hls->ReleaseLease(a->id, a->lease));
  EXPECT_EQ(hls->Sessions(), 1U);
  EXPECT_TRUE(base::IsDir(base::JoinPath(Root(), a->id)));
  EXPECT_TRUE(hls->ReleaseLease(b->id, b->lease));
  EXPECT_EQ(hls->Sessions(), 0U);
  EXPECT_FALSE(base::Exists(base::JoinPath(Root(), a->id)));
  // A session that is gone gives a result holding an empty path. An error is kept for a stream
  // whose remux failed, so the two cases must be told apart.
  auto gone = hls->File(a->id, "index.m3u8");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "");
  // The killed remux is reported as cancelled, not as a failure.
  EXPECT_TRUE(WaitUntil([&] { return hls->Running() == 0; }));
  // Waited for separately because the next check indexes entry 0, which must exist by then.
  EXPECT_TRUE(WaitUntil([&] { return !log_.InfosStartingWith("media process finished").empty(); }));
  EXPECT_NE(log_.InfosStartingWith("media process finished")[0].find("result=cancelled"),
            std::string::npos);
  EXPECT_TRUE(log_.Warnings().empty());
}

TEST_F(HLSManagerTest, WhatDiffersInTheStreamMakesADifferentSession) {
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux));
  struct Case {
    const char* name;
    std::function<void(HLSStartRequest&)> change;
  };
  const Case cases[] = {
      {"audio track", [](HLSStartRequest& r) { r.audio_index = 1; }},
      {"start", [](HLSStartRequest& r) { r.start_sec = 12.5; }},
      {"video mode", [](HLSStartRequest& r) { r.force_h264 = true; }},
      {"audio mode", [](HLSStartRequest& r) { r.force_aac = true; }},
      {"share PIN",
       [](HLSStartRequest& r) {
         r.access = {"f1", "$2b$10$pin"};
       }},
      {"subtitle set",
       [](HLSStartRequest& r) { r.subtitles = {SubtitleTrack{.pos = 2, .name = "English"}}; }},
  };
  auto base_start = hls->Start(testing::RequestContext(), Request());
  ASSERT_TRUE(base_start) << base_start.error().Message();
  // insert() reports false for an id already present, so every new id is compared with all earlier
  // ones, not just with the first. The base, six cases and the edited file make eight sessions,
  // which just fits the limit; one more case would cause an eviction.
  std::set<std::string> ids{base_start->id};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HLSStartRequest req = Request();
    c.change(req);
    auto started = hls->Start(testing::RequestContext(), req);
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_TRUE(ids.insert(started->id).second);
  }
  // A new version of the file is a new stream too.
  WriteText(source_, "a longer, edited movie");
  // The new text also differs in length, 22 bytes against 18, so the change shows in the file size
  // even where modification times are too coarse to tell the two writes apart.
  auto edited = hls->Start(testing::RequestContext(), Request());
  ASSERT_TRUE(edited);
  EXPECT_TRUE(ids.insert(edited->id).second);
}

TEST_F(HLSManagerTest, TheNinthSessionEvictsTheLeastRecentlyUsedOne) {
  // Declared before the manager, which is given only a pointer to it, so that the clock is
  // destroyed last.
  base::SimulatedTime time;
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux), {.time = &time});
  std::vector<HLSStarted> started;
  for (int i = 0; i < 8; ++i) {
    auto s = hls->Start(testing::RequestContext(), Request(i));
    ASSERT_TRUE(s) << s.error().Message();
    started.push_back(*s);
    // Gives each session its own last-use time: session 0 at 0 s, session 1 at 1 s, up to session
    // 7 at 7 s. Without the step they would tie and the choice of victim would not be fixed.
    time.Advance(std::chrono::seconds(1));
  }
  // The oldest session is used again: the second oldest goes.
  ASSERT_TRUE(hls->TouchLease(started[0].id, started[0].lease));
  time.Advance(std::chrono::seconds(1));
  auto ninth = hls->Start(testing::RequestContext(), Request(100));
  ASSERT_TRUE(ninth);
  EXPECT_EQ(hls->Sessions(), kMaxHLSSessions);
  EXPECT_EQ(hls->ShareAccess(started[1].id), HLSShareAccess{});
  // This lease was never given back. Eviction goes by last use and takes leased sessions too.
  EXPECT_FALSE(hls->TouchLease(started[1].id, started[1].lease));
  EXPECT_FALSE(base::Exists(base::JoinPath(Root(), started[1].id)));
  EXPECT_TRUE(hls->TouchLease(started[0].id, started[0].lease));
  EXPECT_TRUE(hls->TouchLease(ninth->id, ninth->lease));
  ASSERT_EQ(log_.Warnings().size(), 1U);
  EXPECT_EQ(log_.Warnings()[0].msg, "HLS session evicted after reaching the session limit");
  EXPECT_TRUE(log_.Warnings()[0].cause.ok());
}

TEST_F(HLSManagerTest, AnIdleSessionClosesAtTheFirstTickAfterFifteenMinutes) {
  base::SimulatedTime time;
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux), {.time = &time});
  auto s = hls->Start(testing::RequestContext(), Request());
  ASSERT_TRUE(s);
  // Ticks every minute: the one at 15:00 finds it exactly 15 minutes idle, which is not more.
  for (int minute = 1; minute <= 15; ++minute) {
    // The periodic timer must be armed again before the clock moves; otherwise the minute would
    // pass with nothing to fire and a tick would be lost.
    ASSERT_TRUE(time.AwaitPendingTimers(1, std::chrono::seconds(30)));
    time.Advance(std::chrono::minutes(1));
  }
  // A newly pending timer shows that the tick at 15:00 has been dealt with, so the count of 1
  // below is its verdict and not just a look taken too early.
  ASSERT_TRUE(time.AwaitPendingTimers(1, std::chrono::seconds(30)));
  EXPECT_EQ(hls->Sessions(), 1U);
  time.Advance(std::chrono::minutes(1));
  // Leases do not keep an idle session.
  EXPECT_TRUE(WaitUntil([&] { return hls->Sessions() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return !base::Exists(base::JoinPath(Root(), s->id)); }));
  EXPECT_TRUE(
      WaitUntil([&] { return !log_.InfosStartingWith("HLS idle session closed").empty(); }));
}

TEST_F(HLSManagerTest, OnlyTheNamesASessionHasAreLookedUp) {
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux));
  auto s = hls->Start(testing::RequestContext(), Request());
  ASSERT_TRUE(s);
  const std::string dir = base::JoinPath(Root(), s->id);
  // Names are matched by their form, not by what is on disk: the script writes only index.m3u8 and
  // the request has no subtitles, yet segment and subtitle names get a path. Callers must still
  // expect the file to be absent.
  for (const char* name : {"index.m3u8", "master.m3u8", "init.mp4", "seg00000.m4s", "seg12345.m4s",
                           "sub0.m3u8", "sub12.vtt"}) {
    SCOPED_TRACE(name);
    auto path = hls->File(s->id, name);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, base::JoinPath(dir, name));
  }
  // Near misses of the allowed forms. A segment number has exactly five digits, so four and six
  // are refused; extra text before or after a valid name, separators, percent escapes and a
  // trailing newline are refused as well. The answer is an empty path, not an error.
  for (const char* name : {"", "../index.m3u8", "a/index.m3u8", "index.m3u8/", "seg0000.m4s",
                           "seg000000.m4s", "index.m3u8x", "xindex.m3u8", "sub.vtt",
                           "sub1.vtt.part", "index.m3u8.tmp", "..", "%2e%2e", "sub1.m3u8\n"}) {
    SCOPED_TRACE(name);
    auto path = hls->File(s->id, name);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "");
  }
  auto unknown = hls->File("0123456789abcdef0123456789abcdef", "index.m3u8");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, "");
}

TEST_F(HLSManagerTest, AFailureBeforeTheFirstPlaylistLeavesNothingBehind) {
  auto hls = New(FakeFFmpeg(tools_, "echo \"cannot open $0 $out\" >&2; exit 1"));
  auto s = hls->Start(testing::RequestContext(), Request());
  ASSERT_FALSE(s);
  // The script's stderr text, which names its own path and the output file, must not appear in the
  // message handed to the caller.
  EXPECT_EQ(s.error().Message(), "remux failed: exit status 1");
  EXPECT_EQ(hls->Sessions(), 0U);
  EXPECT_TRUE(WaitUntil([&] { return Entries(Root()) == 0; }));
}

TEST_F(HLSManagerTest, AStreamWithoutAPlaylistInTimeIsGivenUp) {
  // 50 checks 10 ms apart give up after about half a second, long before the sleep ends. With exec
  // the sleep replaces the shell, so killing the process leaves no child behind.
  auto hls = New(FakeFFmpeg(tools_, "exec sleep 600"),
                 {.playlist_checks = 50, .playlist_interval = std::chrono::milliseconds(10)});
  auto s = hls->Start(testing::RequestContext(), Request());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "remux did not produce a playlist in time: context deadline exceeded");
  EXPECT_EQ(hls->Sessions(), 0U);
  EXPECT_TRUE(WaitUntil([&] { return hls->Running() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return Entries(Root()) == 0; }));
}

TEST_F(HLSManagerTest, AFailureAfterSegmentsKeepsTheSegmentsAndFailsThePlaylist) {
  // The stand-in fails once the test has seen the stream start.
  const std::string gate = tmp_.Join("gate");
  // Without the gate the script could exit before Start had seen the playlist, and Start itself
  // would fail instead of returning a session.
  auto hls = New(FakeFFmpeg(tools_,
                            "echo '#EXTM3U' > \"$out\"; echo data > \"$dir/seg00000.m4s\"; "
                            "while [ ! -e " +
                                gate +
                                " ]; do sleep 0.01; done; "
                                "echo \"error reading " +
                                source_ + " into $dir\" >&2; exit 1"));
  auto s = hls->Start(testing::RequestContext(), Request());
  ASSERT_TRUE(s) << s.error().Message();
  WriteText(gate, "");
  // The negation is true only for an error. An empty path would still be a result, so this waits
  // for the failed state and not for a vanished session.
  ASSERT_TRUE(WaitUntil([&] { return !hls->File(s->id, "index.m3u8"); }));
  EXPECT_EQ(hls->File(s->id, "index.m3u8").error().Message(), "remux failed: exit status 1");
  auto seg = hls->File(s->id, "seg00000.m4s");
  ASSERT_TRUE(seg);
  EXPECT_EQ(ReadText(*seg), "data\n");
  // A failed stream is never reused: the next start makes a new session.
  ASSERT_EQ(::unlink(gate.c_str()), 0);
  auto again = hls->Start(testing::RequestContext(), Request());
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, s->id);

  ASSERT_TRUE(WaitUntil([&] { return !log_.Warnings().empty(); }));
  const std::string warn = log_.Warnings()[0].msg;
  EXPECT_NE(warn.find("operation=hls-remux"), std::string::npos);
  EXPECT_NE(warn.find("result=failed"), std::string::npos);
  // The script's stderr does reach the log, but cleaned. It printed the source path and the
  // session folder, whose name is the session id, so the three checks below have something real to
  // catch.
  EXPECT_NE(warn.find("[ffmpeg=error reading"), std::string::npos) << warn;
  EXPECT_EQ(warn.find(source_), std::string::npos) << warn;
  EXPECT_EQ(warn.find("movie.mkv"), std::string::npos) << warn;
  EXPECT_EQ(warn.find(s->id), std::string::npos) << warn;
}

TEST_F(HLSManagerTest, TheFinishedPlaylistIsPublishedAndTheSessionStaysReusable) {
  // ffmpeg rewrites the playlist under a temporary name at the end.
  auto hls = New(FakeFFmpeg(tools_,
                            "echo '#EXTM3U' > \"$out\"; "
                            "printf '#EXTM3U\\n#EXT-X-ENDLIST\\n' > \"$out.tmp\""));
  auto s = hls->Start(testing::RequestContext(), Request());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(WaitUntil([&] {
    auto done = log_.InfosStartingWith("media process finished");
    return !done.empty() && done[0].find("result=success") != std::string::npos;
  }));
  const std::string index = base::JoinPath(base::JoinPath(Root(), s->id), "index.m3u8");
  // The script leaves the finished text only in the .tmp file, so finding the end marker in
  // index.m3u8 proves the manager moved it there. There is no further wait, so the move must be
  // done before the finish is logged.
  EXPECT_FALSE(base::Exists(index + ".tmp"));
  EXPECT_EQ(ReadText(index), "#EXTM3U\n#EXT-X-ENDLIST\n");
  auto again = hls->Start(testing::RequestContext(), Request());
  ASSERT_TRUE(again);
  // The process has ended, but with success, so the session can still be shared; only a failed one
  // is passed over.
  EXPECT_EQ(again->id, s->id);
}

// A hardware encoder can pass its probe and fail on the real file: the software encoder gets
// exactly one more try, and a failing software or HEVC encoder none.
TEST_F(HLSManagerTest, AFailedHardwareEncoderIsRetriedOnceWithTheSoftwareOne) {
  struct Case {
    const char* name;
    std::string probe;  // which encoders pass their probe
    std::string remux;
    bool apple_tv_av1;
    bool ok;
    size_t remux_runs;
  };
  const std::string write = "echo '#EXTM3U' > \"$out\"; exec sleep 600";
  // In the first row h264_qsv passes its probe, its remux exits 1, and the second run with libx264
  // writes a playlist: 2 runs. In the third row no probe passes, so libx264 is already the first
  // choice and its failure is final: 1 run.
  const Case cases[] = {
      {"hardware fails, software works", "case \"$*\" in *h264_qsv*) exit 0 ;; esac; exit 1",
       "case \"$*\" in *libx264*) " + write + " ;; esac; exit 1", false, true, 2},
      {"hardware and software fail", "case \"$*\" in *h264_qsv*) exit 0 ;; esac; exit 1", "exit 1",
       false, false, 2},
      {"only the software encoder, failing", "exit 1", "exit 1", false, false, 1},
      {"HEVC fails", "exit 0", "exit 1", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case gives each its own `calls` file, so the run counts start at zero.
    TempDir tools;
    auto hls = New(FakeFFmpeg(tools, c.remux, "exit 0", c.probe));
    HLSStartRequest req = Request();
    // Both codecs force an encode, av1 for Apple TV with an HEVC encoder and mpeg2video with an
    // H.264 one. The baseline h264 would need no encoder, and nothing could fall back.
    if (c.apple_tv_av1) {
      req.video_codec = "av1";
      req.apple_tv = true;
    } else {
      req.video_codec = "mpeg2video";
    }
    auto s = hls->Start(testing::RequestContext(), req);
    EXPECT_EQ(s.has_value(), c.ok);
    EXPECT_EQ(CallsWith(tools, "index.m3u8"), c.remux_runs);
    if (!c.ok) {
      EXPECT_EQ(s.error().Message(), "remux failed: exit status 1");
    }
  }
}

TEST_F(HLSManagerTest, EncoderProbesRunOnceOnFirstNeed) {
  // Only the third candidate works.
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux, "exit 0",
                            "case \"$*\" in *h264_nvenc*|*hevc_nvenc*) exit 0 ;; esac; exit 1"));
  EXPECT_TRUE(Calls(tools_).empty());  // nothing is probed at start-up
  // Three callers ask at the same time, before an answer is known, and must share one round of
  // probes.
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return hls->VideoEncoder(); }));
  }
  for (auto& f : callers) {
    EXPECT_EQ(f.get(), "h264_nvenc");
  }
  // Two candidates fail and the third passes, so one round is 3 runs. Had each caller probed for
  // itself there would be up to 9.
  EXPECT_EQ(CallsWith(tools_, "-c:v h264_"), 3U);
  EXPECT_EQ(hls->HevcMain10Encoder(), "hevc_nvenc");
  EXPECT_EQ(hls->HevcMain10Encoder(), "hevc_nvenc");
  EXPECT_EQ(CallsWith(tools_, "-c:v hevc_"), 3U);
  EXPECT_EQ(log_.InfosStartingWith(
                    "media process started [request=background operation=ffmpeg-h264-probe")
                .size(),
            3U);
}

TEST_F(HLSManagerTest, AProbeRunPastItsDeadlineIsKilledAndCountsAsFailed) {
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux, "exit 0", "exec sleep 600"),
                 {.utility_timeout = std::chrono::milliseconds(100)});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(hls->VideoEncoder(), "libx264");
  // Five probes cut off after 100 ms each need about half a second even one after another, while a
  // single one left to sleep would take 600 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_EQ(log_.InfosStartingWith("media process finished").size(), 5U);
  for (const auto& line : log_.InfosStartingWith("media process finished")) {
    // Running past the deadline is logged as failed, unlike the remux killed by closing its
    // session, which is logged as cancelled.
    EXPECT_NE(line.find("result=failed"), std::string::npos) << line;
  }
  EXPECT_EQ(hls->Running(), 0);
}

// The subtitle playlists are there with the first video playlist; a WebVTT file is answered
// once its conversion has ended, whichever way it ended.
TEST_F(HLSManagerTest, SubtitleFilesWaitForTheirConversion) {
  base::SimulatedTime time;
  const std::string gate = tmp_.Join("gate");
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux,
                            "while [ ! -e " + gate +
                                " ]; do sleep 0.01; done; "
                                "case \"$out\" in *sub1.vtt.part) exit 1 ;; esac; "
                                "printf 'WEBVTT\\n\\n' > \"$out\""),
                 {.time = &time});
  HLSStartRequest req = Request(30);
  req.duration_sec = 90;
  // The number in a subN name is the index in this list, not `pos`. So sub0 is made from subtitle
  // stream 1 of the movie, and sub1 from the separate .srt file, whose conversion the script makes
  // fail.
  req.subtitles = {SubtitleTrack{.pos = 1, .language = "en", .name = "English"},
                   SubtitleTrack{.src = tmp_.Join("movie.fr.srt"), .language = "fr", .name = "x"}};
  auto s = hls->Start(testing::RequestContext(), req);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string dir = base::JoinPath(Root(), s->id);
  // The playlist covers what is left after the start offset: 90 s minus 30 s gives one 60 s entry.
  EXPECT_EQ(ReadText(base::JoinPath(dir, "sub1.m3u8")),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:60\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXTINF:60.000,\nsub1.vtt\n#EXT-X-ENDLIST\n");
  EXPECT_NE(ReadText(base::JoinPath(dir, "master.m3u8")).find("URI=\"sub1.m3u8\""),
            std::string::npos);

  // Still converting when its time runs out: not found.
  auto waiting = std::async(std::launch::async, [&] { return hls->File(s->id, "sub0.vtt"); });
  ASSERT_TRUE(time.AwaitPendingTimers(2, std::chrono::seconds(30)));  // the reaper's and ours
  // Uses up the whole wait for a conversion. The minute tick may fire too, but the session is far
  // from 15 minutes idle and stays.
  time.Advance(std::chrono::seconds(60));
  auto timed_out = waiting.get();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, "");

  auto first = std::async(std::launch::async, [&] { return hls->File(s->id, "sub0.vtt"); });
  auto second = std::async(std::launch::async, [&] { return hls->File(s->id, "sub1.vtt"); });
  // The idle timer plus two waiting calls. Both must be waiting before the gate opens, and as the
  // clock then stands still, they can return only because their conversions end.
  ASSERT_TRUE(time.AwaitPendingTimers(3, std::chrono::seconds(30)));
  WriteText(gate, "");
  auto converted = first.get();
  ASSERT_TRUE(converted);
  EXPECT_EQ(ReadText(*converted), "WEBVTT\n\n");
  // The failed conversion's path is still answered; the file is just not there.
  auto failed = second.get();
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, base::JoinPath(dir, "sub1.vtt"));
  EXPECT_FALSE(base::Exists(*failed));
  EXPECT_FALSE(base::Exists(*failed + ".part"));
  // One at a time, in track order, each from its own source. The stream's own run starts
  // beside the first conversion, so only the conversions' order is fixed.
  auto calls = Calls(tools_);
  // One remux and two conversions: the failed conversion is not tried again.
  ASSERT_EQ(calls.size(), 3U);
  std::vector<std::string> conversions;
  for (const std::string& call : calls) {
    // Only the stream's own run asks for the hls output format, so this filter leaves the
    // conversions in the order they started.
    if (call.find("-f hls") == std::string::npos) {
      conversions.push_back(call);
    }
  }
  ASSERT_EQ(conversions.size(), 2U);
  EXPECT_NE(conversions[0].find("-map 0:s:1"), std::string::npos) << conversions[0];
  EXPECT_NE(conversions[1].find("movie.fr.srt"), std::string::npos) << conversions[1];
}

TEST_F(HLSManagerTest, RemovingASessionKillsItsConversionAndSkipsTheRest) {
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux, "exec sleep 600"));
  HLSStartRequest req = Request();
  req.subtitles = {SubtitleTrack{.pos = 0}, SubtitleTrack{.pos = 1}};
  auto s = hls->Start(testing::RequestContext(), req);
  ASSERT_TRUE(s);
  // The first conversion must be running before the release, or the test would only show that
  // nothing had started yet.
  ASSERT_TRUE(WaitUntil([&] { return CallsWith(tools_, "-map 0:s:0") == 1; }));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(hls->ReleaseLease(s->id, s->lease));
  EXPECT_TRUE(WaitUntil([&] { return hls->Running() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_TRUE(WaitUntil([&] { return Entries(Root()) == 0; }));
  // The script logs a run before it sleeps, so even a second conversion that was killed at once
  // would show up here.
  EXPECT_EQ(CallsWith(tools_, "-map 0:s:1"), 0U);
}

TEST_F(HLSManagerTest, StopAllEndsEverySessionAndANewManagerStartsEmpty) {
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hls->Start(testing::RequestContext(), Request(i)));
  }
  EXPECT_EQ(Entries(Root()), 3U);
  hls->StopAll();
  EXPECT_EQ(hls->Sessions(), 0U);
  EXPECT_TRUE(WaitUntil([&] { return hls->Running() == 0 && Entries(Root()) == 0; }));

  // What a run that ended abruptly left behind is gone at the next start.
  ASSERT_TRUE(
      base::MkdirAll(base::JoinPath(Root(), "0123456789abcdef0123456789abcdef"), 0755).ok());
  WriteText(base::JoinPath(Root(), "0123456789abcdef0123456789abcdef/seg00000.m4s"), "x");
  // The old manager goes first, so that only the new one can have cleared the leftover folder.
  hls.reset();
  auto next = New(FakeFFmpeg(tools_, kLiveRemux));
  EXPECT_TRUE(base::IsDir(Root()));
  // Checked without waiting: the clearing must be finished by the time the new manager is
  // returned.
  EXPECT_EQ(Entries(Root()), 0U);
}

TEST_F(HLSManagerTest, WithoutFFmpegNothingStarts) {
  auto hls = New("");
  auto s = hls->Start(testing::RequestContext(), Request());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "ffmpeg not found; install ffmpeg");
}

TEST_F(HLSManagerTest, AnUnreadableSourceFailsWithItsError) {
  auto hls = New(FakeFFmpeg(tools_, kLiveRemux));
  HLSStartRequest req = Request();
  req.source = tmp_.Join("missing.mkv");
  auto s = hls->Start(testing::RequestContext(), req);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Errno(), ENOENT) << s.error().Message();
  // The source is checked before any process is launched, so not even a probe has run.
  EXPECT_TRUE(Calls(tools_).empty());
}

// No log line of a session's life names the file, its folder, the session directory or the
// session id.
TEST_F(HLSManagerTest, LogLinesCarryOnlyOpaqueLabels) {
  const std::string gate = tmp_.Join("gate");
  // Both fragments print their arguments, and the remux its session folder, to stderr on purpose,
  // so any text passed through uncleaned would be caught below.
  auto hls = New(FakeFFmpeg(tools_,
                            "echo '#EXTM3U' > \"$out\"; while [ ! -e " + gate +
                                " ]; do sleep 0.01; done; echo \"bad $dir $*\" >&2; exit 1",
                            "echo \"bad $*\" >&2; exit 1"));
  HLSStartRequest req = Request();
  req.subtitles = {SubtitleTrack{.pos = 0}, SubtitleTrack{.src = tmp_.Join("movie.srt")}};
  auto s = hls->Start(testing::RequestContext(), req);
  ASSERT_TRUE(s) << s.error().Message();
  WriteText(gate, "");
  ASSERT_TRUE(
      WaitUntil([&] { return log_.InfosStartingWith("media process finished").size() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return !log_.Warnings().empty(); }));
  (void)hls->Start(testing::RequestContext(), req);
  // The gate is still open, so the repeated start above may succeed or fail; it is there only for
  // the log lines it adds.
  hls->StopAll();
  std::vector<std::string> lines = log_.Infos();
  for (const auto& w : log_.Warnings()) {
    // The cause is checked with the message, since an underlying error's text could carry a path
    // as well.
    lines.push_back(w.msg + " " + w.cause.Message());
  }
  // Keeps the loop from passing merely because little or nothing was logged.
  ASSERT_GE(lines.size(), 5U);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find(tmp_.Join("")), std::string::npos);
    EXPECT_EQ(line.find("movie"), std::string::npos);
    EXPECT_EQ(line.find(Root()), std::string::npos);
    EXPECT_EQ(line.find(s->id), std::string::npos);
  }
}

}  // namespace
}  // namespace lumadora::media
