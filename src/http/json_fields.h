#pragma once

// Small readers for JSON members with the decoding rules the engine relies on for the
// prober's answers and its own cache files, and the command-line client for the control API's
// answers: a missing member or null reads as empty (the field keeps its value), a member of the
// wrong type, or a number outside the field's range, is a decoding error. Nothing here throws.

#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumadora::http::jsonfields {

// Parses `text`; fails with the decoder's message.
[[nodiscard]] inline base::Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

inline base::Error WrongType(std::string_view where, std::string_view want) {
  return base::Error::New("json: cannot decode " + std::string(where) + " as " + std::string(want));
}

// The member `key` of object `obj` when present and not null, else nullptr.
inline const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) {
    return nullptr;
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

[[nodiscard]] inline base::Error ReadString(const nlohmann::json& obj, const char* key,
                                            std::string* out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_string()) {
    return WrongType(key, "string");
  }
  *out = v->get<std::string>();
  return {};
}

[[nodiscard]] inline base::Error ReadInt64(const nlohmann::json& obj, const char* key,
                                           int64_t* out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX})) {
    return WrongType(key, "integer");
  }
  *out = v->get<int64_t>();
  return {};
}

[[nodiscard]] inline base::Error ReadInt(const nlohmann::json& obj, const char* key, int* out) {
  int64_t v = *out;
  if (base::Error err = ReadInt64(obj, key, &v); !err.ok()) {
    return err;
  }
  if (v < INT_MIN || v > INT_MAX) {
    return WrongType(key, "integer");
  }
  *out = static_cast<int>(v);
  return {};
}

[[nodiscard]] inline base::Error ReadUint64(const nlohmann::json& obj, const char* key,
                                            uint64_t* out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_number_unsigned()) {
    return WrongType(key, "unsigned integer");
  }
  *out = v->get<uint64_t>();
  return {};
}

[[nodiscard]] inline base::Error ReadDouble(const nlohmann::json& obj, const char* key,
                                            double* out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_number()) {
    return WrongType(key, "number");
  }
  *out = v->get<double>();
  return {};
}

[[nodiscard]] inline base::Error ReadBool(const nlohmann::json& obj, const char* key, bool* out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_boolean()) {
    return WrongType(key, "boolean");
  }
  *out = v->get<bool>();
  return {};
}

// An object member, or a static empty object when missing or null; fails on another type.
[[nodiscard]] inline base::Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj,
                                                                    const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto* v = Member(obj, key);
  if (v == nullptr) {
    return &kEmpty;
  }
  if (!v->is_object()) {
    return base::Fail(WrongType(key, "object"));
  }
  return v;
}

// An array member, or a static empty array when missing or null; fails on another type.
[[nodiscard]] inline base::Result<const nlohmann::json*> ReadArray(const nlohmann::json& obj,
                                                                   const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  const auto* v = Member(obj, key);
  if (v == nullptr) {
    return &kEmpty;
  }
  if (!v->is_array()) {
    return base::Fail(WrongType(key, "array"));
  }
  return v;
}

}  // namespace lumadora::http::jsonfields
