/*
 * Tests the media API from ping, sign-in and folder PINs down to the helpers that classify errors
 * and clean log values. Requests take one of two routes: over a socket to the fixture's server,
 * where routing, sign-in and request logging take part, or straight into a handler with an
 * in-memory request and a recorder, where a test picks the client address and context itself. Both
 * read the same settings store, so a test sets passwords and folders there first and then looks at
 * the next answer. Behaviour that depends on time, delay or password comparison is steered by
 * replacing hooks and the token store on the API object before the requests that need them.
 */
#include "server/media_api.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/files.h"
#include "http/http_testing.h"
#include "http/recorder.h"
#include "http/server.h"
#include "server/api_fixture.h"
#include "testutil/testutil.h"
#include "trace/trace.h"

namespace lumadora::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Req;
using http::testing::RoundTrip;

// The media API with a Wake-on-LAN address to report and a login delay that only counts.
class MediaAPITest : public testing::MediaAPIFixture {
 protected:
  // The base class has to be set up first, because the two hooks are assigned through api_
  // straight after it. The delay hook returns at once, so failed logins cost the tests no time and
  // can still be counted.
  void SetUp() override {
    MediaAPIFixture::SetUp();
    api_->wol_macs = [] { return std::vector<std::string>{"a4:83:e7:0b:1c:2d"}; };
    api_->login_delay = [this](const base::Context&) { ++delays_; };
  }

  // Hashes with cost 4, the lowest bcrypt allows, to keep each comparison quick. A failed ASSERT
  // here ends only this helper, not the test that called it.
  void SetPassword(const std::string& pw) {
    auto h = BcryptHash(pw, 4);
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(store_->Update([&](config::Config& c) { c.password_hash = *h; }).ok());
  }

  // Replaces the whole folder list. The four values of a folder in these tests are ID, name, path
  // and PIN hash, and an empty hash means the folder is open.
  void SetFolders(std::vector<config::Folder> folders) {
    ASSERT_TRUE(store_->Update([&](config::Config& c) { c.folders = folders; }).ok());
  }

  // `extra` is pasted into the request head as it stands, so every header line in it must carry
  // its own "\r\n".
  http::testing::Response get(const std::string& target, const std::string& extra = "") {
    return RoundTrip(Server().Port(), Req("GET", target, extra));
  }
  // The length is taken from `body` itself, so malformed and oversized bodies still arrive as
  // complete requests and are refused for their content.
  http::testing::Response Post(const std::string& target, const std::string& body) {
    return RoundTrip(Server().Port(), Req("POST", target,
                                          "Content-Length: " + std::to_string(body.size()) +
                                              "\r\nContent-Type: application/json\r\n") +
                                          body);
  }

  // Atomic because the hook runs on the server's threads while the test reads the count from its
  // own.
  std::atomic<int> delays_{0};
};

TEST_F(MediaAPITest, PingAnswersAndLogsOneLine) {
  SetPassword("secret");
  auto res = get("/lm/ping");
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Content-Type"), "application/json");
  auto cfg = store_->Get();
  // The body is compared as raw text, which also fixes the key order and the closing newline. The
  // server name is inserted unescaped, so this holds only while the fixture's name needs no JSON
  // escapes.
  EXPECT_EQ(res.body,
            "{\"app\":\"lumadora\",\"auth\":true,\"capabilities\":[\"mediaSearch\","
            "\"sharePIN\"],\"id\":\"" +
                cfg.server_id + "\",\"name\":\"" + cfg.server_name +
                "\",\"version\":\"1.0.13\",\"wol\":[\"a4:83:e7:0b:1c:2d\"]}\n");
  auto lines = RequestLines();
  ASSERT_EQ(lines.size(), 1u);
  // A full match, so a field added to the log line fails the test. The byte count must equal the
  // body's size, which means that headers are not part of it.
  EXPECT_TRUE(RE2::FullMatch(
      lines[0],
      RE2(R"(media request \[request=r[0-9a-z]+ operation=ping status=200 result=complete )"
          R"(bytes_sent=)" +
          std::to_string(res.body.size()) + R"( first_byte_ms=\d+\.\d duration_ms=\d+\.\d\])")))
      << lines[0];
}

