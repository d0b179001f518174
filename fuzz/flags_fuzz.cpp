// The option parser over arbitrary argument lists (the input split at NUL bytes): it never
// crashes, leaves as positional arguments exactly a tail of what it was given, prints nothing on
// success and something on help or error, and its option listing does not change by parsing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "fuzz/fuzz_support.h"

namespace cli = lumadora::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // An empty input is no arguments at all, not one empty argument.
  std::vector<std::string> args;
  if (!text.empty()) {
    args = lumadora::fuzz::Split(text, '\0');
  }

  std::string output;
  cli::FlagSet fs("lumadora-server fuzz", [&output](std::string_view s) { output += s; });
  bool json = false;
  bool verbose = true;
  int port = 0;
  int count = 0;
  uint64_t after = 0;
  uint64_t limit = 0;
  fs.Bool("json", &json, false, "print raw JSON");
  fs.Bool("v", &verbose, true, "say more");
  fs.Int("control-port", &port, 9799, "port of the settings UI");
  fs.Int("n", &count, -3, "how many");
  fs.Uint64("after", &after, 0, "entries above this sequence number");
  fs.Uint64("limit", &limit, 18446744073709551615ull, "at most this many");
  const std::string listing = fs.Defaults();

  const cli::FlagSet::Outcome outcome = fs.Parse(args);
  const std::vector<std::string>& rest = fs.Args();
  switch (outcome) {
    case cli::FlagSet::Outcome::kOK:
      FUZZ_CHECK(output.empty());
      FUZZ_CHECK(rest.size() <= args.size());
      FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - rest.size()));
      break;
    case cli::FlagSet::Outcome::kHelp:
    case cli::FlagSet::Outcome::kError:
      FUZZ_CHECK(!output.empty());
      break;
  }
  FUZZ_CHECK(fs.Defaults() == listing);
  return 0;
}
