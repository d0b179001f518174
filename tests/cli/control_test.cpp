/*
 * Checks the client side of the control API: sending requests, telling a server's error from no
 * server, and decoding the JSON answers into typed values. The request tests talk to a StandIn
 * over a real local port, and the decoding tests feed parsed JSON straight to the functions.
 * Decoding is lenient about absent members, which keep zero values, and strict about wrong types,
 * which refuse the whole answer.
 */
#include "cli/control.h"

#include <gtest/gtest.h>

#include <mutex>

#include "http/http_testing.h"
#include "http/json.h"
#include "localization/localization.h"

namespace lumadora::cli {
namespace {

// A stand-in control API that answers every request with one status and body and keeps what
// it was sent.
struct StandIn {
  // Set status and body before sending a request, since tests write them without the lock.
  int status = 200;
  std::string body = "{}";
  std::mutex mu;
  // Overwritten by each request, so these describe the latest one.
  std::string method, target, ui_header, content_type, request_body;
  // Declared last, so the handler's members exist before the server does and outlive it.
  http::testing::TestServer server{[this](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    method = r.Method();
    target = r.Target();
    ui_header = r.Header().Get("X-Lumadora-UI");
    content_type = r.Header().Get("Content-Type");
    auto b = r.ReadBody(1 << 20);
    // The marker keeps a failed read apart from an empty body.
    request_body = b ? *b : "<unreadable>";
    w.WriteHeader(status);
    (void)w.Write(body);
  }};
  int Port() { return server.Port(); }
};

TEST(ControlClient, SendsTheHeaderAndBodyAndReadsTheAnswer) {
  StandIn api;
  api.body = R"({"ok":true})";
  const nlohmann::json request = {{"path", "/media/<a&b>"}};
  nlohmann::json answer;
  ASSERT_TRUE(ControlClient(api.Port()).Do("POST", "/api/folders", &request, &answer).ok());
  EXPECT_EQ(answer, nlohmann::json({{"ok", true}}));
  {
    // The block has to end before the next request: the handler takes the same mutex, so Do would
    // wait for an answer that cannot be made.
    std::lock_guard<std::mutex> lock(api.mu);
    EXPECT_EQ(api.method, "POST");
    EXPECT_EQ(api.target, "/api/folders");
    EXPECT_EQ(api.ui_header, "1");
    EXPECT_EQ(api.content_type, "application/json");
    // Compared as parsed values, so it does not matter how the client escapes <, & and >.
    EXPECT_EQ(nlohmann::json::parse(api.request_body), request);
  }

  // Without a request value nothing is declared about a body.
  ASSERT_TRUE(ControlClient(api.Port()).Do("DELETE", "/api/logs", nullptr, nullptr).ok());
  // Can be held to the end as no request follows, and it is released before api is destroyed.
  std::lock_guard<std::mutex> lock(api.mu);
  EXPECT_EQ(api.content_type, "");
  EXPECT_EQ(api.request_body, "");
}

TEST(ControlClient, ErrorAnswersAndNoAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want_result;
    std::string want_error;  // empty: success
  };
  // The body's "error" is used only when it is text and not empty; otherwise the message is built
  // from the status. A success is parsed only when a result is wanted, which is why the empty 204
  // passes and "<html>" does not.
  const Case cases[] = {
      {"the server's own error text", 409,
       R"({"code":"folderAlreadyShared","error":"folder already registered"})", false,
       "folder already registered"},
      {"an empty error text", 500, R"({"error":""})", false,
       "server returned 500 Internal Server Error"},
      {"an error that is no text", 400, R"({"error":7})", false, "server returned 400 Bad Request"},
      {"no JSON at all", 502, "gateway trouble", false, "server returned 502 Bad Gateway"},
      {"a success whose body is ignored", 204, "", false, ""},
      {"a success that is no JSON", 200, "<html>", true,
       "invalid answer from the server: not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn api;
    api.status = c.status;
    api.body = c.body;
    nlohmann::json answer;
    base::Error err = ControlClient(api.Port())
                          .Do("GET", "/api/state", nullptr, c.want_result ? &answer : nullptr);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.want_error);
    // A server that answers, even with an error, is running.
    EXPECT_FALSE(IsNotRunning(err));
  }

