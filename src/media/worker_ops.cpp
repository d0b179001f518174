// The prober's side of the media worker: a file's streams and format, and the video packets
// around a time, answered as ffprobe answers them. ThumbJPEG lives in worker_thumb.cpp.

#include "media/worker_ops.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/scope_exit.h"
#include "media/av_library.h"
#include "media/engine_internal.h"

namespace lumadora::media {
namespace {

// How many opened files the keyframe lookup keeps between calls.
constexpr size_t kKeptInputs = 4;

// "%f" of a time in `tb`, as the prober prints it; empty when unknown, which is how its JSON
// answer reads once parsed (it leaves unknown times out).
std::string ProberTime(int64_t ts, AVRational tb) {
  if (ts == AV_NOPTS_VALUE) {
    return {};
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(ts) * av_q2d(tb));
  return buf;
}

// A string as the prober writes a tag: each invalid UTF-8 sequence replaced by U+FFFD, by the
// libraries' own decoder so that what counts as invalid is the same.
std::string ProberString(const AVLibrary& av, const char* src) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(src);
  const uint8_t* end = p + std::strlen(src);
  while (*p != 0) {
    const uint8_t* start = p;
    int32_t code = 0;
    if (av.av_utf8_decode(&code, &p, end, 0) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    }
  }
  return out;
}

// Opens `path` as the prober does: the transport stream option it sets, the stream analysis,
// and a decoder opened (and closed again) for every stream whose codec is known, since a
// decoder that cannot be opened ends the prober's run.
base::Result<AVFormatPtr> OpenLikeProber(const AVLibrary& av, const std::string& path,
                                         const AVLogCapture& log) {
  const std::string input = ToolInputPath(path);
  AVDict opts(av);
  av.av_dict_set(opts.get(), "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
  AVFormatContext* raw = nullptr;
  int ret = av.avformat_open_input(&raw, input.c_str(), nullptr, opts.get());
  if (ret < 0) {
    LogInputError(av, input, ret);
    return base::Fail(log.AsError(input));
  }
  AVFormatPtr fmt(raw);
  ret = av.avformat_find_stream_info(fmt.get(), nullptr);
  if (ret < 0) {
    LogInputError(av, input, ret);
    return base::Fail(log.AsError(input));
  }
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_id == AV_CODEC_ID_PROBE) {
      continue;
    }
    const AVCodec* codec = av.avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) {
      continue;
    }
    AVCodecContextPtr dec(av.avcodec_alloc_context3(codec));
    if (!dec || av.avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) {
      return base::Fail(base::Error::New("could not set up a decoder"));
    }
    dec->pkt_timebase = st->time_base;
    if (av.avcodec_open2(dec.get(), codec, nullptr) < 0) {
      const std::string msg = "Could not open codec for input stream " + std::to_string(i);
      return base::Fail(log.AsError(msg));
    }
  }
  return fmt;
}

