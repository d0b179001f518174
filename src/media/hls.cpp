/*
 * Turns a media file into a live HLS stream by running ffmpeg into a directory per session and
 * handing out paths to the files that appear there. A start hashes the source and the chosen
 * conversion into a key, joins a session already registered under that key or launches a new one,
 * then polls until the index playlist exists. Detached task threads own the ffmpeg processes: one
 * waits for the remux and publishes its result, another runs the subtitle conversions in turn.
 * Sessions live in maps guarded by one mutex and end by released leases, idleness, the session
 * cap, a failed start or shutdown. Removal marks the session, kills its processes and deletes the
 * directory, and a thread whose process ends afterwards deletes it again.
 */
#include "media/hls.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/random.h"
#include "media/engine.h"
#include "media/engine_internal.h"
#include "media/sanitize.h"
#include "trace/trace.h"

namespace lumadora::media {
namespace {

namespace fs = std::filesystem;
using Clock = base::TimeSource::Clock;

constexpr const char* kIndex = "index.m3u8";
constexpr const char* kMaster = "master.m3u8";
// Prefix of the error kept on a failed session, which the waiting start and later requests for the
// index playlist receive.
constexpr const char* kStreamFailed = "remux failed";
// Enough of ffmpeg's last words to summarise a failure; a stream that complains for hours
// must not grow without bound.
constexpr size_t kRemuxStderrKept = size_t{64} << 10;
// Output limit for subtitle conversions and also for the utility runs that probe encoders.
constexpr size_t kSubtitleOutputKept = size_t{16} << 10;
constexpr mode_t kPlaylistMode = 0644;
// Publishing the final playlist retries a failed rename this long, this often.
constexpr auto kPublishWindow = std::chrono::seconds(1);
// With a one second window this gives about a hundred attempts at most; the window is checked
// after an attempt, so at least one is made.
constexpr auto kPublishRetry = std::chrono::milliseconds(10);

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Session ids and leases: 16 bytes of the system's random source as 32 lower-case hex digits.
base::Result<std::string> RandomHexToken() { return base::RandomHex(16); }

// Deletes `dir` with everything in it; errors are ignored (a later removal or the next start's
// sweep of the HLS root catches what is left).
void RemoveTree(const std::string& dir) {
  // The error_code form reports file system errors here instead of throwing them, which matters
  // because this runs on detached threads, where an escaping exception would end the process.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The names a client may ask for. No alternative admits a slash, so a name cannot lead out of the
// session directory; "seg00012.m4s" matches, while "seg12.m4s" and "sub0.vtt.part" do not. The
// pattern is compiled once, on first use.
const RE2& FileNamePattern() {
  static const RE2 kPattern(
      R"(^(index\.m3u8|master\.m3u8|init\.mp4|seg\d{5}\.m4s|sub\d+\.(m3u8|vtt))$)");
  return kPattern;
}

}  // namespace

// Moves the finished playlist ffmpeg left under its temporary name into place.
base::Error PublishFinalHLSPlaylist(const std::string& dir) {
  const std::string tmp = base::JoinPath(dir, std::string(kIndex) + ".tmp");
  const std::string final_path = base::JoinPath(dir, kIndex);
  struct stat st {};
  // No temporary playlist means there is nothing left to publish, which counts as success. Other
  // lstat errors are returned at once, without the retries a rename gets.
  if (::lstat(tmp.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return base::Error::Errno(errno, "lstat " + base::BaseName(tmp));
  }
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    // ENOENT here means the temporary file, or the whole directory of a removed session, went away
    // after the lstat, and this too counts as success.
    if (::rename(tmp.c_str(), final_path.c_str()) == 0 || errno == ENOENT) {
      return {};
    }
    const int err = errno;
    if (std::chrono::steady_clock::now() - began >= kPublishWindow) {
      return base::Error::Wrap("publishing finished HLS playlist",
                               base::Error::Errno(err, "rename " + base::BaseName(tmp)));
    }
    // The watcher calls this without the manager's mutex, so the retries hold up no other stream.
    std::this_thread::sleep_for(kPublishRetry);
  }
}

// One subtitle conversion of a session.
struct HLSSub {
  std::function<void()> kill;  // ends the conversion's process; set once it started
  bool done = false;           // ended, failed or skipped; under the manager's mutex
};

// One remux with its directory, processes and clients. The identifying fields, paths and share
// access are filled in before the session is registered and stay fixed, so task threads read them
// without the mutex; last_access, err, failed, done, removed and leases change only under it.
// Threads hold it by shared_ptr, so it outlives its removal from the map.
struct HLSSession {
  std::string id;
  std::string src_key;
  std::string dir;
  std::function<void()> kill;  // ends the remux process
  pid_t pid = 0;
  // Keyed by the file name a client requests, such as "sub0.vtt", and filled before the session is
  // registered.
  std::map<std::string, std::shared_ptr<HLSSub>> subs;
  // Decides both idle closing and which session is evicted first.
  Clock::time_point last_access;
  std::string src_path;
  base::Error err;  // set once when the remux failed
  bool failed = false;
  // The remux process has ended, with either result; a failed session is also done, and neither is
  // killed on removal.
  bool done = false;
  // Set when the session leaves the map. A thread that still has a process writing into the
  // directory reads it afterwards to learn that it must delete the directory again.
  bool removed = false;
  // One token per successful start, including starts that joined this session; releasing the last
  // one removes the session.
  std::set<std::string> leases;
  std::string request_id;
  std::string media_id;
  std::string log_id;
  std::chrono::steady_clock::time_point started_at;
  HLSShareAccess access;
};

// Everything the manager and its task threads share. It must be owned by a shared_ptr before the
// first task is spawned, since each task takes a reference of its own through shared_from_this.
struct HLSManager::State : std::enable_shared_from_this<HLSManager::State> {
  std::string ffmpeg;
  std::string root;
  base::InfoFunc info;
  base::WarnFunc warn;
  HLSManagerOptions opts;
  base::TimeSource* time = nullptr;

