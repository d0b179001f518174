/*
 * Answers a request from an open file: whole, as one range, or as several ranges in a multipart
 * body. ServeContent first weighs the conditional header fields, then has ParseRange turn the
 * Range field into spans inside the file, fixes the status and length, and only then sends bytes.
 * The checks compare against the "Etag" already in the response header, so a caller must set it,
 * and any Content-Type or Content-Encoding, beforehand. Refusals such as 304, 412 and 416 are
 * complete answers and return an empty Error; a returned error means that sending the body failed.
 */
#include "http/serve_content.h"

#include <limits>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/random.h"
#include "http/reply.h"

namespace lumadora::http {

namespace {

// The outcome of one precondition. kNone means the field is absent or does not apply, which lets
// ServeContent turn to the next check; kFalse means the condition failed.
enum class Cond { kNone, kTrue, kFalse };

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// A zero time stands for an unknown modification time: no Last-Modified is sent, and the
// If-Modified-Since and If-Unmodified-Since checks are passed over.
bool IsZeroTime(SysTime t) { return t.time_since_epoch().count() == 0 || t == SysTime{}; }

// Floor rounds down for times before 1970 as well: half a second before the epoch gives -1, not 0.
int64_t UnixSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An entity tag at the start of `s` ("text" or W/"text"), and what follows it; both
// empty when there is none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimSpace(s);
  // The index of the opening quote, past the weak mark if there is one.
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') {
    return {};
  }
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      // The tag keeps its quotes and any W/, which the match functions need. W/"a", "b" gives
      // W/"a" and leaves , "b" for the next round.
      return {s.substr(0, i + 1), s.substr(i + 1)};
    }
    // Blanks, control characters and 0x7F make the tag malformed; the quote, 0x22, was handled
    // above.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) {
      return {};
    }
  }
  return {};
}

// A weak tag starts with W, so it fails here even against an identical one. An unset Etag matches
// nothing.
bool EtagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

// Ignores the weak mark on either side, so W/"a" matches "a".
bool EtagWeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") {
    a.remove_prefix(2);
  }
  if (b.substr(0, 2) == "W/") {
    b.remove_prefix(2);
  }
  return a == b;
}

// Walks a list of entity tags; `match` decides for each one, "*" gives `star`.
template <typename Match>
Cond ScanETagList(std::string_view list, Cond star, Cond found, Cond otherwise, Match match) {
  // Each round shortens the list or leaves the loop. A malformed tag ends the walk with
  // `otherwise`, but the tags before it have already had their chance to match.
  for (;;) {
    list = TrimSpace(list);
    if (list.empty()) {
      break;
    }
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') {
      return star;
    }
    auto [etag, rest] = ScanETag(list);
    if (etag.empty()) {
      break;
    }
    if (match(etag)) {
      return found;
    }
    list = rest;
  }
  return otherwise;
}

// Uses the strong comparison. With no Etag on the response, a list of tags gives kFalse and so a
// 412, while "*" still passes.
Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.Header().Get("If-Match");
  if (im.empty()) {
    return Cond::kNone;
  }
  std::string etag = w.Header().Get("Etag");
  return ScanETagList(im, Cond::kTrue, Cond::kTrue, Cond::kFalse,
                      [&](std::string_view t) { return EtagStrongMatch(t, etag); });
}

// The senses are reversed from If-Match: a matching tag or "*" gives kFalse, because the client
// already has this content. The weak comparison is enough for that.
Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.Header().Get("If-None-Match");
  if (inm.empty()) {
    return Cond::kNone;
  }
  std::string etag = w.Header().Get("Etag");
  return ScanETagList(inm, Cond::kFalse, Cond::kFalse, Cond::kTrue,
                      [&](std::string_view t) { return EtagWeakMatch(t, etag); });
}

Cond CheckIfUnmodifiedSince(const Request& r, SysTime modtime) {
  std::string ius = r.Header().Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) {
    return Cond::kNone;
  }
  // A date that does not parse is treated as if the field were absent.
  auto t = ParseHTTPTime(ius);
  if (!t) {
    return Cond::kNone;
  }
  // Last-Modified carries whole seconds, so compare at that precision.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, SysTime modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return Cond::kNone;
  }
  std::string ims = r.Header().Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) {
    return Cond::kNone;
  }
  auto t = ParseHTTPTime(ims);
  if (!t) {
    return Cond::kNone;
  }
  // Whole seconds matter here: a file changed at 10:00:00.7 is announced as 10:00:00, and a client
  // sending that date back must get kFalse and a 304. Comparing the fraction would make the file
  // look newer each time.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