// Ping answers are kept between requests; a change of the settings or of the Wake-on-LAN list
// must show in the very next answer.
TEST_F(MediaAPITest, PingFollowsSettingsAndWakeOnLANChanges) {
  // The hook and the test share this list, so assigning to *wol later changes what the API reports
  // without touching the hook itself.
  auto wol = std::make_shared<std::vector<std::string>>();
  api_->wol_macs = [wol] { return *wol; };
  auto first = nlohmann::json::parse(get("/lm/ping").body);
  EXPECT_EQ(first["auth"], false);
  EXPECT_EQ(first["wol"], nlohmann::json::array());

  SetPassword("secret");
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.server_name = "Den <&>"; }).ok());
  auto res = get("/lm/ping");
  // Looks at the raw body, since parsing would turn the escapes back into <, & and > and hide
  // whether they were sent.
  EXPECT_NE(res.body.find(R"("name":"Den \u003c\u0026\u003e")"), std::string::npos) << res.body;
  EXPECT_EQ(nlohmann::json::parse(res.body)["auth"], true);

  *wol = {"02:00:00:00:00:01"};
  EXPECT_EQ(nlohmann::json::parse(get("/lm/ping").body)["wol"],
            nlohmann::json::array({"02:00:00:00:00:01"}));
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.password_hash.clear(); }).ok());
  EXPECT_EQ(nlohmann::json::parse(get("/lm/ping").body)["auth"], false);
}

TEST_F(MediaAPITest, RouterAnswersAreNotLogged) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {Req("GET", "/lm/nope"), 404},
      {Req("GET", "/lm/login"), 405},
      {Req("GET", "/lm/ping/"), 404},
      {Req("GET", "/lm/./ping"), 301},
  };
  // None of these requests reaches a handler: unknown path, wrong method, trailing slash, and a
  // path that is redirected to its cleaned form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto res = RoundTrip(Server().Port(), c.request);
    EXPECT_EQ(res.status, c.status);
  }
  EXPECT_EQ(get("/lm/login").header.Get("Allow"), "POST");
  EXPECT_TRUE(RequestLines().empty());
  // HEAD on a GET route answers and is logged as that route.
  auto head = RoundTrip(Server().Port(), Req("HEAD", "/lm/ping"), /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Exactly one line in total: the HEAD request added it, and the five router answers before it
  // added none.
  EXPECT_EQ(RequestLines().size(), 1u);
}

TEST_F(MediaAPITest, SignInStage) {
  SetPassword("secret");
  std::string token = tokens_.Issue();
  // A Bearer header decides alone, so a wrong one gives 401 even beside a valid query token. Any
  // other scheme is passed over and the query token is used. "bearer" in lower case counts as
  // another scheme, and with no query token to fall back on it is refused.
  struct Case {
    const char* name;
    std::string target;
    std::string header;
    int status;
  } cases[] = {
      {"nothing", "/lm/shares", "", 401},
      {"bearer", "/lm/shares", "Authorization: Bearer " + token + "\r\n", 200},
      {"query", "/lm/shares?token=" + token, "", 200},
      {"other scheme then query", "/lm/shares?token=" + token, "Authorization: Basic eDp5\r\n",
       200},
      {"bearer wins over query", "/lm/shares?token=" + token, "Authorization: Bearer nope\r\n",
       401},
      {"bad token", "/lm/shares?token=abc", "", 401},
      {"lower-case scheme is another scheme", "/lm/shares",
       "Authorization: bearer " + token + "\r\n", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get(c.target, c.header);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res.body, "{\"error\":\"invalid or expired token\"}\n");
    }
  }
  // Refused requests are logged too, with their status.
  auto lines = RequestLines();
  // One line for each case, in request order, so lines[0] belongs to the case without a token.
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_NE(lines[0].find("operation=shares status=401 result=complete"), std::string::npos);
}

TEST_F(MediaAPITest, EveryPassingRequestTouchesTheKeeper) {
  SetPassword("secret");
  EXPECT_EQ(get("/lm/shares").status, 401);
  EXPECT_EQ(acquired_.load(), 0);  // refused before the keeper is touched
  EXPECT_EQ(get("/lm/shares?token=" + tokens_.Issue()).status, 200);
  EXPECT_EQ(acquired_.load(), 1);
}