  std::once_flag enc_once;
  std::string encoder;
  std::once_flag hevc_enc_once;
  std::string hevc_encoder;

  // Guards the session maps, the changing fields of sessions and conversions, and the task count.
  // It is not recursive, so methods ending in Locked expect it held, while Spawn and RemoveSession
  // take it themselves.
  mutable std::mutex mu;
  std::condition_variable_any changed;  // a subtitle conversion ended; the manager stops
  std::map<std::string, std::shared_ptr<HLSSession>> sessions;
  // Source key to the id of the newest session for it; an older failed session with the same key
  // may still be in the sessions map.
  std::map<std::string, std::string> by_src;
  // Running ffmpeg processes of every kind, encoder probes included. It is atomic because threads
  // count up and down without the mutex.
  std::atomic<int64_t> running{0};

  // The manager's own threads (watchers, conversions, the reaper) still running; the owner
  // waits for them to end before the state may go.
  int tasks = 0;          // under mu
  bool stopping = false;  // under mu: the reaper ends

  void LogInfo(const std::string& msg) const {
    if (info) {
      info(msg);
    }
  }
  void LogWarn(const std::string& msg, const base::Error& cause) const {
    if (warn) {
      warn(msg, cause);
    }
  }

  // Runs `fn` on a thread of its own, counted as one of the manager's tasks. Fails when the
  // system refuses another thread; `fn` is then dropped without running.
  template <typename Fn>
  [[nodiscard]] base::Error Spawn(Fn fn) {
    std::lock_guard lock(mu);
    return SpawnLocked(std::move(fn));
  }
  template <typename Fn>
  [[nodiscard]] base::Error SpawnLocked(Fn fn) {
    // Counted before the thread exists: if the thread counted itself, the destructor could see
    // zero tasks and return while one was about to begin. The thread cannot count itself out
    // before the caller releases the mutex.
    ++tasks;
    try {
      // The threads are detached, so the task count is the only way to wait for them. The captured
      // reference also keeps the mutex alive while the last thread unlocks it, even if the manager
      // is destroyed as soon as the count reaches zero.
      std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable {
        fn();
        std::lock_guard lock(self->mu);
        --self->tasks;
        self->changed.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      --tasks;
      return base::Error::Wrap("starting an HLS task", base::Error::Errno(e.code().value()));
    }
    return {};
  }

  base::Result<HLSStarted> Start(const base::Context& ctx, const HLSStartRequest& req, bool retry);
  void RemoveSession(const std::string& id, bool only_if_no_leases);
  void Remove(const std::string& id) { RemoveSession(id, false); }
  std::vector<std::string> OverCapLocked(const std::string& keep) const;
  base::Error StartSubtitlesLocked(const std::shared_ptr<HLSSession>& s,
                                   const HLSStartRequest& req);
  void Watch(const std::shared_ptr<HLSSession>& s, base::Child child, std::future<bool> go);
  void ConvertSubtitles(const std::shared_ptr<HLSSession>& s,
                        std::vector<std::pair<std::shared_ptr<HLSSub>, base::Command>> jobs,
                        std::vector<std::string> vtts);
  void ReapLoop();
  std::string VideoEncoder();
  std::string HevcMain10Encoder();
  // The first of `candidates` whose probe run (`probe_args`) succeeds, else the last one.
  std::string FirstWorkingEncoder(const std::string& operation,
                                  const std::vector<std::string>& candidates,
                                  std::vector<std::string> (*probe_args)(const std::string&));
  UtilityRun RunUtility(const std::string& operation, const std::vector<std::string>& args);
};

namespace {

// The suffix of the source key's variant text: the share access and every subtitle track,
// with the size and modification time of a subtitle file that can be examined, so that an
// edited file makes a new session.
std::string SourceKeySuffix(const HLSStartRequest& req) {
  // A track at position 2 named "en" with no file adds "|2::en". One from "/m/a.srt" with 1200
  // bytes, modified at 5 s and 20 ns, adds "|2:/m/a.srt:en:1200:5000000020", so saving the file
  // again changes the key.
  std::string suffix = base::Format("|share=%q:%q", req.access.id, req.access.pin_hash);
  for (const SubtitleTrack& t : req.subtitles) {
    suffix += base::Format("|%d:%s:%s", t.pos, t.src, t.name);
    struct stat st {};
    // A track without a file of its own, or whose file cannot be examined, still counts by
    // position, source and name; a failed stat does not fail the start.
    if (!t.src.empty() && ::stat(t.src.c_str(), &st) == 0) {
      const int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      suffix += base::Format(":%d:%d", static_cast<int64_t>(st.st_size), mtime_ns);
    }
  }
  return suffix;
}

}  // namespace

// Must be called without the mutex, which it takes itself. `retry` is true only in the one nested
// call that follows a failed hardware encode; it forces the software encoder and prevents a
// further retry.
base::Result<HLSStarted> HLSManager::State::Start(const base::Context& ctx,
                                                  const HLSStartRequest& req, bool retry) {
  if (ffmpeg.empty()) {
    return base::Fail(base::Error::New(kFFmpegMissing));
  }
  auto lease = RandomHexToken();
  if (!lease) {
    return base::Fail(base::Error::Wrap("generating HLS lease", lease.error()));
  }
  // A start at 0 needs no keyframe, so one passed along with start_sec 0 is ignored for this
  // decision.
  const bool keyframe_copy = req.keyframe.has_value() && req.start_sec > 0;
  const HLSDecision decision = DecideHLS(HLSDecisionInput{
      .video_codec = req.video_codec,
      .video_height = req.video_height,
      .audio_codec = req.audio_codec,
      .audio_channels = req.audio_channels,
      .apple_tv = req.apple_tv,
      .force_aac = req.force_aac,
      .force_h264 = req.force_h264,
      .keyframe_copy = keyframe_copy,
  });
  // Only the decided modes enter the key, not the client flags behind them, so different clients
  // that end up with the same conversion share one session. Start times are cut to milliseconds:
  // 12.3401 and 12.3404 both give "s12.340" and also share.
  const std::string variant =
      base::Format("hls-a%d-%s-c%d-v%s-s%.3f%s", req.audio_index, decision.audio_mode,
                   req.audio_channels, decision.video_mode, req.start_sec, SourceKeySuffix(req));
  // The key covers the source's size and modification time, so a replaced file gets a new session,
  // and a source that cannot be examined fails here before anything is created.
  LM_ASSIGN_OR_RETURN(std::string src_key, EngineCore::CacheKey(req.source, variant));

  std::string h264_encoder;
  if (decision.needs_h264_encoder) {
    // Chosen before the mutex is taken: the first probe may take a few seconds and must not
    // hold up every other stream.
    h264_encoder = retry ? kSoftwareH264Encoder : VideoEncoder();
  }
  std::string request_id = trace::RequestID(ctx);
  const std::string media_id = trace::Opaque("media", req.source);

  // Held from this lookup until the session is registered, process start included. Two
  // simultaneous requests for one key therefore cannot both launch ffmpeg: the second waits, finds
  // the first one's session and only adds its lease.
  std::unique_lock lock(mu);
  if (auto it = by_src.find(src_key); it != by_src.end()) {
    // A failed session is not joined; a new one is started and takes over the key in by_src.
    if (auto sit = sessions.find(it->second); sit != sessions.end() && !sit->second->failed) {
      HLSSession& s = *sit->second;
      s.last_access = time->Now();
      s.leases.insert(*lease);
      std::string id = s.id;
      std::string log_id = s.log_id;
      lock.unlock();
      LogInfo(
          base::Format("HLS session reused [request=%s operation=hls-remux media=%s session=%s "
                       "active_processes=%d]",
                       request_id, media_id, log_id, running.load()));
      return HLSStarted{std::move(id), std::move(*lease)};
    }
  }
  auto id = RandomHexToken();
  if (!id) {
    return base::Fail(base::Error::Wrap("generating session id", id.error()));
  }
  auto session = std::make_shared<HLSSession>();
  session->id = *id;
  session->src_key = src_key;
  session->dir = base::JoinPath(root, *id);
  session->src_path = req.source;
  session->media_id = media_id;
  session->log_id = trace::Opaque("hls-session", *id);
  // A plain mkdir fails if the directory already exists, so two sessions can never write into the
  // same one.
  if (::mkdir(session->dir.c_str(), 0755) != 0) {
    return base::Fail(base::Error::Errno(errno, "creating HLS session directory"));
  }

  HLSRemuxInput remux{
      .source = ToolInputPath(req.source),
      .session_dir = session->dir,
      .audio_index = req.audio_index,
      .audio_codec = req.audio_codec,
      .audio_channels = req.audio_channels,
      .video_height = req.video_height,
      .start_sec = req.start_sec,
      .keyframe = req.keyframe,
      .decision = decision,
      .h264_encoder = h264_encoder,
  };
  if (decision.hevc) {
    // The first HEVC stream waits here, with the mutex held, for the one probe.
    remux.hevc_encoder = HevcMain10Encoder();
  }
  base::Command cmd{ffmpeg, HLSRemuxArgs(remux)};
  cmd.max_output = kRemuxStderrKept;
  cmd.keep_tail = true;

  const Clock::time_point now = time->Now();
  session->leases.insert(*lease);
  session->last_access = now;
  session->started_at = std::chrono::steady_clock::now();
  session->request_id = request_id.empty() ? "background" : request_id;
  session->access = req.access;

  // The remux outlives the request; it ends when the session is removed. It is started by
  // the thread that waits for it: a child dies with the thread that started it.
  auto [proc_ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  session->kill = cancel;
  std::promise<base::Result<pid_t>> started;
  std::future<base::Result<pid_t>> started_result = started.get_future();
  // Tells the watcher whether the session was registered. Once the process has started, every path
  // below must set it, because the watcher blocks on it after ffmpeg ends.
  std::promise<bool> go;
  std::future<bool> go_signal = go.get_future();
  base::Error spawned =
      SpawnLocked([self = shared_from_this(), session, cmd, proc_ctx = proc_ctx,
                   started = std::move(started), go_signal = std::move(go_signal)]() mutable {
        auto child = base::Child::Start(proc_ctx, cmd);
        if (!child) {
          started.set_value(base::Fail(child.error()));
          return;
        }
        // Counted before the pid is handed over, so the log entry written by the starting thread
        // cannot run ahead of the count.
        ++self->running;
        started.set_value(child->Pid());
        self->Watch(session, std::move(*child), std::move(go_signal));
      });
  if (!spawned.ok()) {
    lock.unlock();
    RemoveTree(session->dir);
    return base::Fail(spawned);
  }
  // Waits with the mutex held, so the task must not take the mutex before it has delivered the pid
  // or the error; doing so would deadlock.
  auto pid = started_result.get();
  if (!pid) {
    lock.unlock();
    RemoveTree(session->dir);
    return base::Fail(pid.error());
  }
  session->pid = *pid;

  if (!req.subtitles.empty()) {
    if (base::Error err = StartSubtitlesLocked(session, req); !err.ok()) {
      lock.unlock();
      cancel();
      go.set_value(false);  // the watcher waits for the end and counts it, nothing more
      RemoveTree(session->dir);
      return base::Fail(err);
    }
  }
  sessions[session->id] = session;
  by_src[src_key] = session->id;
  // Only chosen here; removing takes the mutex again and so has to wait until it is released.
  const std::vector<std::string> evict = OverCapLocked(session->id);
  lock.unlock();

  LogInfo(base::Format(
      "media process started [request=%s operation=hls-remux media=%s session=%s pid=%d "
      "position_sec=%.3f video_mode=%s audio_mode=%s active_processes=%d]",
      session->request_id, media_id, session->log_id, *pid, req.start_sec, decision.video_mode,
      decision.audio_mode, running.load()));
  for (const std::string& old : evict) {
    Remove(old);
    LogWarn("HLS session evicted after reaching the session limit", base::Error());
  }
  // Given after the start has been logged, so the watcher's "finished" entry comes after the
  // "started" one even if ffmpeg exits at once. It also makes the pid stored above visible to the
  // watcher.
  go.set_value(true);

  const std::string index = base::JoinPath(session->dir, kIndex);
  for (int i = 0; i < opts.playlist_checks; ++i) {
    base::Error failure;
    {
      std::lock_guard check(mu);
      // Failure is looked at before the playlist, so a remux that wrote an index and then failed
      // is reported as failed if the watcher has already noted it.
      if (session->failed) {
        failure = session->err;
      }
    }
    if (!failure.ok()) {
      Remove(session->id);
      // A hardware encoder can pass its probe and still fail on real content; the software
      // encoder gets one chance before the stream is given up.
      if (!h264_encoder.empty() && h264_encoder != kSoftwareH264Encoder && !retry) {
        // The failed session has been removed by now and the mutex is free. The encoder is not
        // part of the source key, so the second attempt uses the same key and may join a session
        // another request has started meanwhile.
        return Start(ctx, req, true);
      }
      return base::Fail(failure);
    }
    if (base::Exists(index)) {
      return HLSStarted{session->id, std::move(*lease)};
    }
    std::this_thread::sleep_for(opts.playlist_interval);
  }
  Remove(session->id);
  return base::Fail(
      base::Error::Wrap("remux did not produce a playlist in time", base::DeadlineExceededError()));
}

// Runs on the thread that started the child and blocks until it ends. The mutex is taken only to
// record the outcome, not during the wait or the publishing retries.
void HLSManager::State::Watch(const std::shared_ptr<HLSSession>& s, base::Child child,
                              std::future<bool> go) {
  base::ProcessResult res = child.Wait();
  --running;
  if (!go.get()) {
    // The start was abandoned before the session was registered; ffmpeg may have written
    // into the directory after the start deleted it.
    RemoveTree(s->dir);
    return;
  }
  base::Error err = res.error;
  // A playlist is published only after a clean exit, and a failure to publish fails the session
  // just as a bad exit status does.
  if (err.ok()) {
    err = PublishFinalHLSPlaylist(s->dir);
  }
  bool removed = false;
  {
    // Setting done and reading removed under one lock settles who cleans up last. If removed is
    // already set, this thread deletes the directory again; if not, a later removal does its
    // deleting after ffmpeg has ended.
    std::lock_guard lock(mu);
    s->done = true;
    removed = s->removed;
    if (!err.ok()) {
      s->failed = true;
      s->err = base::Error::Wrap(kStreamFailed, err);
    }
  }
  if (removed) {
    // The removal deleted the directory while ffmpeg could still write into it.
    RemoveTree(s->dir);
  }
  const std::string head = base::Format(
      "media process finished [request=%s operation=hls-remux media=%s session=%s pid=%d",
      s->request_id, s->media_id, s->log_id, s->pid);
  const std::string tail = base::Format("duration_ms=%.1f active_processes=%d]",
                                        MillisSince(s->started_at), running.load());
  if (err.ok()) {
    LogInfo(head + " result=success " + tail);
    return;
  }
  // An error after removal is the expected result of the kill, so it is logged as information and
  // not as a warning.
  if (removed) {
    LogInfo(head + " result=cancelled " + tail);
    return;
  }
  std::string msg = head + " result=failed " + tail;
  const std::string summary = SanitizedFFmpegStderr(res.err, {s->src_path, s->dir});
  if (!summary.empty()) {
    msg += " [ffmpeg=" + summary + "]";
  }
  LogWarn(msg, err);
}

// Expects the mutex held and the session not yet registered. It writes the master playlist and
// each track's playlist at once, then leaves all conversions to a single task, so these playlists
// exist before a client can learn the session id.
base::Error HLSManager::State::StartSubtitlesLocked(const std::shared_ptr<HLSSession>& s,
                                                    const HLSStartRequest& req) {
  const double span = SubtitleSpan(req.start_sec, req.duration_sec);
  LM_TRY(base::WriteFile(base::JoinPath(s->dir, kMaster),
                         MasterPlaylist(req.source, req.subtitles, req.duration_sec),
                         kPlaylistMode));
  for (size_t i = 0; i < req.subtitles.size(); ++i) {
    LM_TRY(base::WriteFile(base::JoinPath(s->dir, base::Format("sub%d.m3u8", i)),
                           SubtitlePlaylist(span, static_cast<int>(i)), kPlaylistMode));
  }
  std::vector<std::pair<std::shared_ptr<HLSSub>, base::Command>> jobs;
  std::vector<std::string> vtts;
  for (size_t i = 0; i < req.subtitles.size(); ++i) {
    // Numbered by place in the request, not by the track's own position: the third track is
    // "sub2.vtt" whatever its pos is.
    const std::string name = base::Format("sub%d.vtt", i);
    const std::string vtt = base::JoinPath(s->dir, name);
    // ffmpeg writes to a ".part" name that clients cannot request, and the file gets its real name
    // only once the conversion has succeeded.
    base::Command cmd{ffmpeg, SubtitleConversionArgs(req.subtitles[i], ToolInputPath(req.source),
                                                     req.start_sec, vtt + ".part")};
    cmd.max_output = kSubtitleOutputKept;
    cmd.keep_tail = true;
    auto sub = std::make_shared<HLSSub>();
    // Entered before any conversion starts, so an early request for the file finds the entry and
    // waits for it.
    s->subs[name] = sub;
    jobs.emplace_back(std::move(sub), std::move(cmd));
    vtts.push_back(vtt);
  }
  // Without its task the session cannot offer the tracks it lists: the start then fails.
  return SpawnLocked(
      [self = shared_from_this(), s, jobs = std::move(jobs), vtts = std::move(vtts)]() mutable {
        self->ConvertSubtitles(s, std::move(jobs), std::move(vtts));
      });
}

// Runs the conversions one after another on this thread, and marks each one done whether it
// succeeded, failed or was skipped. A job left unmarked would keep its readers waiting for the
// full subtitle_wait.
void HLSManager::State::ConvertSubtitles(
    const std::shared_ptr<HLSSession>& s,
    std::vector<std::pair<std::shared_ptr<HLSSub>, base::Command>> jobs,
    std::vector<std::string> vtts) {
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::shared_ptr<HLSSub>& sub = jobs[i].first;
    auto finish = [&] {
      std::lock_guard lock(mu);
      sub->done = true;
      changed.notify_all();
    };
    // Held across the check, the process start and the storing of kill. A removal therefore either
    // comes first and is seen here, or comes later and finds a kill to call; no conversion can
    // slip in between.
    std::unique_lock lock(mu);
    if (s->removed) {
      lock.unlock();
      finish();
      continue;
    }
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    const auto began = std::chrono::steady_clock::now();
    auto child = base::Child::Start(ctx, jobs[i].second);
    if (child) {
      sub->kill = cancel;
    }
    lock.unlock();
    if (!child) {
      LogInfo(
          base::Format("media process failed to start [request=%s operation=hls-subtitle media=%s "
                       "session=%s result=failed]",
                       s->request_id, s->media_id, s->log_id));
      finish();
      continue;
    }
    const pid_t pid = child->Pid();
    ++running;
    LogInfo(base::Format(
        "media process started [request=%s operation=hls-subtitle media=%s session=%s pid=%d "
        "active_processes=%d]",
        s->request_id, s->media_id, s->log_id, pid, running.load()));
    base::ProcessResult res = child->Wait();
    --running;
    const char* result = "failed";
    if (res.error.ok()) {
      // A failed rename leaves no WebVTT file; the client then gets a plain 404.
      (void)::rename((vtts[i] + ".part").c_str(), vtts[i].c_str());
      result = "success";
    }
    LogInfo(base::Format(
        "media process finished [request=%s operation=hls-subtitle media=%s session=%s pid=%d "
        "result=%s duration_ms=%.1f active_processes=%d]",
        s->request_id, s->media_id, s->log_id, pid, result, MillisSince(began), running.load()));
    finish();
  }
  bool removed = false;
  {
    std::lock_guard lock(mu);
    removed = s->removed;
  }
  if (removed) {
    RemoveTree(s->dir);  // a conversion may have written into it after the removal
  }
}

// Unknown ids are ignored, so several callers may remove the same session and only the first has
// an effect. It does not wait for the killed processes to end.
void HLSManager::State::RemoveSession(const std::string& id, bool only_if_no_leases) {
  std::vector<std::function<void()>> kills;
  std::string dir;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) {
      return;
    }
    std::shared_ptr<HLSSession> s = it->second;
    // Checked again under the mutex, because a new start may have joined the session after its
    // last lease was released and before this call.
    if (only_if_no_leases && !s->leases.empty()) {
      return;
    }
    sessions.erase(it);
    // The key may already belong to a newer session. If A failed and B was then started for the
    // same source, removing A must leave the entry that points to B.
    if (auto src = by_src.find(s->src_key); src != by_src.end() && src->second == id) {
      by_src.erase(src);
    }
    s->removed = true;
    if (!s->done && s->kill) {
      kills.push_back(s->kill);
    }
    for (const auto& entry : s->subs) {
      if (!entry.second->done && entry.second->kill) {
        kills.push_back(entry.second->kill);
      }
    }
    dir = s->dir;
  }
  // Killing and deleting happen after the mutex is released, so a large directory does not hold up
  // other streams.
  for (const auto& kill : kills) {
    kill();
  }
  RemoveTree(dir);
}

// Expects the mutex held. Picks the sessions used longest ago, never `keep`: two sessions above
// the cap give the two oldest others. Equal times are ordered by id.
std::vector<std::string> HLSManager::State::OverCapLocked(const std::string& keep) const {
  if (sessions.size() <= kMaxHLSSessions) {
    return {};
  }
  std::vector<std::pair<Clock::time_point, std::string>> others;
  for (const auto& entry : sessions) {
    if (entry.first != keep) {
      others.emplace_back(entry.second->last_access, entry.first);
    }
  }
  std::sort(others.begin(), others.end());
  std::vector<std::string> evict;
  for (size_t i = 0; i < sessions.size() - kMaxHLSSessions && i < others.size(); ++i) {
    evict.push_back(others[i].second);
  }
  return evict;
}

// Closes sessions whose last access is more than opts.idle ago, whether or not they still have
// leases; clients stay alive by touching a lease or requesting files. A pass comes once per
// reap_every, so a session may outlast its limit by about that much.
void HLSManager::State::ReapLoop() {
  std::unique_lock lock(mu);
  Clock::time_point tick = time->Now() + opts.reap_every;
  for (;;) {
    time->WaitUntil(changed, lock, std::stop_token(), tick, [&] { return stopping; });
    if (stopping) {
      return;
    }
    const Clock::time_point now = time->Now();
    // A wake-up before the tick starts no pass, and the tick stays where it was.
    if (now < tick) {
      continue;
    }
    tick = now + opts.reap_every;
    std::vector<std::string> idle;
    for (const auto& entry : sessions) {
      if (now - entry.second->last_access > opts.idle) {
        idle.push_back(entry.first);
      }
    }
    // Remove takes the mutex itself, so it would deadlock if called with the lock held.
    lock.unlock();
    for (const std::string& id : idle) {
      Remove(id);
      LogInfo("HLS idle session closed");
    }
    lock.lock();
  }
}

// Runs ffmpeg on the calling thread and blocks until it ends or utility_timeout expires. The
// answer joins standard output and standard error, in that order; if the process never started,
// the output is empty and only the error is set.
HLSManager::UtilityRun HLSManager::State::RunUtility(const std::string& operation,
                                                     const std::vector<std::string>& args) {
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), opts.utility_timeout);
  base::Command cmd{ffmpeg, args};
  cmd.max_output = kSubtitleOutputKept;
  cmd.keep_tail = true;
  const auto began = std::chrono::steady_clock::now();
  auto child = base::Child::Start(ctx, cmd);
  if (!child) {
    LogInfo(
        base::Format("media process failed to start [request=background operation=%s media=none "
                     "result=failed]",
                     operation));
    return UtilityRun{"", child.error()};
  }
  const pid_t pid = child->Pid();
  const int64_t now_running = ++running;
  LogInfo(
      base::Format("media process started [request=background operation=%s media=none pid=%d "
                   "active_processes=%d]",
                   operation, pid, now_running));
  base::ProcessResult res = child->Wait();
  const int64_t after = --running;
  LogInfo(base::Format(
      "media process finished [request=background operation=%s media=none pid=%d result=%s "
      "duration_ms=%.1f active_processes=%d]",
      operation, pid, res.error.ok() ? "success" : "failed", MillisSince(began), after));
  return UtilityRun{res.out + res.err, res.error};
}

