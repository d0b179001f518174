#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "http/response_writer.h"

namespace lumadora::http {

// The compact JSON text of `value` as every JSON answer of the system is written:
// no blanks, object keys in the order the value keeps them (byte order for
// nlohmann::json, insertion order for nlohmann::ordered_json), non-ASCII text as
// UTF-8, and inside strings "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e,
// \u0026, \u2028 and \u2029 so that the text is safe inside HTML. Invalid UTF-8 in a
// string becomes U+FFFD. No line feed is added. Never fails. With `indent` of 0 or more,
// each member and element is on a line of its own, indented by that many blanks per level,
// with a blank after each colon; empty objects and arrays stay "{}" and "[]".
std::string EncodeJSON(const nlohmann::json& value, int indent = -1);
std::string EncodeJSON(const nlohmann::ordered_json& value, int indent = -1);

// Sets "Content-Type: application/json", sends `status`, then writes EncodeJSON(value)
// followed by a line feed. A write error is ignored: the request's log classifies it.
// Same thread rules as the writer.
void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& value);
void WriteJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value);

}  // namespace lumadora::http