TEST_F(MediaAPITest, ExpiredSessionIsRefused) {
  auto now = TokenStore::Clock::now();
  // The store reads `now` by reference, so the test moves time by changing the variable. The API
  // is given a pointer to this local object, so no request may follow once the test body has
  // ended.
  TokenStore clocked([&now] { return now; });
  api_->tokens = &clocked;
  SetPassword("secret");
  std::string token = clocked.Issue();
  EXPECT_EQ(get("/lm/shares?token=" + token).status, 200);
  // Lands exactly on the lifetime, which already counts as expired.
  now += kSessionLifetime;
  EXPECT_EQ(get("/lm/shares?token=" + token).status, 401);
}

TEST_F(MediaAPITest, Login) {
  // Without a password any decodable body gets a token.
  auto open = Post("/lm/login", "{}");
  EXPECT_EQ(open.status, 200);
  SetPassword("secret");
  // A body that cannot be decoded gives 400 and is no login attempt, while a decodable one with a
  // wrong or missing password gives 403. The oversized case is valid JSON of 70,015 bytes, so it
  // is refused for its size and not for its syntax.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"right", R"({"password":"secret"})", 200, ""},
      {"wrong", R"({"password":"Secret"})", 403, "wrong password"},
      {"missing field", R"({})", 403, "wrong password"},
      {"not json", "password=secret", 400, "invalid request body"},
      {"wrong type", R"({"password":1})", 400, "invalid request body"},
      {"not an object", R"(["secret"])", 400, "invalid request body"},
      {"too large", R"({"password":")" + std::string(70000, 'x') + "\"}", 400,
       "invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the whole table, so each case compares against its value before
    // the request. Only a 403 may add a delay.
    int delays = delays_;
    auto res = Post("/lm/login", c.body);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      auto j = nlohmann::json::parse(res.body);
      EXPECT_TRUE(tokens_.valid(j["token"].get<std::string>()));
    } else {
      EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
    }
    EXPECT_EQ(delays_ - delays, c.status == 403 ? 1 : 0);
  }
  int failed = 0;
  for (const auto& e : log_->After(0)) {
    failed += e.msg == "client login failed" && e.level == "warn";
  }
  // Two, from the wrong password and the missing field. The four 400 answers do not count as
  // failed logins.
  EXPECT_EQ(failed, 2);
}

TEST_F(MediaAPITest, SharesList) {
  SetFolders({{"a1", "Movies", "/srv/movies", ""},
              {"b2", "Kids", "/srv/kids", "$2b$10$x"},
              {"c3", "Photos & <Home>", "/srv/photos", ""}});
  // A client that does not say it understands PINs is not told about the locked folder at all.
  // With sharePIN=1 the folder appears, marked pinRequired.
  auto plain = get("/lm/shares");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(plain.body,
            "[{\"id\":\"a1\",\"name\":\"Movies\"},{\"id\":\"c3\",\"name\":\"Photos \\u0026 "
            "\\u003cHome\\u003e\"}]\n");
  auto with_pin = get("/lm/shares?sharePIN=1");
  EXPECT_EQ(
      with_pin.body,
      "[{\"id\":\"a1\",\"name\":\"Movies\"},{\"id\":\"b2\",\"name\":\"Kids\","
      "\"pinRequired\":true},{\"id\":\"c3\",\"name\":\"Photos \\u0026 \\u003cHome\\u003e\"}]\n");
  // Only the value "1" turns the PIN listing on; "true" gives the plain list.
  EXPECT_EQ(get("/lm/shares?sharePIN=true").body, plain.body);

  SetFolders({});
  EXPECT_EQ(get("/lm/shares").body, "[]\n");
}