// Tries the candidates in order, one process at a time, so the worst case takes one
// utility_timeout per candidate. The list must not be empty, because its last entry is the
// fallback.
std::string HLSManager::State::FirstWorkingEncoder(
    const std::string& operation, const std::vector<std::string>& candidates,
    std::vector<std::string> (*probe_args)(const std::string&)) {
  for (const std::string& candidate : candidates) {
    if (RunUtility(operation, probe_args(candidate)).error.ok()) {
      return candidate;
    }
  }
  // The last candidate is the software encoder, used when none passes.
  return candidates.back();
}

// Probed on the first call and kept for the manager's lifetime; callers arriving during the probe
// block until it has finished.
std::string HLSManager::State::VideoEncoder() {
  std::call_once(enc_once, [this] {
    encoder = FirstWorkingEncoder("ffmpeg-h264-probe", H264EncoderCandidates(), H264ProbeArgs);
  });
  return encoder;
}

std::string HLSManager::State::HevcMain10Encoder() {
  std::call_once(hevc_enc_once, [this] {
    hevc_encoder = FirstWorkingEncoder("ffmpeg-hevc-probe", HEVCEncoderCandidates(), HEVCProbeArgs);
  });
  return hevc_encoder;
}

// ---- HLSManager ----

HLSManager::HLSManager(std::shared_ptr<State> state) : s_(std::move(state)) {}

