/*
 * Runs a FlagSet with one int, one bool and one uint64 flag over a table of command lines. Each
 * row goes through Parse, which builds a fresh set and returns the values, the leftover arguments
 * and the printed text in one struct for comparison. A second test parses nothing and checks the
 * exact text of the flag listing.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace lumadora::cli {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  int port;
  bool json;
  uint64_t after;
  std::vector<std::string> args;
  std::string output;
};

// The flag set is given pointers into p and callbacks that refer to it, so p is declared first and
// outlives the set.
Parsed Parse(const std::vector<std::string>& args) {
  // Zeroes the values, so the 9799 expected in the table can only come from the flag set storing
  // its default.
  Parsed p{};
  FlagSet fs("lumadora-server status", [&p](std::string_view s) { p.output += s; });
  fs.Int("control-port", &p.port, 9799, "port of the localhost settings UI");
  fs.Bool("json", &p.json, false, "print raw JSON instead of a table");
  fs.Uint64("after", &p.after, 0, "only entries with a sequence number above this");
  // A fixed marker replaces the real usage text. It lands in the same string as the error message,
  // so the rows also prove that the message comes first.
  fs.SetUsage([&p] { p.output += "<usage>\n"; });
  p.outcome = fs.Parse(args);
  p.args = fs.Args();
  return p;
}

// A bool takes a value only after an equals sign: in "-json", "false" the flag becomes true and
// "false" is left over as the first plain argument, which ends flag parsing. An int or uint64 flag
// may take the next argument. Error messages name a flag with one dash, even when two were typed.
TEST(FlagSet, ParseTable) {
  using O = FlagSet::Outcome;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    O outcome;
    int port;
    bool json;
    uint64_t after;
    std::vector<std::string> rest;
    std::string output;
  } cases[] = {
      {"defaults", {}, O::kOK, 9799, false, 0, {}, ""},
      {"one dash equals", {"-control-port=123"}, O::kOK, 123, false, 0, {}, ""},
      {"two dashes next arg", {"--control-port", "456"}, O::kOK, 456, false, 0, {}, ""},
      {"bool bare", {"--json"}, O::kOK, 9799, true, 0, {}, ""},
      {"bool explicit false", {"-json=false"}, O::kOK, 9799, false, 0, {}, ""},
      {"bool does not eat next", {"-json", "false"}, O::kOK, 9799, true, 0, {"false"}, ""},
      {"hex int", {"-control-port=0x10"}, O::kOK, 16, false, 0, {}, ""},
      {"uint64 max",
       {"-after", "18446744073709551615"},
       O::kOK,
       9799,
       false,
       18446744073709551615ull,
       {},
       ""},
      {"stops at word", {"a", "-json"}, O::kOK, 9799, false, 0, {"a", "-json"}, ""},
      {"double dash ends", {"--", "-json"}, O::kOK, 9799, false, 0, {"-json"}, ""},
      {"single dash is positional", {"-", "x"}, O::kOK, 9799, false, 0, {"-", "x"}, ""},
      {"undefined",
       {"-x"},
       O::kError,
       9799,
       false,
       0,
       {},
       "flag provided but not defined: -x\n<usage>\n"},
      {"undefined two dashes",
       {"--nope=1"},
       O::kError,
       9799,
       false,
       0,
       {},
       "flag provided but not defined: -nope\n<usage>\n"},
      {"bad int",
       {"-control-port=abc"},
       O::kError,
       9799,
       false,
       0,
       {},
       "invalid value \"abc\" for flag -control-port: parse error\n<usage>\n"},
      {"int out of range",
       {"-control-port=99999999999"},
       O::kError,
       9799,
       false,
       0,
       {},
       "invalid value \"99999999999\" for flag -control-port: value out of range\n<usage>\n"},
      {"negative uint",
       {"-after=-1"},
       O::kError,
       9799,
       false,
       0,
       {},
       "invalid value \"-1\" for flag -after: parse error\n<usage>\n"},
      {"bad bool",
       {"-json=maybe"},
       O::kError,
       9799,
       false,
       0,
       {},
       "invalid boolean value \"maybe\" for -json: parse error\n<usage>\n"},
      {"missing value",
       {"-control-port"},
       O::kError,
       9799,
       false,
       0,
       {},
       "flag needs an argument: -control-port\n<usage>\n"},
      {"bad syntax", {"---x"}, O::kError, 9799, false, 0, {}, "bad flag syntax: ---x\n<usage>\n"},
      {"help short", {"-h"}, O::kHelp, 9799, false, 0, {}, "<usage>\n"},
      {"help long", {"--help"}, O::kHelp, 9799, false, 0, {}, "<usage>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.output, c.output);
    // Values and leftovers are compared only after success; for help and error rows the table's
    // defaults are not checked.
    if (c.outcome == O::kOK) {
      EXPECT_EQ(p.port, c.port);
      EXPECT_EQ(p.json, c.json);
      EXPECT_EQ(p.after, c.after);
      EXPECT_EQ(p.args, c.rest);
    }
  }
}

TEST(FlagSet, DefaultsListing) {
  int port;
  bool json;
  bool v;
  FlagSet fs("x", [](std::string_view) {});
  fs.Int("control-port", &port, 9799, "port of the localhost settings UI");
  fs.Bool("json", &json, false, "print raw JSON instead of a table");
  fs.Bool("v", &v, false, "verbose");
  // A bool shows no type and no default when that is false. The one-letter flag keeps its
  // description on its own line, after a tab; the longer names push it to the next.
  EXPECT_EQ(fs.Defaults(),
            "  -control-port int\n"
            "    \tport of the localhost settings UI (default 9799)\n"
            "  -json\n"
            "    \tprint raw JSON instead of a table\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace lumadora::cli