TEST_F(MediaAPITest, UnlockShare) {
  auto pin_hash = BcryptHash("2468", 4);
  ASSERT_TRUE(pin_hash.has_value());
  SetFolders({{"a1", "Movies", "/srv/movies", ""}, {"b2", "Kids", "/srv/kids", *pin_hash}});

  auto unknown = Post("/lm/shares/zz/unlock", R"({"pin":"2468"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"unknown share\"}\n");
  // A folder without a PIN has nothing to check, so even a body that is not JSON is accepted.
  auto open = Post("/lm/shares/a1/unlock", "garbage");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "{\"token\":\"\"}\n");
  // The PIN must be a JSON string; the right digits sent as a number are refused as a bad body.
  // The next request holds the right PIN but is 1,121 bytes long, and is refused too.
  auto bad_body = Post("/lm/shares/b2/unlock", R"({"pin":2468})");
  EXPECT_EQ(bad_body.status, 400);
  auto too_big =
      Post("/lm/shares/b2/unlock", R"({"pin":"2468","x":")" + std::string(1100, 'x') + "\"}");
  EXPECT_EQ(too_big.status, 400);

  // Wrong and malformed PINs all count; a correct one after three resets the count.
  for (const char* pin : {"1111", "246", "24x8"}) {
    auto res = Post("/lm/shares/b2/unlock", std::string(R"({"pin":")") + pin + "\"}");
    EXPECT_EQ(res.status, 403) << pin;
    EXPECT_EQ(res.body, "{\"code\":\"sharePINIncorrect\",\"error\":\"Incorrect folder PIN.\"}\n");
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  }
  // Three failures are below the limit of five shown further down. If the two 400 answers above
  // counted as attempts the total would be five, and this request would be throttled.
  auto ok = Post("/lm/shares/b2/unlock", R"({"pin":"2468"})");
  ASSERT_EQ(ok.status, 200);
  std::string share_token = nlohmann::json::parse(ok.body)["token"];
  EXPECT_EQ(share_token.size(), 26u);

  // All five guesses are still answered with 403, which proves the reset: had the earlier three
  // remained, the total would reach five after the second guess and the third would get 429.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Post("/lm/shares/b2/unlock", R"({"pin":"0000"})").status, 403) << i;
  }
  // The right PIN is refused as well, so a throttled client cannot learn from the answer whether
  // it has guessed correctly.
  auto throttled = Post("/lm/shares/b2/unlock", R"({"pin":"2468"})");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.header.Get("Retry-After"), "60");
  EXPECT_EQ(throttled.body,
            "{\"code\":\"sharePINThrottled\",\"error\":\"Too many PIN attempts. Try again in a "
            "minute.\"}\n");
}

// One answer of a handler run without a socket.
struct Answer {
  int status = 0;  // 0 when nothing was written
  std::string body;
  std::string retry_after;
};

using HandlerFn = void (*)(MediaAPI&, http::ResponseWriter&, http::Request&);

// Runs `handler` on a POST from `remote` with a JSON body holding `field`: `value`; `id` is the
// route's "{id}" value.
Answer PostFrom(MediaAPI& api, HandlerFn handler, const std::string& remote,
                const std::string& field, const std::string& value, const std::string& id = "",
                base::Context ctx = base::Context::Background()) {
  // The path is never routed, because the handler is called directly; what the router would supply
  // is set by hand below. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  auto req = http::Request::New("POST", "/lm/any");
  EXPECT_TRUE(req.has_value());
  req->SetRemoteAddr(remote);
  req->SetPathValue("id", id);
  req->SetContext(std::move(ctx));
  const std::string body = nlohmann::json{{field, value}}.dump();
  // The lambda keeps its own copy of the body, and it ignores its argument: every call returns the
  // whole text.
  req->SetBody([body](uint64_t) -> base::Result<std::string> { return body; }, body.size());
  http::ResponseRecorder rec;
  handler(api, rec, *req);
  return {rec.Code(), rec.Body(), rec.SentHeader().Get("Retry-After")};
}

// Lets a test choose the client address, which a socket test cannot do because its connections all
// come from this machine.
Answer LoginFrom(MediaAPI& api, const std::string& remote, const std::string& password) {
  return PostFrom(api, HandleLogin, remote, "password", password);
}