  // A port nobody listens on: the not-running error, with the catalog's text.
  int port = 0;
  {
    StandIn gone;
    // The port was in use a moment ago and is free again once the block ends.
    port = gone.Port();
  }
  base::Error err = ControlClient(port).Do("GET", "/api/state", nullptr, nullptr);
  EXPECT_TRUE(IsNotRunning(err));
  EXPECT_EQ(err.Message(), localization::Terminal("lumadora-server is not running"));
  // 70000 is above the largest TCP port, 65535, and such a failure must not be taken for a stopped
  // server.
  EXPECT_FALSE(IsNotRunning(ControlClient(70000).Do("GET", "/api/state", nullptr, nullptr)));
}

TEST(DecodeState, KeepsWhatTheClientKnowsAndRefusesWrongTypes) {
  // workQueued, workRunning, workCapacity and pinSet are unknown to the client; they must neither
  // fail the decoding nor come back out.
  const auto full = nlohmann::json::parse(R"({
    "status": {"running": true, "version": "1.0.13", "mediaPort": 9777, "uptimeSec": 90000,
               "lanIPs": ["192.168.1.4"], "cacheBytes": 1536, "ffmpeg": true, "flavor": "cli",
               "workQueued": 3, "workRunning": 1, "workCapacity": 4},
    "settings": {"serverName": "Den", "mediaPort": 9777, "startAtLogin": false,
                 "passwordSet": true, "autoUpdate": true},
    "folders": [{"id": "ab", "name": "Movies", "path": "/m", "exists": false, "pinSet": true}]
  })");
  auto st = DecodeState(full);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->status.uptime_sec, 90000);
  EXPECT_EQ(st->status.lan_ips, std::vector<std::string>{"192.168.1.4"});
  EXPECT_TRUE(st->settings.password_set);
  ASSERT_EQ(st->folders.size(), 1u);
  EXPECT_FALSE(st->folders[0].exists);
  // Written back in the client's own order, without the members it does not know.
  EXPECT_EQ(http::EncodeJSON(ToJSON(*st)),
            R"({"status":{"running":true,"version":"1.0.13","mediaPort":9777,"uptimeSec":90000,)"
            R"("lanIPs":["192.168.1.4"],"cacheBytes":1536,"ffmpeg":true,"flavor":"cli"},)"
            R"("settings":{"serverName":"Den","mediaPort":9777,"startAtLogin":false,)"
            R"("passwordSet":true,"autoUpdate":true},)"
            R"("folders":[{"id":"ab","name":"Movies","path":"/m","exists":false}]})");

  // Missing and null members keep their zero values.
  auto sparse = DecodeState(nlohmann::json::parse(R"({"status": {"lanIPs": null}})"));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(
      http::EncodeJSON(ToJSON(sparse->settings)),
      R"({"serverName":"","mediaPort":0,"startAtLogin":false,"passwordSet":false,"autoUpdate":false})");
  EXPECT_TRUE(sparse->folders.empty());

  // Each row is valid JSON with one value of the wrong kind. No conversion is made: 1 is no
  // boolean, 1.5 no integer, and 99999999999 does not fit in 32 bits.
  const char* wrong[] = {
      R"([])",
      R"({"status": {"running": "yes"}})",
      R"({"status": {"uptimeSec": 1.5}})",
      R"({"status": {"lanIPs": [1]}})",
      R"({"settings": {"mediaPort": 99999999999}})",
      R"({"folders": {"id": "ab"}})",
      R"({"folders": [{"exists": 1}]})",
  };
  for (const char* w : wrong) {
    auto bad = DecodeState(nlohmann::json::parse(w));
    EXPECT_FALSE(bad) << w;
    if (!bad) {
      EXPECT_EQ(bad.error().Message().rfind("invalid answer from the server: ", 0), 0u)
          << bad.error().Message();
    }
  }
}

TEST(DecodeLogEntries, ReadsEntriesAndTreatsNullAsNone) {
  auto entries = DecodeLogEntries(nlohmann::json::parse(
      R"({"entries":[{"seq":7,"ts":"2026-01-02T03:04:05.5+01:00","level":"warn","msg":"m"}]})"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].seq, 7u);
  // The time stays the server's text, with its fraction and offset untouched.
  EXPECT_EQ((*entries)[0].ts, "2026-01-02T03:04:05.5+01:00");
  auto none = DecodeLogEntries(nlohmann::json::parse(R"({"entries":null})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A negative number is refused rather than wrapped round to a huge unsigned one.
  EXPECT_FALSE(DecodeLogEntries(nlohmann::json::parse(R"({"entries":[{"seq":-1}]})")));
}

TEST(DecodeFreedBytes, ReadsTheCountOrRefusesTheAnswer) {
  auto freed = DecodeFreedBytes(nlohmann::json::parse(R"({"freedBytes":1536})"));
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, 1536);
  // An absent count reads as 0, while text, a fraction or an answer that is no object is an error.
  auto missing = DecodeFreedBytes(nlohmann::json::parse("{}"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
  for (const char* bad : {R"({"freedBytes":"1536"})", R"({"freedBytes":1.5})", "[]"}) {
    EXPECT_FALSE(DecodeFreedBytes(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(IndentedJSON, IndentsByTwoAndEscapesMarkup) {
  // ordered_json keeps the order of insertion; a plain json object would sort "list" before
  // "name". The empty array stays on one line, and the text ends with a newline.
  nlohmann::ordered_json j;
  j["name"] = "<b>&</b>";
  j["list"] = nlohmann::ordered_json::array();
  j["nested"] = {{"n", 1}};
  EXPECT_EQ(IndentedJSON(j),
            "{\n  \"name\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\n  \"list\": [],\n"
            "  \"nested\": {\n    \"n\": 1\n  }\n}\n");
}

}  // namespace
}  // namespace lumadora::cli
