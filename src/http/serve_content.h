#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http_time.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace lumadora::http {

// One byte range of a representation: `length` bytes from `start`.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Parses a "Range" header value against a representation of `size` bytes: "" gives no
// ranges; otherwise "bytes=" and comma-separated ranges ("first-last", "first-",
// "-suffix") whose positions are plain digits (blanks around a range allowed, none inside
// it; empty elements skipped). Last positions past the end, however large, are clamped;
// suffixes longer than the file mean the whole file. Ranges that start at or after the
// end (first positions too large for 64 bits included) and suffixes of zero bytes are
// unsatisfiable and left out. Fails with "invalid range" for anything malformed (a sign,
// a blank inside a range, a first position above the last one), and with "invalid range:
// failed to overlap" (ErrorCode::kRangeNoOverlap, type tag "http.RangeNoOverlap") when
// every range is unsatisfiable. Pure function.
[[nodiscard]] base::Result<std::vector<ByteRange>> ParseRange(std::string_view header,
                                                              int64_t size);

// Answers `r` with the `size` bytes of the open file `fd`, honouring byte ranges and
// conditional requests as RFC 9110 describes:
//   - "Last-Modified" from `modtime` unless it is the zero time or the Unix epoch;
//   - "If-Match"/"If-Unmodified-Since" that fail give 412; "If-None-Match"/
//     "If-Modified-Since" that find the file unchanged give 304 (412 for "If-None-Match"
//     on other methods); strong ETags compare against an "ETag" the caller set;
//   - "If-Range" (an ETag or a date) that does not match makes the range be ignored;
//   - no range: 200 with the whole file; one range: 206 with "Content-Range"; several:
//     206 "multipart/byteranges" with a random boundary, each part with its own
//     "Content-Range" and "Content-Type"; ranges that add up to more than the file are
//     ignored; an unsatisfiable range gives 416 "invalid range: failed to overlap" with
//     "Content-Range: bytes */size" (except for an empty file, which is sent whole); a
//     malformed one 416 "invalid range";
//   - "Accept-Ranges: bytes" and "Content-Length" on every body answer; HEAD gets the
//     header only.
// "Content-Type" is the caller's to set beforehand; when absent,
// "application/octet-stream" is used. The body goes through ResponseWriter::SendFile
// (sendfile); `fd` is read with positioned reads only and not closed. `name` is used in
// no answer today and kept for callers' symmetry with file names.
// Returns the first error of writing the body (the answer is then cut short); the
// HTTP-level answers above are not errors. Same thread rules as the writer.
[[nodiscard]] base::Error ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                                       SysTime modtime, int fd, int64_t size);

}  // namespace lumadora::http