// No other call may be in progress or follow. Sessions are stopped first, since their watchers end
// only when their processes do; then the flag ends the reaper, and the wait covers every remaining
// task.
HLSManager::~HLSManager() {
  StopAll();
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  s_->changed.notify_all();
  // Killed processes end at once; their threads only log and tidy up after that.
  s_->changed.wait(lock, [&] { return s_->tasks == 0; });
}

base::Result<HLSStarted> HLSManager::Start(const base::Context& ctx, const HLSStartRequest& req) {
  return s_->Start(ctx, req, false);
}

// An empty answer means there is no such file: a name outside the pattern, an unknown session, or
// a subtitle not ready in time. An error is returned only for the index playlist of a failed
// session. A path is built without checking that the file exists.
base::Result<std::string> HLSManager::File(const std::string& id, const std::string& name) {
  if (!RE2::FullMatch(name, FileNamePattern())) {
    return std::string();
  }
  std::unique_lock lock(s_->mu);
  auto it = s_->sessions.find(id);
  if (it == s_->sessions.end()) {
    return std::string();
  }
  std::shared_ptr<HLSSession> s = it->second;
  if (name == kIndex && s->failed) {
    return base::Fail(s->err);
  }
  // Set before any subtitle wait, so the idle time counts from when the request arrived.
  s->last_access = s_->time->Now();
  if (auto sub = s->subs.find(name); sub != s->subs.end()) {
    std::shared_ptr<HLSSub> conversion = sub->second;
    const Clock::time_point deadline = s_->time->Now() + s_->opts.subtitle_wait;
    // The mutex is released during the wait and the session may be removed meanwhile; the local
    // shared pointers keep it and the conversion valid. Done includes failed conversions, for
    // which the returned path names no file.
    if (!s_->time->WaitUntil(s_->changed, lock, std::stop_token(), deadline,
                             [&] { return conversion->done; })) {
      return std::string();
    }
  }
  return base::JoinPath(s->dir, name);
}