TEST_F(MediaAPITest, LoginThrottlePerAddress) {
  auto now = TokenStore::Clock::now();
  TokenStore clocked([&now] { return now; });
  api_->tokens = &clocked;
  SetPassword("secret");
  std::atomic<int> compared{0};
  // Counts and then runs the real comparison, so results stay true and a refusal made without
  // comparing shows up as an unchanged count.
  api_->bcrypt_matches = [&](const std::string& hash, std::string_view secret) {
    ++compared;
    return BcryptMatches(hash, secret);
  };
  // The time of the first failure. The ten failures fall at 0 to 9 seconds after it, and the
  // checks at 59 and 60 seconds below are measured from here.
  const auto first = now;
  for (int i = 0; i < 10; ++i) {
    // The port changes with each connection; the address is what counts.
    auto res = LoginFrom(*api_, "192.0.2.7:" + std::to_string(40000 + i), "guess");
    EXPECT_EQ(res.status, 403) << i;
    now += 1s;
  }
  EXPECT_EQ(compared.load(), 10);
  EXPECT_EQ(delays_.load(), 10);

  struct Case {
    const char* name;
    std::string remote;
    int status;
  } cases[] = {
      {"right password from the guessing address", "192.0.2.7:50000", 429},
      {"same address mapped into IPv6", "[::ffff:192.0.2.7]:50001", 429},
      {"another address", "198.51.100.1:50002", 200},
      {"an IPv6 address", "[2001:db8::1]:50003", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = compared;
    auto res = LoginFrom(*api_, c.remote, "secret");
    EXPECT_EQ(res.status, c.status);
    if (c.status == 429) {
      EXPECT_EQ(res.body,
                "{\"code\":\"loginThrottled\",\"error\":\"Too many sign-in attempts. Try again "
                "in a minute.\"}\n");
      EXPECT_EQ(res.retry_after, "60");
      EXPECT_EQ(compared - before, 0);  // refused without a comparison
    } else {
      EXPECT_EQ(compared - before, 1);
      EXPECT_EQ(res.retry_after, "");
    }
  }
  EXPECT_EQ(delays_.load(), 10);  // refusals are not delayed

  // A minute after the first failure the address may try again; signing in clears its count.
  now = first + 59s;
  EXPECT_EQ(LoginFrom(*api_, "192.0.2.7:1", "secret").status, 429);
  now = first + 60s;
  EXPECT_EQ(LoginFrom(*api_, "192.0.2.7:1", "secret").status, 200);
  // Nine failures are one short of the limit, so the sign-in after them works. If it did not clear
  // the count, the second guess of the next loop would already be refused; instead all ten are
  // compared, and only the request after them gets 429.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(LoginFrom(*api_, "192.0.2.7:1", "guess").status, 403) << i;
  }
  EXPECT_EQ(LoginFrom(*api_, "192.0.2.7:1", "secret").status, 200);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(LoginFrom(*api_, "192.0.2.7:1", "guess").status, 403) << "after sign-in " << i;
  }
  EXPECT_EQ(LoginFrom(*api_, "192.0.2.7:1", "secret").status, 429);

  // Without a password there is nothing to guess, and nothing is refused.
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.password_hash.clear(); }).ok());
  // The clock has not moved since the refusal above, so it is the removed password and not the
  // passing of time that lets this address in.
  EXPECT_EQ(LoginFrom(*api_, "192.0.2.7:1", "").status, 200);
}