nlohmann::ordered_json StreamJSON(const AVLibrary& av, const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  nlohmann::ordered_json s;
  s["index"] = st->index;
  // The prober leaves out what it would print as "unknown".
  if (const AVCodecDescriptor* cd = av.avcodec_descriptor_get(par->codec_id)) {
    s["codec_name"] = cd->name;
  }
  if (const char* type = av.av_get_media_type_string(par->codec_type)) {
    s["codec_type"] = type;
  }
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    s["width"] = par->width;
    s["height"] = par->height;
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    s["channels"] = par->ch_layout.nb_channels;
  }
  s["disposition"] = {{"default", (st->disposition & AV_DISPOSITION_DEFAULT) != 0 ? 1 : 0}};
  // Tags go out as the prober writes them, keys compared exactly; of a key written twice the
  // last counts, as a JSON reader takes it.
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  const AVDictionaryEntry* tag = nullptr;
  while ((tag = av.av_dict_get(st->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    std::string key = ProberString(av, tag->key);
    if (key == "language" || key == "title") {
      tags[key] = ProberString(av, tag->value);
    }
  }
  if (!tags.empty()) {
    s["tags"] = std::move(tags);
  }
  return s;
}

// One read interval of the prober's -read_intervals: "[+]START%[+]END" or "[+]START%+#COUNT",
// either part optional. Times are microseconds.
struct ReadInterval {
  int id = 0;
  bool has_start = false, start_is_offset = false;
  int64_t start = 0;
  bool has_end = false, end_is_offset = false, end_is_count = false;
  int64_t end = 0;
};

base::Result<ReadInterval> ParseInterval(const AVLibrary& av, const std::string& text, int id) {
  ReadInterval iv;
  iv.id = id;
  if (text.empty()) {
    return base::Fail(base::Error::New("Invalid empty read interval"));
  }
  const size_t pct = text.find('%');
  std::string first = text.substr(0, pct);
  if (!first.empty()) {
    iv.has_start = true;
    iv.start_is_offset = first.front() == '+';
    const std::string t = iv.start_is_offset ? first.substr(1) : first;
    if (av.av_parse_time(&iv.start, t.c_str(), 1) < 0) {
      return base::Fail(base::Error::New("Invalid read interval start '" + t + "'"));
    }
  }
  std::string second = pct == std::string::npos ? std::string() : text.substr(pct + 1);
  if (second.empty()) {
    return iv;
  }
  iv.has_end = true;
  iv.end_is_offset = second.front() == '+';
  std::string t = iv.end_is_offset ? second.substr(1) : second;
  if (iv.end_is_offset && !t.empty() && t.front() == '#') {
    iv.end_is_count = true;
    char* tail = nullptr;
    const long long count = std::strtoll(t.c_str() + 1, &tail, 10);
    if (*tail != 0 || count < 0) {
      // The prober reports this but takes the interval all the same, with a count it never
      // set; it then reads no packet.
      av.av_log(nullptr, AV_LOG_ERROR,
                "Invalid or negative value '%s' for duration number of frames\n", t.c_str() + 1);
      return iv;
    }
    iv.end = count;
  } else if (av.av_parse_time(&iv.end, t.c_str(), 1) < 0) {
    return base::Fail(base::Error::New("Invalid read interval end '" + t + "'"));
  }
  return iv;
}

base::Result<std::vector<ReadInterval>> ParseIntervals(const AVLibrary& av,
                                                       const std::string& text) {
  std::vector<ReadInterval> out;
  size_t begin = 0;
  for (int id = 0;; ++id) {
    const size_t comma = text.find(',', begin);
    const std::string part = text.substr(begin, comma - begin);
    auto iv = ParseInterval(av, part, id);
    if (!iv) {
      return base::Fail(base::Error::New(iv.error().Message() + "\nError parsing read interval #" +
                                         std::to_string(id) + " '" + part + "'"));
    }
    out.push_back(*iv);
    if (comma == std::string::npos) {
      return out;
    }
    begin = comma + 1;
  }
}

// "%.6g" seconds, as the libraries' av_ts2timestr writes a time.
std::string TimeString(int64_t us) {
  if (us == AV_NOPTS_VALUE) {
    return "NOPTS";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", av_q2d(AV_TIME_BASE_Q) * static_cast<double>(us));
  return buf;
}

std::string DescribeInterval(const ReadInterval& iv) {
  std::string s = "id:" + std::to_string(iv.id);
  s += iv.has_start ? " start:" + std::string(iv.start_is_offset ? "+" : "") + TimeString(iv.start)
                    : " start:N/A";
  if (!iv.has_end) {
    return s + " end:N/A";
  }
  s += " end:" + std::string(iv.end_is_offset ? "+" : "");
  return s + (iv.end_is_count ? "#" + std::to_string(iv.end) : TimeString(iv.end));
}

// A file opened for the keyframe lookup, with the stream it reads ("v:0"; -1 when none).
struct KeptInput {
  std::string path;
  off_t size = 0;
  int64_t mtime_ns = 0;
  AVFormatPtr fmt;
  int selected = -1;
  bool keep = false;  // may serve the next lookup of the same version of the file
};

// The containers whose demuxers seek through an index read when the file is opened: where a
// seek lands does not depend on what was read before, so an opened file answers the next
// lookup as a freshly opened one would. The others (MPEG-TS and MPEG-PS search the file for
// timestamps and narrow later searches by what earlier ones found; picture files) are opened
// anew for every lookup, as the prober opens them.
constexpr const char* kIndexedFormats[] = {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi"};

bool SeeksByIndex(const AVLibrary& av, const KeptInput& in) {
  if (in.selected < 0 || av.avformat_index_get_entries_count(in.fmt->streams[in.selected]) <= 0) {
    return false;
  }
  for (const char* name : kIndexedFormats) {
    if (std::strcmp(in.fmt->iformat->name, name) == 0) {
      return true;
    }
  }
  return false;
}

VideoPacket PacketOf(const AVPacket* pkt, AVRational tb) {
  const int key = pkt->flags & AV_PKT_FLAG_KEY;
  const int discard = pkt->flags & AV_PKT_FLAG_DISCARD;
  return {ProberTime(pkt->pts, tb), ProberTime(pkt->dts, tb),
          std::string{key != 0 ? 'K' : '_', discard != 0 ? 'D' : '_'}};
}

// The prober's reading of one interval: a seek to its start, then the selected stream's
// packets until its end. `cur_ts` carries the last timestamp read from one interval to the next.
base::Error ReadOneInterval(const AVLibrary& av, KeptInput& in, const ReadInterval& iv,
                            int64_t* cur_ts, std::vector<VideoPacket>* out) {
  AVFormatContext* fmt = in.fmt.get();
  int64_t start = -INT64_MAX, end = iv.end;
  bool has_start = false, has_end = iv.has_end && !iv.end_is_offset;
  if (iv.has_start) {
    if (iv.start_is_offset && *cur_ts == AV_NOPTS_VALUE) {
      av.av_log(nullptr, AV_LOG_ERROR,
                "Could not seek to relative position since current timestamp is not defined\n");
      return base::Error::New("no current timestamp");
    }
    const int64_t target = iv.start_is_offset ? *cur_ts + iv.start : iv.start;
    if (int ret = av.avformat_seek_file(fmt, -1, -INT64_MAX, target, INT64_MAX, 0); ret < 0) {
      av.av_log(nullptr, AV_LOG_ERROR, "Could not seek to position %" PRId64 ": %s\n", iv.start,
                AVErrorText(av, ret).c_str());
      return base::Error::New("seek failed");
    }
  }
  AVPacketPtr pkt(av.av_packet_alloc());
  if (!pkt) {
    return base::Error::Errno(ENOMEM);
  }
  int64_t frame_count = 0;
  while (av.av_read_frame(fmt, pkt.get()) == 0) {
    if (pkt->stream_index != in.selected) {
      av.av_packet_unref(pkt.get());
      continue;
    }
    const AVRational tb = fmt->streams[pkt->stream_index]->time_base;
    if (pkt->pts != AV_NOPTS_VALUE) {
      *cur_ts = av.av_rescale_q(pkt->pts, tb, AV_TIME_BASE_Q);
    }
    if (!has_start && *cur_ts != AV_NOPTS_VALUE) {
      start = *cur_ts;
      has_start = true;
    }
    if (has_start && !has_end && iv.end_is_offset) {
      end = start + iv.end;
      has_end = true;
    }
    if (iv.end_is_offset && iv.end_is_count) {
      if (frame_count >= iv.end) {
        break;
      }
    } else if (has_end && *cur_ts != AV_NOPTS_VALUE && *cur_ts >= end) {
      break;
    }
    ++frame_count;
    out->push_back(PacketOf(pkt.get(), tb));
    av.av_packet_unref(pkt.get());
  }
  av.av_packet_unref(pkt.get());
  return {};
}

// Opens `path` for the keyframe lookup: as the prober opens it, with every stream but the
// selected one discarded.
base::Result<KeptInput> OpenForPackets(const AVLibrary& av, const std::string& path,
                                       const AVLogCapture& log) {
  KeptInput in;
  in.path = path;
  LM_ASSIGN_OR_RETURN(in.fmt, OpenLikeProber(av, path, log));
  for (unsigned i = 0; i < in.fmt->nb_streams; ++i) {
    AVStream* s = in.fmt->streams[i];
    if (in.selected < 0 && av.avformat_match_stream_specifier(in.fmt.get(), s, "v:0") > 0) {
      in.selected = static_cast<int>(i);
    } else {
      s->discard = AVDISCARD_ALL;
    }
  }
  in.keep = SeeksByIndex(av, in);
  return in;
}

// Files opened by the keyframe lookup, the most recently used first, and the file of the
// current lookup when it is not one to keep.
class KeptInputs {
 public:
  // The opened file for `path`: the kept one when it is of the same version (size and
  // modification time), else the file opened anew, kept in place of an older version or of
  // the least recently used file when it is one to keep. Valid until EndLookup.
  base::Result<KeptInput*> Get(const AVLibrary& av, const std::string& path,
                               const AVLogCapture& log) {
    struct stat st {};
    const bool stated = ::stat(path.c_str(), &st) == 0;
    const int64_t mtime_ns =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    for (auto it = inputs_.begin(); it != inputs_.end(); ++it) {
      if (it->path != path) {
        continue;
      }
      if (stated && it->size == st.st_size && it->mtime_ns == mtime_ns) {
        inputs_.splice(inputs_.begin(), inputs_, it);
        return &inputs_.front();
      }
      inputs_.erase(it);
      break;
    }
    LM_ASSIGN_OR_RETURN(KeptInput in, OpenForPackets(av, path, log));
    in.size = st.st_size;
    in.mtime_ns = mtime_ns;
    if (!stated || !in.keep) {
      current_ = std::move(in);
      return &*current_;
    }
    inputs_.push_front(std::move(in));
    if (inputs_.size() > kKeptInputs) {
      inputs_.pop_back();
    }
    return &inputs_.front();
  }

  // Closes the file of the lookup that just ended unless it is kept.
  void EndLookup() { current_.reset(); }

  // Closes the kept file for `path`, if any: a lookup that failed, or one that reads from
  // wherever the last left off, wants a freshly opened file.
  void Forget(const std::string& path) {
    inputs_.remove_if([&](const KeptInput& in) { return in.path == path; });
  }

 private:
  std::list<KeptInput> inputs_;
  std::optional<KeptInput> current_;
};

std::mutex kept_mu;
KeptInputs& Kept() {
  // Closed at exit through the table, whose libraries stay loaded to the end.
  static KeptInputs kept;
  return kept;
}

}  // namespace

base::Error LoadAVLibraries() {
  auto loaded = LoadAVLibrary();
  return loaded ? base::Error() : loaded.error();
}

base::Result<std::string> ProbeAnswer(const std::string& path) {
  LM_ASSIGN_OR_RETURN(const AVLibrary* av, LoadedAVLibrary());
  AVLogCapture log(*av);
  LM_ASSIGN_OR_RETURN(AVFormatPtr fmt, OpenLikeProber(*av, path, log));
  nlohmann::ordered_json streams = nlohmann::ordered_json::array();
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    streams.push_back(StreamJSON(*av, fmt->streams[i]));
  }
  nlohmann::ordered_json format;
  format["format_name"] = fmt->iformat->name;
  if (std::string t = ProberTime(fmt->start_time, AV_TIME_BASE_Q); !t.empty()) {
    format["start_time"] = t;
  }
  if (std::string t = ProberTime(fmt->duration, AV_TIME_BASE_Q); !t.empty()) {
    format["duration"] = t;
  }
  nlohmann::ordered_json answer;
  answer["streams"] = std::move(streams);
  answer["format"] = std::move(format);
  // Every string was made valid UTF-8 above, so the replacing handler never has to act.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::vector<VideoPacket>> VideoPacketsOf(const std::string& path,
                                                      const std::string& interval) {
  LM_ASSIGN_OR_RETURN(const AVLibrary* av, LoadedAVLibrary());
  AVLogCapture log(*av);
  LM_ASSIGN_OR_RETURN(std::vector<ReadInterval> intervals, ParseIntervals(*av, interval));
  std::lock_guard lock(kept_mu);
  // Without a start the prober reads on from where opening the file left it, which a kept
  // file no longer is.
  if (!intervals.front().has_start) {
    Kept().Forget(path);
  }
  auto end_lookup = base::ScopeExit([] { Kept().EndLookup(); });
  LM_ASSIGN_OR_RETURN(KeptInput * in, Kept().Get(*av, path, log));
  std::vector<VideoPacket> out;
  int64_t cur_ts = in->fmt->start_time;
  for (const ReadInterval& iv : intervals) {
    if (base::Error err = ReadOneInterval(*av, *in, iv, &cur_ts, &out); !err.ok()) {
      av->av_log(nullptr, AV_LOG_ERROR, "Could not read packets in interval %s\n",
                 DescribeInterval(iv).c_str());
      Kept().Forget(path);
      return base::Fail(log.AsError(err.Message()));
    }
  }
  return out;
}

}  // namespace lumadora::media