// An unknown session gives a default-constructed value, so the answer alone does not show whether
// the session exists.
HLSShareAccess HLSManager::ShareAccess(const std::string& id) {
  std::lock_guard lock(s_->mu);
  auto it = s_->sessions.find(id);
  if (it == s_->sessions.end()) {
    return {};
  }
  return it->second->access;
}

// Keeps the session from being closed as idle, but only for a lease it really holds; an unknown
// session, a released lease or an empty text changes nothing.
bool HLSManager::TouchLease(const std::string& id, const std::string& lease) {
  if (lease.empty()) {
    return false;
  }
  std::lock_guard lock(s_->mu);
  auto it = s_->sessions.find(id);
  if (it == s_->sessions.end() || it->second->leases.count(lease) == 0) {
    return false;
  }
  it->second->last_access = s_->time->Now();
  return true;
}

// True once per lease: releasing the same one again answers false. With leases A and B, releasing
// A leaves the stream running and releasing B removes it.
bool HLSManager::ReleaseLease(const std::string& id, const std::string& lease) {
  if (lease.empty()) {
    return false;
  }
  bool last = false;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->sessions.find(id);
    if (it == s_->sessions.end() || it->second->leases.erase(lease) == 0) {
      return false;
    }
    last = it->second->leases.empty();
  }
  if (last) {
    // Called after the lock is released because it takes the mutex itself; the flag makes it spare
    // a session that gained a lease in between.
    s_->RemoveSession(id, true);
  }
  return true;
}

