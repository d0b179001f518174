#pragma once

// Option parsing with the observable behaviour users of this program know from its flags:
// one or two leading dashes, the value after "=" or as the next argument, booleans without a
// value, parsing stops at the first positional argument or after "--".

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumadora::cli {

using Output = std::function<void(std::string_view)>;

// Writes to standard error.
Output StderrOutput();
// Writes to standard output, unbuffered, so that its lines keep their order with standard
// error's and reach a file before the process ends.
Output StdoutOutput();

class FlagSet {
 public:
  enum class Outcome {
    kOK,     // parsed; Args() holds the positional arguments
    kHelp,   // -h or -help: usage was printed; the caller ends with status 0
    kError,  // the error line and the usage were printed; the caller ends with status 2
  };

  explicit FlagSet(std::string name, Output out = StderrOutput());

  // Declare options. The pointer receives the default now and the parsed value later; it must
  // outlive Parse.
  void Bool(const std::string& name, bool* value, bool def, std::string help);
  void Int(const std::string& name, int* value, int def, std::string help);
  void Uint64(const std::string& name, uint64_t* value, uint64_t def, std::string help);

  // Replaces the usage printer called on -h and after an error (default: "Usage of <name>:"
  // and the option listing).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  Outcome Parse(const std::vector<std::string>& args);

  // Prints the usage, as -h does.
  void Usage() const { usage_(); }

  // Positional arguments left after Parse.
  const std::vector<std::string>& Args() const { return args_; }
  bool HasFlags() const { return !flags_.empty(); }

  // The standard option listing: sorted by name, "  -name type" then "    \thelp (default v)".
  std::string Defaults() const;

  const std::string& Name() const { return name_; }
  const Output& Out() const { return out_; }

 private:
  struct Flag {
    enum class Type { kBool, kInt, kUint64 } type;
    void* value;
    std::string help;
    std::string def_text;  // empty when the default is the type's zero value
  };
  // The error text for a value that does not parse, or empty when it was set.
  std::string Set(const std::string& name, Flag& f, const std::string& value);
  void Fail(const std::string& line);

  std::string name_;
  Output out_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing wants
  std::function<void()> usage_;
  std::vector<std::string> args_;
};

}  // namespace lumadora::cli
