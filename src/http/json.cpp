#include "http/json.h"

#include <nlohmann/json.hpp>

namespace lumadora::http {

namespace {

// The dumped text has "<", ">" and "&" only inside strings (JSON's own syntax has none
// of them), so escaping them everywhere in it is escaping them inside strings. U+2028
// and U+2029 (E2 80 A8 / E2 80 A9) likewise occur only inside strings.
std::string HtmlSafe(std::string text) {
  // Most answers hold none of them: those are passed on without a copy.
  if (text.find_first_of("<>&\xE2") == std::string::npos) {
    return text;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

template <typename J>
std::string Encode(const J& value, int indent = -1) {
  return HtmlSafe(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

template <typename J>
void Write(ResponseWriter& w, int status, const J& value) {
  std::string body = Encode(value);
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

std::string EncodeJSON(const nlohmann::json& value, int indent) { return Encode(value, indent); }
std::string EncodeJSON(const nlohmann::ordered_json& value, int indent) {
  return Encode(value, indent);
}

void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  Write(w, status, value);
}
void WriteJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  Write(w, status, value);
}

}  // namespace lumadora::http
