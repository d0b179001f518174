/*
 * Turns a command line into typed variables. Declaring an option stores its default in the
 * caller's variable and records where to write; parsing looks dashed words up among those records
 * and writes the converted value through the stored pointer, so options must be declared before
 * parsing. Conversion failures travel back as text, and one place prints them ahead of the usage.
 * Values are written as they are met, so options before a bad one have already taken effect.
 */
#include "cli/flags.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"

namespace lumadora::cli {
namespace {

// Accepts just these spellings, so "yes" and "tRUE" fail. `out` is left alone on failure.
bool ParseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Integer text with an optional sign and a base prefix (0x, 0o, 0b, or a leading 0 for
// octal), as the option parser has always accepted. Returns "parse error" or
// "value out of range" on failure, empty on success.
std::string ParseInteger(std::string s, bool is_unsigned, __int128 min, __int128 max,
                         __int128* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // Unsigned options refuse "+5" as well as "-5".
    if (is_unsigned) {
      return "parse error";
    }
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // A lone "0" is too short for a prefix and stays decimal. "0x1F" becomes "1F" in base 16, and
  // "010" becomes "10" in base 8, which is 8.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') {
      base = 16;
      s.erase(0, 2);
    } else if (p == 'o') {
      base = 8;
      s.erase(0, 2);
    } else if (p == 'b') {
      base = 2;
      s.erase(0, 2);
    } else {
      base = 8;
      s.erase(0, 1);
    }
  }
  // Nothing is left of "", "-" or "0x" at this point.
  if (s.empty()) {
    return "parse error";
  }
  __int128 v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return "parse error";
    }
    // Letters count from 10 to 35, so this one test refuses both the 8 in "08" and the g in "0xg".
    if (d >= base) {
      return "parse error";
    }
    // Once the value passes 2^70, beyond the ranges Set asks for, adding stops so that it cannot
    // overflow 128 bits. The scan goes on, so a bad character further along still gives "parse
    // error" and not "value out of range".
    if (!overflow) {
      v = v * base + d;
      if (v > (__int128(1) << 70)) {
        overflow = true;
      }
    }
  }
  if (neg) {
    v = -v;
  }
  if (overflow || v < min || v > max) {
    return "value out of range";
  }
  *out = v;
  return "";
}

}  // namespace

Output StderrOutput() {
  return [](std::string_view s) { (void)base::WriteAll(STDERR_FILENO, s); };
}

Output StdoutOutput() {
  return [](std::string_view s) { (void)base::WriteAll(STDOUT_FILENO, s); };
}

FlagSet::FlagSet(std::string name, Output out) : name_(std::move(name)), out_(std::move(out)) {
  // The printer captures `this`, so the object must not be copied or moved while this printer is
  // in use. The listing is built when it runs, so options declared after construction are in it.
  usage_ = [this] {
    out_(name_.empty() ? "Usage:\n" : base::Format("Usage of %s:\n", name_));
    out_(Defaults());
  };
}

// The default is also kept as text, because the variable may hold a parsed value by the time the
// usage is printed. Declaring a name again replaces its record.
void FlagSet::Bool(const std::string& name, bool* value, bool def, std::string help) {
  *value = def;
  flags_[name] = Flag{Flag::Type::kBool, value, std::move(help), def ? "true" : ""};
}

void FlagSet::Int(const std::string& name, int* value, int def, std::string help) {
  *value = def;
  flags_[name] = Flag{Flag::Type::kInt, value, std::move(help), def ? std::to_string(def) : ""};
}

void FlagSet::Uint64(const std::string& name, uint64_t* value, uint64_t def, std::string help) {
  *value = def;
  flags_[name] = Flag{Flag::Type::kUint64, value, std::move(help), def ? std::to_string(def) : ""};
}

// The casts rely on Bool, Int and Uint64 pairing the type tag with a pointer of that type. On
// failure the variable keeps what it had.
std::string FlagSet::Set(const std::string& name, Flag& f, const std::string& value) {
  __int128 v = 0;
  std::string err;
  switch (f.type) {
    case Flag::Type::kBool: {
      bool b = false;
      if (!ParseBool(value, &b)) {
        return base::Format("invalid boolean value %q for -%s: parse error", value, name);
      }
      *static_cast<bool*>(f.value) = b;
      return "";
    }
    case Flag::Type::kInt:
      err = ParseInteger(value, false, INT_MIN, INT_MAX, &v);
      if (err.empty()) {
        *static_cast<int*>(f.value) = static_cast<int>(v);
      }
      break;
    case Flag::Type::kUint64:
      err = ParseInteger(value, true, 0, static_cast<__int128>(UINT64_MAX), &v);
      if (err.empty()) {
        *static_cast<uint64_t*>(f.value) = static_cast<uint64_t>(v);
      }
      break;
  }
  if (!err.empty()) {
    return base::Format("invalid value %q for flag -%s: %s", value, name, err);
  }
  return "";
}

void FlagSet::Fail(const std::string& line) {
  out_(line + "\n");
  usage_();
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  // Cleared first, so that an error or help outcome leaves no positional arguments from an earlier
  // call.
  args_.clear();
  size_t i = 0;
  // With an integer n and a boolean v, {"-n", "5", "--v", "file", "-x"} stops at "file" with i at
  // 3, which leaves "file" and "-x" as positional arguments.
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // "", "-" and words end the options
    }
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail("bad flag syntax: " + arg);
      return Outcome::kError;
    }
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so the value may contain more of them. "-n=" has an empty value,
    // which is not the same as having none.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    // Help is tested after the lookup fails, so a program can declare its own "h" or "help".
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        usage_();
        return Outcome::kHelp;
      }
      Fail("flag provided but not defined: -" + name);
      return Outcome::kError;
    }
    Flag& f = it->second;
    // A bare boolean does not look at the next argument: in "-v false" the word "false" ends the
    // options.
    if (f.type == Flag::Type::kBool) {
      if (!has_value) {
        *static_cast<bool*>(f.value) = true;
        continue;
      }
    } else if (!has_value) {
      if (i + 1 >= args.size()) {
        Fail("flag needs an argument: -" + name);
        return Outcome::kError;
      }
      // Taken whatever it looks like, so "-n -5" gives -5.
      value = args[++i];
    }
    if (std::string err = Set(name, f, value); !err.empty()) {
      Fail(err);
      return Outcome::kError;
    }
  }
  args_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOK;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.type == Flag::Type::kInt) {
      line += " int";
    } else if (f.type == Flag::Type::kUint64) {
      line += " uint";
    }
    // A one-letter boolean fits on the first line; everything else goes below.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string help = f.help;
    // The inserted text is six characters long and starts with a line feed; stepping past it keeps
    // the search from finding the same one forever.
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) {
      help.replace(p, 1, "\n    \t");
    }
    line += help;
    if (!f.def_text.empty()) {
      line += " (default " + f.def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace lumadora::cli