// Sign-in and PIN unlock share one gate: with one place, a comparison never starts while
// another runs, and a request whose client left stops waiting without comparing.
TEST_F(MediaAPITest, SecretComparisonsPassOneGate) {
  auto pin_hash = BcryptHash("2468", 4);
  ASSERT_TRUE(pin_hash.has_value());
  SetFolders({{"b2", "Kids", "/srv/kids", *pin_hash}});
  SetPassword("secret");
  api_->bcrypt_gate = std::make_shared<CountingGate>(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  int inside = 0;
  int most = 0;
  // Holds every comparison inside until the test sets `release`. The wait gives up the mutex, so a
  // second comparison could enter and raise `most` to 2 if the gate let it through. `mu` guards
  // calls, inside, most and release.
  api_->bcrypt_matches = [&](const std::string& hash, std::string_view secret) {
    std::unique_lock lock(mu);
    ++calls;
    most = std::max(most, ++inside);
    cv.wait(lock, [&] { return release; });
    --inside;
    return BcryptMatches(hash, secret);
  };
  auto count_calls = [&] {
    std::lock_guard lock(mu);
    return calls;
  };
  // Kept as two names (not a structured binding) so that the lambdas below may capture them.
  auto made = base::Context::WithCancel(base::Context::Background());
  const base::Context ctx = made.first;
  const base::Context::CancelFunc cancel = made.second;
  Answer login;
  Answer unlock;
  Answer left;
  std::vector<std::jthread> threads;
  // Whatever fails below, every comparison is let go and every thread joined.
  struct Finally {
    // Declared after `threads`, so it is destroyed before them. Without it a failed ASSERT would
    // leave a comparison waiting for `release`, and the jthread destructor would join it forever.
    // It also runs after a successful test, so its steps have to bear being repeated.
    std::function<void()> fn;
    ~Finally() { fn(); }
  } let_go{[&] {
    // The order matters: waiting requests are cancelled and held comparisons let go before clear()
    // joins the threads.
    cancel();
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    threads.clear();
  }};

  // Takes the gate's only place and keeps it, so that the requests started later have to queue.
  threads.emplace_back([&] { login = LoginFrom(*api_, "192.0.2.7:1", "secret"); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return count_calls() == 1; }, 30s));
  threads.emplace_back(
      [&] { unlock = PostFrom(*api_, HandleUnlockShare, "192.0.2.8:1", "pin", "2468", "b2"); });
  // The second condition ends the wait early if the gate lets the unlock through, so that the
  // checks below report it without 30 seconds of waiting.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return api_->bcrypt_gate->Waiting() == 1 || count_calls() > 1; }, 30s));
  EXPECT_EQ(count_calls(), 1);  // the unlock waits in line
  EXPECT_EQ(api_->bcrypt_gate->Waiting(), 1u);

  threads.emplace_back(
      [&] { left = PostFrom(*api_, HandleLogin, "192.0.2.9:1", "password", "secret", "", ctx); });
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return api_->bcrypt_gate->Waiting() == 2 || count_calls() > 1; }, 30s));
  cancel();
  // Joins only the cancelled request. It has to return while the first comparison still holds the
  // place, which shows that cancelling alone ends the wait.
  threads.back().join();
  EXPECT_EQ(left.status, 0);  // nothing is written to a client that left
  EXPECT_EQ(api_->bcrypt_gate->Waiting(), 1u);
  EXPECT_EQ(count_calls(), 1);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  threads.clear();
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(unlock.status, 200);
  // Read without the mutex, as every thread has been joined. Two calls are the login and the
  // unlock; the request whose client left never compared anything.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(api_->bcrypt_gate->Inside(), 0u);
}

TEST(ClientAddress, Table) {
  // The port and the brackets are dropped, and an IPv4 address mapped into IPv6 becomes plain
  // IPv4, so that one client has one key. Input without a port comes back unchanged: the last
  // group of 2001:db8::7 is not mistaken for one.
  struct Case {
    std::string remote;
    std::string want;
  } cases[] = {
      {"192.0.2.7:51234", "192.0.2.7"},
      {"[::1]:80", "::1"},
      {"[2001:db8::7]:443", "2001:db8::7"},
      {"[::ffff:192.0.2.7]:51234", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8::7", "2001:db8::7"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(ClientAddress(c.remote), c.want);
  }
}

// Runs a handler through the share stage without a socket.
struct StageRun {
  int status;
  std::string body;
  std::string cache_control;
  // The folder the inner handler was given. It keeps its default value when the stage refuses the
  // request, since the handler then does not run.
  config::Folder seen;
};

StageRun RunShareStage(std::shared_ptr<MediaAPI> api, const std::string& target,
                       const std::string& header_token = "") {
  StageRun out{};
  // The inner handler asks for public caching on every run, so a test can see where the share
  // stage lets that stand and where it enforces no-store. Capturing `out` by reference works
  // because the handler runs before this function returns.
  auto h = ShareAccess(api, [&](http::ResponseWriter& w, http::Request& r) {
    out.seen = RequestShare(r);
    SetShareCacheControl(w, r, "public, max-age=86400");
    w.WriteHeader(204);
  });
  auto req = http::Request::New("GET", target);
  EXPECT_TRUE(req.has_value());
  if (!header_token.empty()) {
    req->MutableHeader().Set("X-Lumadora-Share-Token", header_token);
  }
  http::ResponseRecorder rec;
  h(rec, *req);
  out.status = rec.Code();
  out.body = rec.Body();
  out.cache_control = rec.SentHeader().Get("Cache-Control");
  return out;
}

TEST_F(MediaAPITest, ShareStage) {
  // No PIN is compared in this test, so the hash can be any text; what matters is that it differs
  // from the one set at the end.
  config::Folder kids{"b2", "Kids", "/srv/kids", "$2b$10$first"};
  SetFolders({{"a1", "Movies", "/srv/movies", ""}, kids});

  auto open = RunShareStage(api_, "/lm/list?share=a1");
  EXPECT_EQ(open.status, 204);
  EXPECT_EQ(open.seen.path, "/srv/movies");
  EXPECT_EQ(open.cache_control, "public, max-age=86400");

  auto unknown = RunShareStage(api_, "/lm/list?share=zz");
  EXPECT_EQ(unknown.status, 204);  // the handler's path resolution refuses it
  EXPECT_EQ(unknown.seen.id, "");

  auto locked = RunShareStage(api_, "/lm/list?share=b2");
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body,
            "{\"code\":\"sharePINRequired\",\"error\":\"This folder requires a PIN.\"}\n");
  EXPECT_EQ(locked.cache_control, "no-store");

  std::string tok = tokens_.IssueSharePINGrant(kids);
  auto by_query = RunShareStage(api_, "/lm/list?share=b2&shareToken=" + tok);
  EXPECT_EQ(by_query.status, 204);
  EXPECT_EQ(by_query.cache_control, "no-store");  // a PIN folder's answers are never cached
  // The same grant sent as a header works like the query parameter, and on the next line it does
  // no harm when sent for an open folder.
  EXPECT_EQ(RunShareStage(api_, "/lm/list?share=b2", tok).status, 204);
  EXPECT_EQ(RunShareStage(api_, "/lm/list?share=a1", tok).status, 204);

  // A new PIN invalidates the grant at once.
  kids.pin_hash = "$2b$10$second";
  // The folder keeps its ID and only the hash changes, so a grant must be tied to the hash it was
  // issued for.
  SetFolders({kids});
  EXPECT_EQ(RunShareStage(api_, "/lm/list?share=b2", tok).status, 403);
}