// Decides whether a Range field may be honoured. Doubt gives kFalse, unlike in the other date
// checks, since the whole file is a correct answer while a piece of a changed file could spoil the
// client's copy.
Cond CheckIfRange(ResponseWriter& w, const Request& r, SysTime modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return Cond::kNone;
  }
  std::string ir = r.Header().Get("If-Range");
  if (ir.empty()) {
    return Cond::kNone;
  }
  // A tag is tried first; a date has no opening quote, so it comes back empty and falls through to
  // the date comparison.
  auto [etag, rest] = ScanETag(ir);
  if (!etag.empty()) {
    return EtagStrongMatch(etag, w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (modtime == SysTime{}) {
    return Cond::kFalse;
  }
  auto t = ParseHTTPTime(ir);
  if (!t) {
    return Cond::kFalse;
  }
  // Equality is required, so a later date fails as well as an earlier one.
  return UnixSeconds(*t) == UnixSeconds(modtime) ? Cond::kTrue : Cond::kFalse;
}

// A 304 has no body, so the fields describing one are removed. Last-Modified goes too when an Etag
// can identify the content. The changes must come before WriteHeader.
void WriteNotModified(ResponseWriter& w) {
  HeaderMap& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) {
    h.Del("Last-Modified");
  }
  w.WriteHeader(304);
}

// The last position is inclusive: start 0 and length 500 of 1234 bytes gives "bytes 0-499/1234".
// The length must be above zero, as ParseRange ensures.
std::string ContentRange(const ByteRange& ra, int64_t size) {
  return base::Format("bytes %d-%d/%d", ra.start, ra.start + ra.length - 1, size);
}

// A multipart boundary no file's bytes are likely to contain: 30 random bytes in hex.
base::Result<std::string> RandomBoundary() { return base::RandomHex(30); }

// The code lets ServeContent tell a well-formed range outside the file from a malformed one, which
// it answers differently.
base::Error RangeNoOverlap() {
  // The type tag stays for the log's error kind ("type-http.RangeNoOverlap").
  return base::Error::WithCode(base::ErrorCode::kRangeNoOverlap, "invalid range: failed to overlap")
      .WithType("http.RangeNoOverlap");
}

// A byte position: one or more ASCII digits and nothing else (no sign, no blanks).
// Values past what 64 bits hold come back as the largest one, which lies past the end of
// any file, so an overflowing first position is unsatisfiable and an overflowing last
// position is clamped like any other. Nothing for anything that is not digits.
std::optional<int64_t> ParsePosition(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const int d = c - '0';
    // The test runs before the multiplication, so nothing overflows. 9223372036854775807 is still
    // computed exactly, and one more gives kMax. Once there the value stays, while the loop goes
    // on checking that the rest are digits.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

}  // namespace

// Needs a size of zero or more. The ranges come back in the order asked for, neither merged nor
// sorted, each non-empty and inside the file. An empty list means the whole file, which is also
// the result for "bytes=,". One malformed element fails the entire field.
base::Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) {
    return ranges;
  }
  auto invalid = [] { return base::Fail(base::Error::New("invalid range")); };
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) {
    return invalid();
  }
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  for (;;) {
    size_t comma = s.find(',');
    // Blanks may surround a list element, never stand inside one.
    std::string_view ra = TrimSpace(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) {
        return invalid();
      }
      std::string_view first_text = ra.substr(0, dash);
      std::string_view last_text = ra.substr(dash + 1);
      std::optional<int64_t> last;
      if (!last_text.empty()) {
        // For "a-b" this is a position, for "-N" a count of bytes; both forms share the digit
        // check and the cap.
        last = ParsePosition(last_text);
        if (!last) {
          return invalid();
        }
      }
      ByteRange r;
      if (first_text.empty()) {
        // A suffix: the last N bytes, the whole file when it is shorter. Zero bytes are
        // nothing a 206 can describe: that range is unsatisfiable.
        if (!last) {
          return invalid();
        }
        // With size 1000, "-200" gives start 800 and length 200, "-5000" gives start 0 and length
        // 1000, and "-0" gives length 0.
        r.length = std::min(*last, size);
        r.start = size - r.length;
      } else {
        std::optional<int64_t> first = ParsePosition(first_text);
        if (!first || (last && *first > *last)) {
          return invalid();
        }
        // With size 1000, "900-" and "900-5000" both give start 900 and length 100. Taking the
        // minimum before adding one keeps a capped last position from overflowing. A first
        // position of 1000 or more leaves the length unset, which relies on a new ByteRange having
        // length zero.
        if (*first < size) {
          r.start = *first;
          // A last position past the end, however large, means the end.
          r.length = (last ? std::min(*last, size - 1) + 1 : size) - r.start;
        }
      }
      if (r.length > 0) {
        ranges.push_back(r);
      } else {
        no_overlap = true;
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    s.remove_prefix(comma + 1);
  }
  // Ranges outside the file are dropped silently as long as another one fits; only when none does
  // is it an error.
  if (no_overlap && ranges.empty()) {
    return base::Fail(RangeNoOverlap());
  }
  return ranges;
}

