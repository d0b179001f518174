// The media worker's main loop: one request at a time, each answered from worker_ops.

#include "media/worker.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "media/worker_ops.h"

namespace lumadora::media {
namespace {

// A failed request gets an ordinary frame whose header holds only "error" and whose body is empty,
// so the loop in RunMediaWorker sends it like any other answer and reads on.
WorkerFrame Failed(const base::Error& err) { return {{{"error", err.Message()}}, {}}; }

// Reads a text member of a request; empty when it is missing or not a text.
std::string Text(const nlohmann::json& req, const char* key) {
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

WorkerFrame Probe(const nlohmann::json& req) {
  auto answer = ProbeAnswer(Text(req, "path"));
  if (!answer) {
    return Failed(answer.error());
  }
  return {{{"ok", true}}, std::move(*answer)};
}

WorkerFrame Packets(const nlohmann::json& req) {
  auto packets = VideoPacketsOf(Text(req, "path"), Text(req, "interval"));
  if (!packets) {
    return Failed(packets.error());
  }
  nlohmann::json list = nlohmann::json::array();
  for (auto& p : *packets) {
    // Read by position: pts, dts, flags. An unknown time stays in place as an empty string, as in
    // ["", "1.000000", "K_"].
    list.push_back({std::move(p.pts_time), std::move(p.dts_time), std::move(p.flags)});
  }
  return {{{"ok", true}, {"packets", std::move(list)}}, {}};
}

WorkerFrame Thumb(const nlohmann::json& req) {
  ThumbJob job;
  job.path = Text(req, "path");
  // A missing member takes the default, but one of the wrong type throws, which Answer turns into
  // an error frame; Text gives an empty string in both cases.
  job.video = req.value("video", true);
  job.position = Text(req, "position");
  job.width = req.value("width", 480);
  job.keyframes_only = req.value("keyframes", false);
  auto jpeg = ThumbJPEG(job);
  if (!jpeg) {
    return Failed(jpeg.error());
  }
  // No frame at this position is an answer, not a failure: after a keyframes-only attempt the
  // engine can still try again with every frame.
  if (!*jpeg) {
    return {{{"ok", true}, {"frame", false}}, {}};
  }
  return {{{"ok", true}, {"frame", true}}, std::move(**jpeg)};
}

WorkerFrame Answer(const nlohmann::json& req, const WorkerTestHook& hook) {
  const std::string op = Text(req, "op");
  try {
    if (op == "probe") {
      return Probe(req);
    }
    if (op == "packets") {
      return Packets(req);
    }
    if (op == "thumb") {
      return Thumb(req);
    }
  } catch (const nlohmann::json::exception& e) {
    // A member of the wrong type (the engine never sends one).
    return Failed(base::Error::New(std::string("bad request: ") + e.what()));
  }
  // Asked only after the three built-in operations, so a hook cannot replace one of them, and
  // outside the try block, so what it throws is not caught here.
  if (hook) {
    if (auto answer = hook(req)) {
      return std::move(*answer);
    }
  }
  return Failed(base::Error::New("unknown request \"" + op + "\""));
}

}  // namespace

void RunMediaWorker(int fd, const WorkerTestHook& hook) {
  // The libraries must be loaded first: the sandbox forbids mapping memory with execute rights,
  // and its address-space limit is counted from what is held after loading.
  base::Error setup = LoadAVLibraries();
  if (setup.ok()) {
    setup = EnterWorkerSandbox(fd);
  }
  if (!setup.ok()) {
    (void)WriteWorkerFrame(fd, {{"error", setup.Message()}});
    ::_exit(1);
  }
  // Sent only once the sandbox is in place, so no request is read before then.
  if (!WriteWorkerFrame(fd, {{"ready", true}}).ok()) {
    ::_exit(2);
  }
  for (;;) {
    auto req = ReadWorkerFrame(fd, base::Context::Background());
    if (!req) {
      // The engine closed its end: nothing more to do.
      ::_exit(req.error().Has(base::ErrorCode::kEOF) ? 0 : 2);
    }
    WorkerFrame answer = Answer(req->header, hook);
    if (!WriteWorkerFrame(fd, answer.header, answer.body).ok()) {
      ::_exit(2);
    }
  }
}

}  // namespace lumadora::media
