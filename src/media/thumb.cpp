// Thumbnails: one frame of a video, or a picture scaled down, as a small cached JPEG.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "media/engine_internal.h"
#include "media/sanitize.h"
#include "trace/trace.h"

namespace lumadora::media {
namespace {

// Must stay in ascending order, since SnapThumbWidth settles ties in favour of the earlier entry.
constexpr std::array<int, 8> kWidthSteps = {160, 240, 320, 384, 480, 720, 1080, 1920};
constexpr int kDefaultWidth = 480;
// The automatic position: a tenth of the duration, at most this far in, or this far in when
// the duration is unknown.
constexpr double kAutoPositionCapSec = 180;
constexpr double kAutoPositionUnknownSec = 10;
// A frame this close to the end may not exist in the stream.
constexpr double kEndMarginSec = 0.5;

constexpr const char* kNoFrame = "ffmpeg produced no thumbnail frame";

// Writes a worker's thumbnail to `tmp`. The worker may have read a hostile file, so what it
// sent must at least look like a JPEG; anything else counts as no frame (nothing is written).
base::Error StoreWorkerJPEG(const std::string& tmp, const std::string& jpeg) {
  if (jpeg.size() < 4 || jpeg.compare(0, 2, "\xFF\xD8") != 0) {
    return {};
  }
  return base::WriteFile(tmp, jpeg, 0644);
}

}  // namespace

// Rounding to a few widths lets similar requests share one cached file. 200 lies 40 from both 160
// and 240 and gives 160, 5000 gives 1920, and anything below 1 gives 480.
int Engine::SnapThumbWidth(int requested) {
  if (requested < 1) {
    return kDefaultWidth;
  }
  int best = kWidthSteps[0];
  for (int step : kWidthSteps) {
    // Strictly nearer only, so a tie keeps the smaller step found first.
    if (std::abs(step - requested) < std::abs(best - requested)) {
      best = step;
    }
  }
  return best;
}

// A negative request means automatic: 600 seconds give 60, 3600 give 180 through the cap, and an
// unknown duration gives 10. The end margin applies to explicit requests too, so 99.8 of 100
// becomes 99.5. With an unknown duration a request passes unchanged.
double Engine::ThumbPosition(double requested_sec, double duration_sec) {
  double pos = requested_sec;
  if (pos < 0) {
    pos = duration_sec > 0 ? std::min(duration_sec / 10, kAutoPositionCapSec)
                           : kAutoPositionUnknownSec;
  }
  if (duration_sec > 0 && pos > duration_sec - kEndMarginSec) {
    pos = std::max(0.0, duration_sec - kEndMarginSec);
  }
  return pos;
}

base::Result<std::string> EngineCore::Thumb(const base::Context& ctx, const std::string& path,
                                            FileKind kind, int width, double position_sec,
                                            const struct stat* source) {
  if (ffmpeg_.empty()) {
    warn_("could not generate a thumbnail: ffmpeg not found",
          base::Error::WithCode(base::ErrorCode::kExecNotFound,
                                "exec: \"ffmpeg\": executable file not found in $PATH"));
    return base::Fail(base::Error::New(kFFmpegMissing));
  }
  const int snapped = Engine::SnapThumbWidth(width);
  const bool video = kind != kKindImage;
  struct stat st {};
  if (source != nullptr) {
    st = *source;
  } else if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Error::Errno(errno, "stat " + path));
  }
  // A grid of thumbnails asks this for every cell each time it is shown: the duration comes
  // from the metadata kept in memory once read, not from the metadata file each time.
  double duration = 0;
  if (video) {
    if (auto cached = CachedListingMeta(path, st)) {
      duration = cached->duration_sec;
    } else if (auto probed = Probe(ctx, path)) {
      duration = probed->duration_sec;
    }
  }
  const double pos = video ? Engine::ThumbPosition(position_sec, duration) : 0;

  LM_ASSIGN_OR_RETURN(std::string key,
                      CacheKey(path, st, base::Format("thumb|%.1f|%d", pos, snapped)));
  const std::string cache_file = CachePath(kThumbDir, key, ".jpg");
  auto hit = [&]() -> std::string {
    trace::Note(ctx, "cache_hit=thumbnail");
    return cache_file;
  };
  if (TouchCacheEntry(cache_file)) {
    return hit();
  }
  LM_ASSIGN_OR_RETURN(std::optional<InflightClaim> claim, ClaimInflight(ctx, key, cache_file));
  if (!claim) {
    TouchCacheEntry(cache_file);
    return hit();
  }
  LM_ASSIGN_OR_RETURN(SlotLease slot, Acquire(ctx, "thumbnail"));

  std::string request = trace::RequestID(ctx);
  const std::string thumb_dir = base::JoinPath(cache_dir_, kThumbDir);
  if (base::Error err = base::MkdirAll(thumb_dir, 0755); !err.ok()) {
    warn_(base::Format("could not prepare the thumbnail cache [request=%s]", request), err);
    return base::Fail(err);
  }
  const std::string tmp = cache_file + ".tmp.jpg";
  auto remove_tmp = base::ScopeExit([&] { ::unlink(tmp.c_str()); });

  const std::vector<std::string> output = {
      "-map",     "0:V:0",    "-an",
      "-sn",      "-dn",      "-frames:v",
      "1",        "-vf",      base::Format("scale='min(%d,iw)':-2", snapped),
      "-pix_fmt", "yuvj420p", "-q:v",
      "4",        "-y",       tmp};
  const std::string input = ToolInputPath(path);
  const std::string seek = base::Format("%.2f", pos);
  std::vector<std::vector<std::string>> attempts;
  if (video) {
    attempts.push_back({"-skip_frame", "nokey", "-ss", seek, "-i", input});
    attempts.push_back({"-ss", seek, "-i", input});
  } else {
    attempts.push_back({"-i", input});
  }

  // The client may leave; the thumbnail is finished and cached all the same, within a bound.
  auto [work_ctx, cancel] =
      base::Context::WithTimeout(base::Context::WithoutCancel(ctx), thumb_timeout_, time_);
  auto end_work = base::ScopeExit([cancel = cancel] { cancel(); });

  bool produced = false;
  for (size_t i = 0; i < attempts.size(); ++i) {
    ProcessOutput run;
    // A worker hands back the JPEG's bytes (it writes no files); they are stored as the tool's
    // output would have been, so what follows is the same for both.
    if (auto asked = AskWorker(work_ctx, WorkerLane::kWork, "ffmpeg-thumbnail", path,
                               {{"op", "thumb"},
                                {"path", path},
                                {"video", video},
                                {"position", seek},
                                {"width", snapped},
                                {"keyframes", video && i == 0}})) {
      run = std::move(asked->run);
      if (run.error.ok() && HeaderFlag(asked->frame.header, "frame")) {
        if (base::Error err = StoreWorkerJPEG(tmp, asked->frame.body); !err.ok()) {
          warn_("could not store the generated thumbnail", err);
          return base::Fail(err);
        }
      }
    } else {
      base::Command cmd;
      cmd.path = ffmpeg_;
      cmd.args = {"-v", "error"};
      cmd.args.insert(cmd.args.end(), attempts[i].begin(), attempts[i].end());
      cmd.args.insert(cmd.args.end(), output.begin(), output.end());
      run = RunProcess(work_ctx, "ffmpeg-thumbnail", path, cmd, true);
    }
    if (!run.error.ok()) {
      base::Error cause =
          work_ctx.Err().Has(base::ErrorCode::kDeadline) ? work_ctx.Err() : run.error;
      std::string summary = SanitizedFFmpegStderr(run.output, {path, tmp, cache_file, thumb_dir});
      std::string msg = base::Format("thumbnail generation failed [request=%s]", request);
      if (summary.empty()) {
        warn_(msg, cause);
        return base::Fail(base::Error::Wrap("ffmpeg", cause));
      }
      warn_(base::Format("%s [ffmpeg=%q]", msg, summary), cause);
      return base::Fail(base::Error::Wrap("ffmpeg", cause, ": " + summary));
    }
    struct stat out {};
    if (::stat(tmp.c_str(), &out) != 0) {
      if (errno == ENOENT) {
        continue;
      }
      base::Error err = base::Error::Errno(errno, "stat " + tmp);
      warn_("could not read the generated thumbnail", err);
      return base::Fail(err);
    }
    if (out.st_size > 0) {
      produced = true;
      break;
    }
  }
  if (!produced) {
    warn_(base::Format("%s [request=%s position_sec=%.3f]", kNoFrame, request, pos), {});
    return base::Fail(base::Error::New(kNoFrame));
  }
  auto stored = RenameIntoCache(tmp, cache_file);
  if (!stored) {
    warn_("could not store the generated thumbnail", stored.error());
    return base::Fail(stored.error());
  }
  slot.release();
  NoteCacheWrite(*stored);
  return cache_file;
}

}  // namespace lumadora::media
