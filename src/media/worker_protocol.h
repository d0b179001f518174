#pragma once

// The messages between the engine and its media workers. A worker is a process of its own
// that holds one end of a stream socket pair; the engine writes one request frame and reads
// one answer frame at a time. A frame is two 32-bit lengths in this machine's byte order (the
// header's, then the body's), a JSON header and a body of raw bytes (a thumbnail's JPEG).
//
// The engine treats everything a worker sends as untrusted: a worker that has read a hostile
// file may say anything, so frames are bounded and headers are checked member by member.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace lumadora::media {

// The largest header and body either side accepts.
inline constexpr size_t kMaxWorkerHeader = size_t{4} << 20;
inline constexpr size_t kMaxWorkerBody = size_t{32} << 20;

// The JSON member's moves never throw; the check cannot see through its invariant assertion.
struct WorkerFrame {  // NOLINT(bugprone-exception-escape)
  nlohmann::json header;
  std::string body;
};

// True when `header` has the member `key` and it is the JSON value true; never throws, whatever
// a worker sent.
bool HeaderFlag(const nlohmann::json& header, const char* key);

// Writes one frame to `fd`, whole. Fails with the system's error (a closed peer gives EPIPE;
// SIGPIPE is never raised).
[[nodiscard]] base::Error WriteWorkerFrame(int fd, const nlohmann::json& header,
                                           std::string_view body = {});

// Reads one frame from `fd`. With a live `ctx`, waits for the data and the context's end
// together and fails with the context's error when it ends first; Context::Background() makes
// it a plain blocking read (the worker's side). Fails with ErrorCode::kEOF when the peer closed
// the socket before the frame began or in its middle, with "worker frame too large" past the
// bounds, with "worker frame header: not a JSON object" for any other header, and with the
// system's error.
[[nodiscard]] base::Result<WorkerFrame> ReadWorkerFrame(int fd, const base::Context& ctx);

}  // namespace lumadora::media
