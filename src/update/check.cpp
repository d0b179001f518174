/*
 * Fetches the update manifest over HTTPS, decodes its JSON and decides whether the version it
 * names is higher than the current one. Check strings these steps together, and the automatic loop
 * calls its check and apply callbacks round after round until an install succeeds. That success is
 * stored in a process-wide, mutex-guarded version string, which makes later rounds skip their
 * work. The checksum comparison stands apart from the loop and must pass before a download is put
 * in place.
 */
#include "update/check.h"

#include <cctype>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "base/text.h"
#include "update/fetch.h"

namespace lumadora::update {

namespace {

constexpr int64_t kManifestLimit = 65536;
constexpr std::chrono::seconds kManifestTimeout{30};
constexpr std::chrono::seconds kFirstRound{15};
constexpr std::chrono::seconds kBetweenRounds{86400};

struct PendingState {
  std::mutex mu;
  std::string version;
};

// The state is a function-local static, so it is built on first use and concurrent first calls are
// serialised by the language. Lock mu before touching version.
PendingState& Pend() {
  static PendingState state;
  return state;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number made of digits alone, as a whole; anything else (empty, inner non-digits,
// too large) reads as 0.
int64_t NumberOr0(std::string_view part) {
  // Trims non-digits from both ends only, so "3-beta" gives 3, while "3-rc1" ends in a digit,
  // keeps its inner text and gives 0. A minus sign is trimmed too, so the result is never
  // negative.
  size_t b = 0;
  size_t e = part.size();
  while (b < e && !IsDigit(part[b])) {
    ++b;
  }
  while (e > b && !IsDigit(part[e - 1])) {
    --e;
  }
  part = part.substr(b, e - b);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars accepts a numeric prefix, so the end pointer must also reach the end of the part:
  // "3.4" stops at the dot and counts as 0. A value beyond int64_t sets ec and gives 0 as well.
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
    return 0;
  }
  return value;
}

// The library's message without its "[json.exception....] " tag.
std::string JSONErrorText(std::string_view what) {
  if (what.substr(0, 1) == "[") {
    if (size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  return "invalid update manifest: " + std::string(what);
}

// Callers handle null before reporting a wrong type, so what remains after these tests is a
// number.
std::string TypeWord(const nlohmann::json& v) {
  if (v.is_object()) {
    return "object";
  }
  if (v.is_array()) {
    return "array";
  }
  if (v.is_string()) {
    return "string";
  }
  if (v.is_boolean()) {
    return "bool";
  }
  return "number";
}

base::Error TypeError(const nlohmann::json& v, std::string_view where, std::string_view want) {
  return base::Error::New(
      base::Format("invalid update manifest: %s is a %s, not %s", where, TypeWord(v), want));
}

base::Result<Manifest> DecodeManifest(std::string_view body) {
  nlohmann::json j;
  try {
    // The true argument lets the parser throw on bad syntax, so the usual failure reaches the
    // catch below with the library's description of it.
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(j, true);
    // Not strict: the first value counts and whatever follows it is left unread.
    if (!nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, false)) {
      return base::Fail(base::Error::New("invalid update manifest"));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(JSONErrorText(e.what())));
  }
  Manifest m;
  // A bare null is accepted as an empty manifest. Its empty version parses as 0.0.0, which Newer
  // never ranks above another version, so no update is offered.
  if (j.is_null()) {
    return m;
  }
  if (!j.is_object()) {
    return base::Fail(TypeError(j, "the manifest", "an object"));
  }
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return base::Fail(TypeError(*it, "\"version\"", "a string"));
    }
    m.version = it->get<std::string>();
  }
  if (auto it = j.find("sha256"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return base::Fail(TypeError(*it, "\"sha256\"", "an object"));
    }
    for (const auto& [name, digest] : it->items()) {
      // A null digest is kept as an empty string, which VerifyChecksum refuses just as it does a
      // missing one.
      if (digest.is_null()) {
        m.sha256[name] = "";
        continue;
      }
      if (!digest.is_string()) {
        return base::Fail(TypeError(digest, "a digest", "a string"));
      }
      m.sha256[name] = digest.get<std::string>();
    }
  }
  return m;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so a possibly signed char goes
    // through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Source SourceForHost(std::string_view host, std::string ca_file) {
  // The download base must end in a slash because artifact names are appended to it directly.
  const std::string base = "https://" + std::string(host);
  return Source{base + "/version.json", base + "/lumadora/", std::move(ca_file)};
}

Version ParseVersion(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (!s.empty() && s.front() == 'v') {
    s.remove_prefix(1);
  }
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos) {
      break;
    }
    parts.push_back(s.substr(0, dot));
    s.remove_prefix(dot + 1);
  }
  parts.push_back(s);  // the last part keeps any further dots
  Version v;
  v.major = NumberOr0(parts[0]);
  v.minor = parts.size() > 1 ? NumberOr0(parts[1]) : 0;
  v.patch = parts.size() > 2 ? NumberOr0(parts[2]) : 0;
  return v;
}

