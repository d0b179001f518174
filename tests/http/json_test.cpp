/*
 * Pins the exact bytes EncodeJSON produces and the status, type and body that WriteJSON sends.
 * Results are compared as whole strings, so a change in key order, spacing or escaping fails a
 * test.
 */
#include "http/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/recorder.h"

namespace lumadora::http {
namespace {

TEST(JSONTest, EncodeTable) {
  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = "a";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"html characters inside strings", EncodeJSON(nlohmann::json{{"k", "<script>a&b</script>"}}),
       R"({"k":"\u003cscript\u003ea\u0026b\u003c/script\u003e"})"},
      {"html characters in keys", EncodeJSON(nlohmann::json{{"<&>", 1}}),
       R"({"\u003c\u0026\u003e":1})"},
      {"maps in byte order, compact", EncodeJSON(nlohmann::json{{"b", 1}, {"B", 2}, {"a", {1, 2}}}),
       R"({"B":2,"a":[1,2],"b":1})"},
      {"records in field order", EncodeJSON(record), R"({"zeta":1,"alpha":"a"})"},
      {"non-ASCII kept as UTF-8", EncodeJSON(nlohmann::json("Grüße ✓")), "\"Grüße ✓\""},
      {"line and paragraph separators escaped", EncodeJSON(nlohmann::json("a\u2028b\u2029c")),
       R"("a\u2028b\u2029c")"},
      {"control characters", EncodeJSON(nlohmann::json(std::string("\n\t\x01", 3))),
       R"("\n\t\u0001")"},
      {"invalid UTF-8 replaced", EncodeJSON(nlohmann::json(std::string("a\xff", 2))),
       "\"a\xef\xbf\xbd\""},
      {"null and booleans", EncodeJSON(nlohmann::json{{"n", nullptr}, {"t", true}}),
       R"({"n":null,"t":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(JSONTest, WriteJSONSetsTypeStatusAndLineFeed) {
  ResponseRecorder rec;
  // Set beforehand to show that WriteJSON replaces a type already present.
  rec.Header().Set("Content-Type", "text/html");
  WriteJSON(rec, 401, nlohmann::json{{"error", "invalid or expired token"}});
  EXPECT_EQ(rec.Code(), 401);
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.Body(), "{\"error\":\"invalid or expired token\"}\n");
}

}  // namespace
}  // namespace lumadora::http
