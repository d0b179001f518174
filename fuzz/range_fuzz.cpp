// Byte ranges and conditional requests over arbitrary header values.
//
// Input: one mode byte (method, modification time), eight bytes of representation size for the
// range parser alone, then "\n"-separated header values: Range, If-Range, If-Match,
// If-None-Match, If-Modified-Since, If-Unmodified-Since, and the ETag the caller sets.
//
// Checked: every range ParseRange returns is non-empty and lies within the size; every date
// ParseHTTPTime accepts is whole seconds and survives formatting and parsing again; ServeContent
// over a small in-memory file answers one of its documented statuses with a body and a
// "Content-Length" that agree with each other and with the file, and, with no conditions, serves
// exactly the one range ParseRange found.

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "fuzz/fuzz_support.h"
#include "http/http_time.h"
#include "http/recorder.h"
#include "http/request.h"
#include "http/serve_content.h"

namespace http = lumadora::http;

namespace {

constexpr int64_t kFileSize = 4096;

const std::string& FileData() {
  static const std::string kData = lumadora::fuzz::Letters(kFileSize);
  return kData;
}

// The file, in memory, open for the whole run.
int FileFd() {
  static const lumadora::base::UniqueFd kFile = lumadora::fuzz::MemFile(FileData());
  return kFile.get();
}

void CheckRanges(std::string_view header, int64_t size) {
  auto ranges = http::ParseRange(header, size);
  if (!ranges) {
    return;
  }
  if (header.empty()) {
    FUZZ_CHECK(ranges->empty());
  }
  for (const http::ByteRange& r : *ranges) {
    FUZZ_CHECK(r.start >= 0 && r.length > 0);
    FUZZ_CHECK(r.start < size && r.length <= size - r.start);
  }
}

void CheckTime(std::string_view text) {
  std::optional<http::SysTime> t = http::ParseHTTPTime(text);
  if (!t) {
    return;
  }
  FUZZ_CHECK(t->time_since_epoch() % std::chrono::seconds(1) == http::SysTime::duration::zero());
  const std::string formatted = http::FormatHTTPTime(*t);
  std::optional<http::SysTime> again = http::ParseHTTPTime(formatted);
  FUZZ_CHECK_TEXT(again.has_value() && *again == *t, text, formatted);
}

// "bytes first-last/size" split into its numbers; false when it is not that form.
bool ParseContentRange(const std::string& v, int64_t* first, int64_t* last, int64_t* size) {
  int used = 0;
  return std::sscanf(v.c_str(), "bytes %" SCNd64 "-%" SCNd64 "/%" SCNd64 "%n", first, last, size,
                     &used) == 3 &&
         static_cast<size_t>(used) == v.size();
}

void CheckServeContent(const std::string& method, const std::vector<std::string>& headers,
                       http::SysTime modtime, int64_t size) {
  auto req = http::Request::New(method, "/file");
  FUZZ_CHECK(req.has_value());
  static constexpr std::array<const char*, 6> kNames = {
      "Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
  bool conditional = false;
  for (size_t i = 0; i < kNames.size() && i < headers.size(); ++i) {
    if (!headers[i].empty()) {
      req->MutableHeader().Set(kNames[i], headers[i]);
      conditional = conditional || i > 0;
    }
  }
  http::ResponseRecorder rec;
  if (headers.size() > kNames.size() && !headers[kNames.size()].empty()) {
    rec.Header().Set("ETag", headers[kNames.size()]);
  }
  lumadora::base::Error err = http::ServeContent(rec, *req, "file", modtime, FileFd(), size);
  FUZZ_CHECK(err.ok());

  const int code = rec.Code();
  FUZZ_CHECK(code == 200 || code == 206 || code == 304 || code == 412 || code == 416);
  const std::string& body = rec.Body();
  const http::HeaderMap& h = rec.SentHeader();
  const bool get = method == "GET";
  if (code == 304) {
    FUZZ_CHECK(body.empty());
  }
  if ((code == 200 || code == 206) && get) {
    FUZZ_CHECK(h.Get("Content-Length") == std::to_string(body.size()));
  }
  if (code == 200 && get) {
    FUZZ_CHECK(body == FileData().substr(0, size));
  }
  const std::string content_range = h.Get("Content-Range");
  if (code == 206 && get && h.Get("Content-Type").rfind("multipart/byteranges", 0) != 0) {
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
    FUZZ_CHECK_TEXT(ParseContentRange(content_range, &first, &last, &total), headers[0],
                    content_range);
    FUZZ_CHECK(total == size);
    FUZZ_CHECK(first >= 0 && first <= last && last < size);
    FUZZ_CHECK(body == FileData().substr(first, last - first + 1));
  }

  // Without conditions and with a file to cut, the answer follows the range parser.
  const std::string range = headers.empty() ? "" : headers[0];
  if (conditional || size == 0 || !get) {
    return;
  }
  auto ranges = http::ParseRange(range, size);
  if (!ranges) {
    FUZZ_CHECK_TEXT(code == 416, range, std::to_string(code));
    return;
  }
  if (ranges->empty()) {
    FUZZ_CHECK_TEXT(code == 200, range, std::to_string(code));
  } else if (ranges->size() == 1) {
    FUZZ_CHECK_TEXT(code == 206, range, std::to_string(code));
    const http::ByteRange& r = ranges->front();
    FUZZ_CHECK_TEXT(content_range == "bytes " + std::to_string(r.start) + "-" +
                                         std::to_string(r.start + r.length - 1) + "/" +
                                         std::to_string(size),
                    range, content_range);
  } else {
    FUZZ_CHECK_TEXT(code == 206 || code == 200, range, std::to_string(code));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumadora::fuzz::InputReader in(data, size);
  const uint8_t mode = in.Byte();
  const auto parse_size = static_cast<int64_t>(in.Uint(8) & INT64_MAX);
  std::vector<std::string> headers = lumadora::fuzz::Split(in.Rest(), '\n');

  CheckRanges(headers[0], parse_size);
  for (size_t i = 1; i < headers.size() && i < 6; ++i) {
    CheckTime(headers[i]);
  }

  static constexpr std::array<const char*, 4> kMethods = {"GET", "HEAD", "GET", "POST"};
  const std::string method = kMethods[mode % kMethods.size()];
  // The zero time, the epoch (neither gives Last-Modified) or a plain date.
  http::SysTime modtime{};
  if ((mode >> 2) % 3 == 1) {
    modtime = http::SysTime(std::chrono::seconds(0));
  } else if ((mode >> 2) % 3 == 2) {
    modtime = http::SysTime(std::chrono::seconds(1704164645));  // Tue, 02 Jan 2024 03:04:05 GMT
  }
  CheckServeContent(method, headers, modtime, static_cast<int64_t>(parse_size % (kFileSize + 1)));
  return 0;
}