TEST(StatusWriter, FirstStatusWinsAndWritesAreCounted) {
  http::ResponseRecorder rec;
  StatusWriter sw(rec, StatusWriter::Clock::now());
  EXPECT_EQ(sw.Status(), 0);
  sw.WriteHeader(404);
  sw.WriteHeader(500);
  // The body follows the first status, 404; the later 500 changed neither what was sent nor what
  // is reported.
  ASSERT_TRUE(sw.Write("abc").has_value());
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(sw.Status(), 404);
  EXPECT_EQ(sw.BytesSent(), 3);
  EXPECT_GT(sw.WriteStarted().count(), 0);

  http::ResponseRecorder rec2;
  StatusWriter implicit(rec2, StatusWriter::Clock::now());
  // Even an empty write settles the status as 200 and passes it on to the wrapped writer.
  ASSERT_TRUE(implicit.Write("").has_value());
  EXPECT_EQ(implicit.Status(), 200);
  EXPECT_EQ(rec2.Code(), 200);
}

TEST(ResponseResult, Table) {
  auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto live = base::Context::Background();
  // A cancelled context outweighs the error, so EPIPE reads as client_cancelled there and as
  // client_disconnected with a live context. The errno is also found beneath a wrapping message.
  struct Case {
    const char* name;
    base::Context ctx;
    base::Error err;
    const char* want;
  } cases[] = {
      {"complete", live, base::Error(), "complete"},
      {"cancelled wins", cancelled, base::Error::Errno(EPIPE, "write"), "client_cancelled"},
      {"pipe", live, base::Error::Errno(EPIPE, "write"), "client_disconnected"},
      {"reset wrapped", live, base::Error::Wrap("send", base::Error::Errno(ECONNRESET, "write")),
       "client_disconnected"},
      {"other", live, base::Error::Errno(EIO, "read"), "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResponseResult(c.ctx, c.err), c.want);
  }
}

TEST(Observe, NoStatusNothingWrittenAndCancelled) {
  auto log = logbuf::Logger::NewAsyncWithWriter(nullptr);
  auto api = std::make_shared<MediaAPI>();
  api->log = log;
  struct Case {
    const char* name;
    bool cancel;
    const char* want;
  } cases[] = {
      {"silent handler", false, "status=200 result=complete bytes_sent=0 first_byte_ms=0.0"},
      {"client gone", true, "status=499 result=client_cancelled bytes_sent=0 first_byte_ms=0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    // The handler writes no answer, so status and result must come from Observe itself: 200 for a
    // live context, and 499 when the client has gone.
    auto h = Observe(api, "list", [&](http::ResponseWriter&, http::Request& r) {
      trace::Note(r.Context(), "media=0123456789abcdef");
    });
    auto req = http::Request::New("GET", "/lm/list");
    ASSERT_TRUE(req.has_value());
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    req->SetContext(ctx);
    if (c.cancel) {
      cancel();
    }
    http::ResponseRecorder rec;
    h(rec, *req);
    auto entries = log->After(0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "info");
    EXPECT_NE(entries[0].msg.find(c.want), std::string::npos) << entries[0].msg;
    // The note must close the line: " media=" is 7 characters, the value 16 and the bracket 1,
    // which makes 24.
    EXPECT_EQ(entries[0].msg.substr(entries[0].msg.size() - 24), " media=0123456789abcdef]");
    cancel();
  }
}

TEST(Observe, ClientClosingMidAnswer) {
  auto log = logbuf::Logger::NewAsyncWithWriter(nullptr);
  auto api = std::make_shared<MediaAPI>();
  api->log = log;
  std::atomic<bool> wrote{false};
  http::testing::TestServer srv(
      Observe(api, "stream", [&](http::ResponseWriter& w, http::Request& r) {
        std::string chunk(size_t{64} * 1024, 'x');
        // Writes without end, so the handler returns only once the context is done or a write
        // fails, both of which follow from the client leaving.
        while (!r.Context().Done()) {
          if (!w.Write(chunk)) {
            break;
          }
          wrote = true;
        }
      }));
  {
    http::testing::Conn conn(srv.Port());
    ASSERT_TRUE(conn.Send(Req("GET", "/lm/stream")));
    // Closing before the first chunk has been written could leave bytes_sent at 0, which the
    // pattern below does not accept.
    ASSERT_TRUE(testutil::WaitUntil([&] { return wrote.load(); }, 5s));
    conn.Close(/*reset=*/true);
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return !log->After(0).empty(); }, 5s));
  std::string line = log->After(0)[0].msg;
  // Whichever the server noticed first, the failed write or the closed socket, the line says
  // the client left, and counts what went out before.
  EXPECT_TRUE(RE2::PartialMatch(
      line, RE2("status=200 result=(client_disconnected|client_cancelled) bytes_sent=[1-9]")))
      << line;
}

