// The settings file's decoder over arbitrary text: Decode never throws, fails only with the two
// documented error types, and whatever it accepts encodes to a file that decodes to the same
// record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "fuzz/fuzz_support.h"

namespace cfg = lumadora::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const cfg::Config kDefaults = cfg::Defaults();

  cfg::Config first = kDefaults;
  lumadora::base::Error err = cfg::Decode(text, first);
  if (!err.ok()) {
    const std::string type = err.TypeName();
    FUZZ_CHECK_TEXT(type == "json.SyntaxError" || type == "json.UnmarshalTypeError", text,
                    type + ": " + err.Message());
    return 0;
  }

  const std::string encoded = cfg::Encode(first);
  cfg::Config second = kDefaults;
  err = cfg::Decode(encoded, second);
  FUZZ_CHECK_TEXT(err.ok(), encoded, err.Message());
  FUZZ_CHECK_TEXT(cfg::Encode(second) == encoded, encoded, cfg::Encode(second));
  return 0;
}
