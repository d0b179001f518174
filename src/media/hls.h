#pragma once

// HLS sessions: a video file played as a live HLS stream. Each session runs one ffmpeg that
// remuxes the file (re-encoding where the stream decisions say so) into 2 second
// fragmented-MP4 segments and an event playlist inside a private directory below the HLS root,
// converts the stream's text subtitle tracks to WebVTT in the background, and serves the
// directory's files by name.
//
// Clients hold leases: every start hands out a fresh lease, touching it keeps the session in
// use, releasing the last one ends the session. Identical starts share one session. At most 8
// sessions are kept (the least recently used one is evicted), sessions unused for 15 minutes
// are closed, and StopAll ends everything.
//
// One manager exists per process. Every operation is safe to call from any number of threads
// at once; the manager guards its sessions with one mutex of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log_callbacks.h"
#include "base/time_source.h"
#include "media/hls_decisions.h"
#include "media/hls_subtitles.h"

namespace lumadora::media {

// The shared folder a session was started under; its files are served only while the folder
// is still shared with the same PIN.
struct HLSShareAccess {
  std::string id;        // the folder's id; empty when the start ran outside any folder
  std::string pin_hash;  // the folder's PIN hash at start time; empty without a PIN

  bool operator==(const HLSShareAccess&) const = default;
};

// What one stream is made from.
struct HLSStartRequest {
  std::string source;       // absolute path of the video file
  int audio_index = -1;     // position among the probed audio tracks; -1: ffmpeg chooses
  std::string audio_codec;  // of that track; empty when unknown or none
  int audio_channels = 0;   // 0 when unknown
  double start_sec = 0;     // the file position that time 0 of the stream stands for
  double duration_sec = 0;  // 0 when unknown
  std::string video_codec;  // empty when unknown
  int video_height = 0;     // 0 when unknown
  bool apple_tv = false;    // compatibility mode of set-top players
  std::optional<HLSKeyframe> keyframe;   // for transport-stream files only
  std::vector<SubtitleTrack> subtitles;  // tracks inside the file first, then files beside it
  bool force_aac = false;
  bool force_h264 = false;
  HLSShareAccess access;
};

// A started (or reused) session and the lease handed out for it.
struct HLSStarted {
  std::string id;     // 32 lower-case hex characters
  std::string lease;  // 32 lower-case hex characters
};

// Limits a manager can be given instead of the production ones; tests shorten the waits and
// drive the clock.
struct HLSManagerOptions {
  // The clock of the last-use times, the idle reaper and the wait for a subtitle conversion;
  // null means the real clock.
  base::TimeSource* time = nullptr;
  // The wait for the first playlist: this many checks this far apart (about 10 s).
  int playlist_checks = 1000;
  std::chrono::milliseconds playlist_interval{10};
  // The longest a file request waits for its subtitle conversion.
  std::chrono::milliseconds subtitle_wait{60000};
  // The deadline of one encoder probe run.
  std::chrono::milliseconds utility_timeout{2000};
  // How often idle sessions are looked for, and how long unused makes one idle.
  std::chrono::milliseconds reap_every{60000};
  std::chrono::milliseconds idle{900000};
};

// Sessions kept at most; a start beyond it evicts the least recently used other session.
inline constexpr size_t kMaxHLSSessions = 8;

class HLSManager {
 public:
  struct State;

  HLSManager(const HLSManager&) = delete;
  HLSManager& operator=(const HLSManager&) = delete;
  // Ends every session, stops the reaper and waits for the manager's own tasks to finish.
  ~HLSManager();

  // Starts a session for `req`, or reuses a running or finished one with the same source key
  // (the file's version, the stream decisions, the start, the audio track, the subtitle
  // tracks and the share access), and hands out a fresh lease. A new session answers as soon
  // as ffmpeg has written its first playlist. `ctx` supplies only the request identifier: the
  // session outlives the request.
  // Fails with kFFmpegMissing, "generating HLS lease: <cause>", the error of examining the
  // source file, "generating session id: <cause>", the directory's error, the error of
  // starting ffmpeg, the error of writing the subtitle playlists, "remux failed: <how ffmpeg
  // ended>" when ffmpeg failed before the first playlist (after one retry with libx264 when
  // another H.264 encoder had been chosen), or "remux did not produce a playlist in time:
  // context deadline exceeded". A failed start leaves no session and no directory behind.
  [[nodiscard]] base::Result<HLSStarted> Start(const base::Context& ctx,
                                               const HLSStartRequest& req);

  // The path of file `name` of session `id`: "" when the name is not one a session has
  // ("index.m3u8", "master.m3u8", "init.mp4", "seg" and five digits ".m4s", "sub" and digits
  // ".m3u8" or ".vtt") or the session is unknown; the stream's error for "index.m3u8" of a
  // session whose ffmpeg failed. Marks the session used. For a WebVTT file still being
  // converted, waits for the conversion (at most the subtitle wait, 60 s; "" when it runs
  // out). Whether the file exists is not checked.
  [[nodiscard]] base::Result<std::string> File(const std::string& id, const std::string& name);

  // The share access session `id` was started under; all empty for an unknown session.
  HLSShareAccess ShareAccess(const std::string& id);

  // True when `lease` is one of session `id`'s leases; the session is then marked used.
  bool TouchLease(const std::string& id, const std::string& lease);
  // True when `lease` was one of session `id`'s leases; it is given back, and the session
  // ends when it held no other lease (unless a start handed out a new one meanwhile).
  bool ReleaseLease(const std::string& id, const std::string& lease);

  // Ends every session: their processes are killed and their directories deleted.
  void StopAll();

  // The H.264 and HEVC Main 10 encoders of this ffmpeg: the first candidate that encodes a
  // tiny synthetic frame, found on first need and kept; the software encoder when none does.
  // Concurrent first callers wait for the one probe.
  std::string VideoEncoder();
  std::string HevcMain10Encoder();

  // Runs ffmpeg once with `args`, killed after the utility timeout (2 s), logging its start
  // and end under `operation`. Answers standard output followed by standard error, and how
  // the run ended (no error for exit status 0).
  struct UtilityRun {
    std::string output;
    base::Error error;
  };
  UtilityRun RunUtility(const std::string& operation, const std::vector<std::string>& args);

  // The HLS root (the cache directory's "hls").
  const std::string& Root() const;
  // ffmpeg processes of this manager running now.
  int64_t Running() const;
  // Sessions registered now.
  size_t Sessions() const;

 private:
  friend std::unique_ptr<HLSManager> NewHLSManager(const std::string&, std::string, base::InfoFunc,
                                                   base::WarnFunc, HLSManagerOptions);
  explicit HLSManager(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

// Creates the manager of the cache directory `cache_dir`: deletes the HLS root with everything
// in it and creates it again (sessions never survive a restart; errors are ignored), and starts
// the idle reaper. `ffmpeg` is the tool's path, empty when it is not installed. `info` and
// `warn` receive the manager's log entries and may be null. Never fails.
std::unique_ptr<HLSManager> NewHLSManager(const std::string& cache_dir, std::string ffmpeg,
                                          base::InfoFunc info, base::WarnFunc warn,
                                          HLSManagerOptions opts = {});

}  // namespace lumadora::media
