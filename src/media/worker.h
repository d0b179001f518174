#pragma once

// The media worker process: the hidden mode in which the server's own executable, started by
// the engine with kMediaWorkerFlag and one end of a socket pair as its standard input, loads
// FFmpeg's libraries, shuts itself in and answers the engine's probe, packet and thumbnail
// requests one at a time (media/worker_ops.h). Media files come from anywhere and demuxers and
// decoders have had memory-safety faults, so this is the only process that runs that code.
//
// Requests (frame headers, media/worker_protocol.h):
//   {"op":"probe","path":P}                   -> {"ok":true}, body: the prober's JSON answer
//   {"op":"packets","path":P,"interval":I}    -> {"ok":true,"packets":[[pts,dts,flags],...]}
//   {"op":"thumb","path":P,"video":B,"position":T,"width":W,"keyframes":B}
//                                             -> {"ok":true,"frame":B}, body: the JPEG
// and {"error":"text"} for a failed one. On start it sends {"ready":true} or, when it cannot
// serve, {"error":"text"} and ends.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/error.h"
#include "media/worker_protocol.h"

namespace lumadora::media {

// The command-line flag that selects the worker mode; never shown in any help.
inline constexpr const char* kMediaWorkerFlag = "--media-worker";

// The address space a worker may map beyond what it holds once the libraries are loaded.
inline constexpr long kWorkerAddressSpace = 2L << 30;

// Answers requests a test's worker understands beyond the three above (forcing a crash,
// trying what its sandbox forbids); nothing for a request it does not know either. The
// server's worker has none.
using WorkerTestHook = std::function<std::optional<WorkerFrame>(const nlohmann::json& request)>;

// Runs the worker on the socket `fd` until the engine closes it. Never returns: the process
// ends with status 0 at the socket's end, 1 when loading or shutting itself in failed (after
// telling the engine why), 2 when the socket fails.
[[noreturn]] void RunMediaWorker(int fd, const WorkerTestHook& hook = nullptr);

// Shuts the calling process in, for good: no core files, at most kWorkerAddressSpace more
// address space (not under the address and thread sanitizers, whose shadow memory is
// reserved up front), no new privileges, and a system-call filter that lets it open files
// read-only, read them, map memory without execute rights and write only to `fd` and standard
// error; every other call (exec, fork and clone, new sockets, file writes, renames, removals)
// fails with EPERM. Fails with the system's or the filter library's error.
[[nodiscard]] base::Error EnterWorkerSandbox(int fd);

}  // namespace lumadora::media
