/*
 * Converts between clock times and the text dates of HTTP headers, in UTC. Parsing tries three
 * fixed layouts in turn; each runs a fresh Scanner over the whole text and fills a tm, and Finish
 * then decides whether the fields make a real date. The scanner remembers a mismatch, so a layout
 * lists its steps without testing each one.
 */
#include "http/http_time.h"

#include <chrono>
#include <ctime>

#include "base/format.h"

namespace lumadora::http {

namespace {

// The order of these tables matters: an index is the tm_wday or tm_mon value, with Sunday and
// January at 0.
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text being parsed; every step fails once anything did not match.
struct Scanner {
  std::string_view s;
  bool ok = true;

  void Lit(std::string_view want) {
    if (!ok || s.substr(0, want.size()) != want) {
      ok = false;
      return;
    }
    s.remove_prefix(want.size());
  }
  // Exactly `n` digits.
  int Digits(size_t n) {
    int v = 0;
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // One of `names`; returns its index.
  template <size_t N>
  int Name(const std::string_view (&names)[N]) {
    if (!ok) {
      return 0;
    }
    for (size_t i = 0; i < N; ++i) {
      // Only a prefix is compared: "Sun" also matches "Sunday", and the literal that follows then
      // fails on "day".
      if (s.substr(0, names[i].size()) == names[i]) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  void Clock(std::tm& tm) {
    tm.tm_hour = Digits(2);
    Lit(":");
    tm.tm_min = Digits(2);
    Lit(":");
    tm.tm_sec = Digits(2);
  }
};

std::optional<SysTime> Finish(const Scanner& sc, std::tm tm) {
  if (!sc.ok || !sc.s.empty()) {
    return std::nullopt;
  }
  // Checked before timegm, which would carry 10:60 into 11:00 of the same day, where the
  // comparison below sees no change. A leap second, 60, is refused too.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  std::tm check = tm;
  time_t t = timegm(&check);
  // timegm normalises 31 Feb into March; such a date is not a date.
  if (check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon) {
    return std::nullopt;
  }
  // A valid date beyond what the clock can count (about 1677 to 2262) stands at its edge,
  // which compares with any file time the same way the date itself would.
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The bounds lose their fraction and one more second, so turning them back into clock ticks
  // cannot overflow.
  const auto lowest = duration_cast<seconds>(SysTime::min().time_since_epoch()).count() + 1;
  const auto highest = duration_cast<seconds>(SysTime::max().time_since_epoch()).count() - 1;
  if (t < lowest || t > highest) {
    return SysTime(duration_cast<SysTime::duration>(seconds(t < lowest ? lowest : highest)));
  }
  return std::chrono::system_clock::from_time_t(t);
}

std::optional<SysTime> ParseIMF(std::string_view text) {
  Scanner sc{text};
  std::tm tm{};
  // The weekday must be a known name, but its index is dropped and not compared with the date.
  sc.Name(kDays);
  sc.Lit(", ");
  tm.tm_mday = sc.Digits(2);
  sc.Lit(" ");
  tm.tm_mon = sc.Name(kMonths);
  sc.Lit(" ");
  tm.tm_year = sc.Digits(4) - 1900;
  sc.Lit(" ");
  sc.Clock(tm);
  sc.Lit(" GMT");
  return Finish(sc, tm);
}

std::optional<SysTime> ParseRFC850(std::string_view text) {
  Scanner sc{text};
  std::tm tm{};
  sc.Name(kLongDays);
  sc.Lit(", ");
  tm.tm_mday = sc.Digits(2);
  sc.Lit("-");
  tm.tm_mon = sc.Name(kMonths);
  sc.Lit("-");
  int yy = sc.Digits(2);
  // Two digits span 1969 to 2068: 94 stays 94, for 1994, and 06 gives 106, for 2006.
  tm.tm_year = yy >= 69 ? yy : yy + 100;
  sc.Lit(" ");
  sc.Clock(tm);
  sc.Lit(" GMT");
  return Finish(sc, tm);
}

std::optional<SysTime> ParseANSIC(std::string_view text) {
  Scanner sc{text};
  std::tm tm{};
  sc.Name(kDays);
  sc.Lit(" ");
  tm.tm_mon = sc.Name(kMonths);
  sc.Lit(" ");
  // One blank is already consumed, so a second one means a padded single-digit day, as in "Jan
  // 2"; "Jan 12" takes the other branch.
  if (!sc.s.empty() && sc.s[0] == ' ') {
    sc.Lit(" ");
    tm.tm_mday = sc.Digits(1);
  } else {
    tm.tm_mday = sc.Digits(2);
  }
  sc.Lit(" ");
  sc.Clock(tm);
  sc.Lit(" ");
  tm.tm_year = sc.Digits(4) - 1900;
  return Finish(sc, tm);
}

}  // namespace

SysTime ModTime(const struct stat& st) {
  using namespace std::chrono;
  return SysTime(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                       nanoseconds(st.st_mtim.tv_nsec)));
}

std::string FormatHTTPTime(SysTime t) {
  // Rounds down, not towards zero: half a second before 1970 is 23:59:59 of the day before.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return base::Format("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                      kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<SysTime> ParseHTTPTime(std::string_view text) {
  if (auto t = ParseIMF(text)) {
    return t;
  }
  if (auto t = ParseRFC850(text)) {
    return t;
  }
  return ParseANSIC(text);
}

}  // namespace lumadora::http
