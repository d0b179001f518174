#pragma once

// Request bodies of the settings API: the first JSON value of the body is what counts, so that
// a client may send a trailing line feed or anything else after it; members a route does not
// know are ignored.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace lumadora::server {

// Reads the body of `r` (at most `limit` bytes) and decodes its first JSON value; whatever
// follows that value is not looked at. The value must be an object, or null, which counts as
// an object without members (an empty object is returned). Fails for a missing or empty body,
// a body longer than `limit` (the read's error), malformed JSON (text as well as invalid
// UTF-8 inside a string) and a value of another type. Never throws.
[[nodiscard]] base::Result<nlohmann::json> DecodeBodyObject(
    http::Request& r, uint64_t limit = std::numeric_limits<uint64_t>::max());
// The same over a text already read.
[[nodiscard]] base::Result<nlohmann::json> DecodeFirstObject(std::string_view text);

// Members of a decoded object. Each answers nothing when the member is absent or null, the
// value when it has the wanted JSON type, and fails ("json: cannot unmarshal ...") when it has
// another. An integer must be a JSON number without fraction or exponent that fits 64 bits; in
// a string array a null element reads as "".
[[nodiscard]] base::Result<std::optional<std::string>> StringMember(const nlohmann::json& obj,
                                                                    const char* name);
[[nodiscard]] base::Result<std::optional<int64_t>> IntMember(const nlohmann::json& obj,
                                                             const char* name);
[[nodiscard]] base::Result<std::optional<bool>> BoolMember(const nlohmann::json& obj,
                                                           const char* name);
[[nodiscard]] base::Result<std::optional<std::vector<std::string>>> StringArrayMember(
    const nlohmann::json& obj, const char* name);

}  // namespace lumadora::server