void HLSManager::StopAll() {
  // The ids are copied first because each removal takes the mutex and erases from the map being
  // read.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(s_->mu);
    for (const auto& entry : s_->sessions) {
      ids.push_back(entry.first);
    }
  }
  for (const std::string& id : ids) {
    s_->Remove(id);
  }
}

std::string HLSManager::VideoEncoder() { return s_->VideoEncoder(); }
std::string HLSManager::HevcMain10Encoder() { return s_->HevcMain10Encoder(); }

HLSManager::UtilityRun HLSManager::RunUtility(const std::string& operation,
                                              const std::vector<std::string>& args) {
  return s_->RunUtility(operation, args);
}

const std::string& HLSManager::Root() const { return s_->root; }
int64_t HLSManager::Running() const { return s_->running.load(); }
size_t HLSManager::Sessions() const {
  std::lock_guard lock(s_->mu);
  return s_->sessions.size();
}

// Empties the HLS directory under `cache_dir` before use, so only one manager at a time may work
// with a given cache directory; a second one would delete the first one's running sessions.
std::unique_ptr<HLSManager> NewHLSManager(const std::string& cache_dir, std::string ffmpeg,
                                          base::InfoFunc info, base::WarnFunc warn,
                                          HLSManagerOptions opts) {
  auto state = std::make_shared<HLSManager::State>();
  state->ffmpeg = std::move(ffmpeg);
  state->root = base::JoinPath(cache_dir, kHLSDir);
  state->info = std::move(info);
  state->warn = std::move(warn);
  state->opts = opts;
  state->time = opts.time != nullptr ? opts.time : &base::RealTime();
  RemoveTree(state->root);
  (void)base::MkdirAll(state->root, 0755);
  // The plain pointer is enough here because the spawned thread also holds a shared reference to
  // the state for as long as it runs.
  if (base::Error err = state->Spawn([s = state.get()] { s->ReapLoop(); }); !err.ok()) {
    // Sessions are still ended by their leases, the session cap and StopAll.
    state->LogWarn("HLS idle reaper could not start", err);
  }
  return std::unique_ptr<HLSManager>(new HLSManager(std::move(state)));
}

}  // namespace lumadora::media