TEST(SafeLogToken, Table) {
  // Values are trimmed, lower-cased and cut to 96 characters, and blank input becomes "unknown". A
  // replaced character gives one underscore however many bytes it has, as "ß" shows, and a stray
  // byte also gives one. The last input is joined from two literals because "\xffb" would be read
  // as a single longer hex escape.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {" H.264 ", "h_264"},
      {"", "unknown"},
      {" \t", "unknown"},
      {std::string(200, 'A'), std::string(96, 'a')},
      {"aac,mp3+x_y-z", "aac,mp3+x_y-z"},
      {"Ünïcode", "_n_code"},
      {"ß", "_"},
      {std::string("a\xff") + "b", "a_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeLogToken(c.in), c.want);
  }
}

TEST(SharePathsOverlap, Table) {
  testutil::TempDir dir;
  const std::string root = dir.Path();
  ASSERT_TRUE(base::MkdirAll(root + "/Media/Movies", 0755).ok());
  ASSERT_TRUE(base::MkdirAll(root + "/Other", 0755).ok());
  ASSERT_EQ(symlink((root + "/Media/Movies").c_str(), (root + "/Other/link").c_str()), 0);
  // Letter case is ignored, and a path only contains another at a whole component, so Media does
  // not contain Media2. Links are followed, so Other/link overlaps with Media, but a path that
  // does not exist is not resolved: Other/link/missing overlaps with nothing here.
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {root + "/Media", root + "/media/movies", true},
      {root + "/media/Movies", root + "/MEDIA", true},
      {root + "/Media", root + "/Media", true},
      {root + "/Media", root + "/Other", false},
      {root + "/Media", root + "/Media2", false},
      {root + "/Media", root + "/Other/link", true},
      {root + "/Other/link", root + "/Media/Movies", true},
      {root + "/Other/link/missing", root + "/Media/Movies", false},
      {root + "/missing", root + "/Other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(SharePathsOverlap(c.a, c.b), c.want);
    // The answer must not depend on which folder is named first, so each pair is checked both ways
    // round.
    EXPECT_EQ(SharePathsOverlap(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace lumadora::server