// The numbers are compared as integers, so 1.10.0 is above 1.9.0. Suffixes trimmed by ParseVersion
// do not count: "1.2.3-beta" and "1.2.3" are equal, and neither is newer than the other.
bool Newer(std::string_view latest, std::string_view current) {
  const Version l = ParseVersion(latest);
  const Version c = ParseVersion(current);
  if (l.major != c.major) {
    return l.major > c.major;
  }
  if (l.minor != c.minor) {
    return l.minor > c.minor;
  }
  return l.patch > c.patch;
}

base::Result<Manifest> FetchManifest(const Source& source) {
  std::string body;
  FetchOptions get;
  get.url = source.manifest_url;
  get.ca_file = source.ca_file;
  get.total = kManifestTimeout;
  // Get reports success when it stops at this limit, so a manifest cut short is noticed only when
  // DecodeManifest fails to parse it.
  get.max_body = kManifestLimit;
  // Get calls this before it returns, so capturing the local body by reference is valid. For a
  // status other than 200 it is not called and body stays empty.
  get.body = [&body](std::string_view chunk) {
    body.append(chunk);
    return base::Error();
  };
  LM_ASSIGN_OR_RETURN(int status, Get(get));
  if (status != 200) {
    return base::Fail(base::Error::New(base::Format("version check failed: HTTP %d", status)));
  }
  return DecodeManifest(body);
}

base::Result<Info> Check(const Source& source, const std::string& current) {
  LM_ASSIGN_OR_RETURN(Manifest m, FetchManifest(source));
  Info info;
  info.current = current;
  info.latest = m.version;
  info.available = Newer(m.version, current);
  return info;
}

base::Error VerifyChecksum(std::string_view name, std::string_view expected,
                           const std::array<unsigned char, 32>& sum) {
  // Checked before the comparison so that a missing digest gets its own message instead of being
  // reported as a corrupted download.
  if (expected.empty()) {
    return base::Error::New(
        base::Format("the update manifest has no checksum for %s; not installing it", name));
  }
  const std::string got =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  // The lengths must match too, so white space around the manifest's digest makes the check fail.
  if (!EqualIgnoringCase(got, expected)) {
    return base::Error::New(base::Format("checksum mismatch for %s — download corrupted?", name));
  }
  return {};
}

std::string Pending() {
  PendingState& p = Pend();
  std::lock_guard lock(p.mu);
  return p.version;
}

void SetPending(std::string version) {
  PendingState& p = Pend();
  std::lock_guard lock(p.mu);
  p.version = std::move(version);
}

// The callbacks are called without testing whether they are set, and an empty std::function throws
// when called. StartAutoLoop supplies a default for wait alone.
void RunAutoLoop(const AutoLoopOptions& o) {
  if (!o.wait(kFirstRound)) {
    return;
  }
  for (;;) {
    // Off, or an update already waiting for the next start: nothing to do until tomorrow.
    if (o.enabled() && Pending().empty()) {
      o.info("automatic update check started");
      base::Result<Info> info = o.check();
      if (!info) {
        o.warn("automatic update check failed", info.error());
      } else if (info->available) {
        if (base::Error err = o.apply(); !err.ok()) {
          o.warn("automatic update failed", err);
        } else {
          // Recorded only after apply succeeds. A failed install leaves the pending version empty,
          // which is what lets the next round try again.
          SetPending(info->latest);
          o.info("automatic update downloaded; takes effect on the next restart");
        }
      } else {
        o.info("automatic update check completed; server is current");
      }
    }
    if (!o.wait(kBetweenRounds)) {
      return;
    }
  }
}

void StartAutoLoop(AutoLoopOptions options) {
  if (!options.wait) {
    options.wait = [](std::chrono::seconds d) {
      std::this_thread::sleep_for(d);
      return true;
    };
  }
  // The options are moved into the thread's own closure because the detached thread outlives this
  // call. Whatever the callbacks refer to must live as long as the loop does.
  std::thread([o = std::move(options)] { RunAutoLoop(o); }).detach();
}

}  // namespace lumadora::update
