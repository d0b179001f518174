/*
 * Turns a request body into a JSON object and picks typed members out of it. Body text goes
 * through one decoder that yields an object or an error, so the member readers can look names up
 * directly. Those readers share one pattern: absent or null gives an empty optional, a wrong type
 * gives an error naming the field, and anything else gives the value. No state is kept between
 * calls.
 */
#include "server/json_body.h"

#include <exception>

namespace lumadora::server {
namespace {

// Callers deal with null before they report a type, so the last return is a fallback.
const char* TypeWord(const nlohmann::json& v) {
  if (v.is_string()) {
    return "string";
  }
  if (v.is_boolean()) {
    return "bool";
  }
  if (v.is_number()) {
    return "number";
  }
  if (v.is_array()) {
    return "array";
  }
  if (v.is_object()) {
    return "object";
  }
  return "null";
}

// For example, a string read as an integer from "port" gives "json: cannot unmarshal string into
// field port of type int".
base::Error TypeError(const nlohmann::json& v, const char* name, const char* want) {
  return base::Error::New(std::string("json: cannot unmarshal ") + TypeWord(v) + " into field " +
                          name + " of type " + want)
      .WithType("json.UnmarshalTypeError");
}

}  // namespace

base::Result<nlohmann::json> DecodeFirstObject(std::string_view text) {
  nlohmann::json value;
  try {
    // With false the parser records a syntax error instead of throwing, so both the parse result
    // and is_errored() are checked below; the catch handles what can still be thrown, such as a
    // failed allocation.
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(value, false);
    // Not strict: the parser stops after the first value and leaves the rest unread.
    if (!nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, false) ||
        sax.is_errored()) {
      return base::Fail(base::Error::New("invalid JSON").WithType("json.SyntaxError"));
    }
  } catch (const std::exception& e) {
    return base::Fail(
        base::Error::New(std::string("invalid JSON: ") + e.what()).WithType("json.SyntaxError"));
  }
  if (value.is_null()) {
    return nlohmann::json::object();
  }
  if (!value.is_object()) {
    return base::Fail(base::Error::New(std::string("json: cannot unmarshal ") + TypeWord(value) +
                                       " into an object")
                          .WithType("json.UnmarshalTypeError"));
  }
  return value;
}

base::Result<nlohmann::json> DecodeBodyObject(http::Request& r, uint64_t limit) {
  LM_ASSIGN_OR_RETURN(std::string body, r.ReadBody(limit));
  return DecodeFirstObject(body);
}

base::Result<std::optional<std::string>> StringMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    return std::optional<std::string>();
  }
  if (!it->is_string()) {
    return base::Fail(TypeError(*it, name, "string"));
  }
  return std::optional<std::string>(it->get<std::string>());
}

// The library stores a parsed non-negative integer as unsigned and a negative one as signed, so
// the two are read by separate branches.
base::Result<std::optional<int64_t>> IntMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    return std::optional<int64_t>();
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    // Without this check 9223372036854775808 (2^63) would turn negative in the cast;
    // 9223372036854775807 still passes.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(TypeError(*it, name, "int"));
    }
    return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  // 1.0 and 1e3 are held as floating point and fail here, as do integers too large for 64 bits,
  // which the parser also stores as floating point.
  if (!it->is_number_integer()) {
    return base::Fail(TypeError(*it, name, "int"));
  }
  return std::optional<int64_t>(it->get<int64_t>());
}

base::Result<std::optional<bool>> BoolMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    return std::optional<bool>();
  }
  if (!it->is_boolean()) {
    return base::Fail(TypeError(*it, name, "bool"));
  }
  return std::optional<bool>(it->get<bool>());
}

base::Result<std::optional<std::vector<std::string>>> StringArrayMember(const nlohmann::json& obj,
                                                                        const char* name) {
  using Out = std::optional<std::vector<std::string>>;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    return Out();
  }
  if (!it->is_array()) {
    return base::Fail(TypeError(*it, name, "[]string"));
  }
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (v.is_null()) {
      // An empty string holds the place of a null, so the later elements keep their positions. An
      // element of another type fails the whole array.
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return base::Fail(TypeError(v, name, "string"));
    }
  }
  return Out(std::move(out));
}

}  // namespace lumadora::server