// The file is read through SendFile and is not closed here, so the descriptor stays the caller's.
base::Error ServeContent(ResponseWriter& w, const Request& r, std::string_view /*name*/,
                         SysTime modtime, int fd, int64_t size) {
  // Set ahead of the preconditions so that a 412 or 304 can carry it too.
  if (!IsZeroTime(modtime)) {
    w.Header().Set("Last-Modified", FormatHTTPTime(modtime));
  }

  // Preconditions, in the order RFC 9110 section 13.2.2 gives.
  Cond cond = CheckIfMatch(w, r);
  // The date is consulted only when If-Match is absent, since a tag is the more exact test.
  if (cond == Cond::kNone) {
    cond = CheckIfUnmodifiedSince(r, modtime);
  }
  if (cond == Cond::kFalse) {
    w.WriteHeader(412);
    return {};
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      // Only a read can be told to use its cached copy; for other methods a match means the
      // request must not go ahead.
      if (r.Method() == "GET" || r.Method() == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return {};
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return {};
      }
      break;
    // An If-None-Match that found no match settles the question, so If-Modified-Since is not
    // looked at.
    case Cond::kTrue:
      break;
  }
  std::string range_header = r.Header().Get("Range");
  // A failed If-Range is no error: the range is forgotten and the file goes out whole with 200.
  if (!range_header.empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) {
    range_header.clear();
  }

  if (!w.Header().Has("Content-Type")) {
    w.Header().Set("Content-Type", "application/octet-stream");
  }
  // A copy, because a multipart answer replaces the field while each part must still name the
  // file's own type.
  std::string ctype = w.Header().Get("Content-Type");
  if (size < 0) {
    PlainError(w, "negative content size computed", 500);
    return {};
  }

  auto parsed = ParseRange(range_header, size);
  std::vector<ByteRange> ranges;
  if (parsed) {
    ranges = std::move(*parsed);
  } else if (parsed.error().Has(base::ErrorCode::kRangeNoOverlap) && size == 0) {
    // Clients that add a range to every request get an empty file whole.
  } else {
    if (parsed.error().Has(base::ErrorCode::kRangeNoOverlap)) {
      // Tells the client the real size, so it can ask again for a range that exists.
      w.Header().Set("Content-Range", base::Format("bytes */%d", size));
    }
    PlainError(w, parsed.error().Message(), 416);
    return {};
  }

  int64_t total = 0;
  for (const ByteRange& ra : ranges) {
    total += ra.length;
  }
  // With size 1000, "0-599,500-999" asks for 1100 bytes and gets the whole file; "0-599,600-999"
  // adds up to exactly 1000 and is sent as two parts.
  if (total > size) {
    // More bytes asked for than the file has: an attack or a confused client. Send
    // the file once instead.
    ranges.clear();
  }

  int code = 200;
  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_headers;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    w.Header().Set("Content-Range", ContentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    code = 206;
    // Made before the status is set, so a failure can still be answered with 500.
    auto made = RandomBoundary();
    if (!made) {
      PlainError(w, made.error().Message(), 500);
      return {};
    }
    boundary = std::move(*made);
    send_size = 0;
    // All framing is built before sending because Content-Length must count it to the byte. The
    // first delimiter has no leading line break. part_headers ends up one longer than ranges, with
    // the closing delimiter last.
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string part = i == 0 ? "--" + boundary + "\r\n" : "\r\n--" + boundary + "\r\n";
      part += "Content-Range: " + ContentRange(ranges[i], size) + "\r\n";
      part += "Content-Type: " + ctype + "\r\n\r\n";
      send_size += static_cast<int64_t>(part.size()) + ranges[i].length;
      part_headers.push_back(std::move(part));
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<int64_t>(closing.size());
    part_headers.push_back(std::move(closing));
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  w.Header().Set("Accept-Ranges", "bytes");
  // send_size counts bytes of the file and its framing, which need not be the length on the wire
  // when the content is encoded, so no length is declared then.
  if (w.Header().Get("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  // HEAD gets the same status and header fields as GET would, the length included.
  if (r.Method() == "HEAD") {
    return {};
  }

  if (ranges.size() <= 1) {
    int64_t start = ranges.empty() ? 0 : ranges[0].start;
    if (send_size == 0) {
      return {};
    }
    auto sent = w.SendFile(fd, static_cast<uint64_t>(start), static_cast<uint64_t>(send_size));
    if (!sent) {
      return sent.error();
    }
    // The file ended before the size the caller gave. The status and length are already settled,
    // so the shortfall can only be reported to the caller.
    if (*sent < static_cast<uint64_t>(send_size)) {
      return base::Error::WithCode(base::ErrorCode::kEOF, "unexpected EOF");
    }
    return {};
  }
  // Part header i must directly precede the bytes of range i, the order in which send_size was
  // added up.
  for (size_t i = 0; i < ranges.size(); ++i) {
    LM_TRY(w.Write(part_headers[i]));
    auto sent = w.SendFile(fd, static_cast<uint64_t>(ranges[i].start),
                           static_cast<uint64_t>(ranges[i].length));
    if (!sent) {
      return sent.error();
    }
    if (*sent < static_cast<uint64_t>(ranges[i].length)) {
      return base::Error::WithCode(base::ErrorCode::kEOF, "unexpected EOF");
    }
  }
  // The closing delimiter goes out only after every part was sent in full.
  LM_TRY(w.Write(part_headers.back()));
  return {};
}

}  // namespace lumadora::http
