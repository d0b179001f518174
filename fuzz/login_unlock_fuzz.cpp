// The JSON bodies of sign-in and of unlocking a PIN folder, through the media API's whole
// handler (router, observing and sign-in stages) with a password and a PIN set.
//
// Input: one byte choosing the route (login, or unlock of a folder with a PIN, one without, an
// unknown one), how the session token travels and whether every token and attempt count is
// forgotten first; the rest is the body. Wrong passwords spend no time here: the login
// delay is replaced, so the failure path runs at full speed.
//
// Checked: every answer is one line of JSON with a status the route documents; a session token
// is handed out only for the right password and a folder grant only for the right PIN, and
// each is valid when it comes back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz/fuzz_support.h"
#include "http/recorder.h"
#include "http/request.h"
#include "logbuf/logbuf.h"
#include "server/media_api.h"
#include "server/tokens.h"

namespace http = lumadora::http;
namespace server = lumadora::server;
namespace config = lumadora::config;

namespace {

constexpr const char* kPassword = "secret";
constexpr const char* kPIN = "2468";

struct World {
  std::string dir;
  std::unique_ptr<config::Store> store;
  std::unique_ptr<server::TokenStore> tokens;
  std::shared_ptr<server::MediaAPI> api;
  http::Handler handler;
  config::Folder pin_folder;
  std::string session;  // a session token valid until the clock next jumps
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World();
    char tmpl[] = "/tmp/lumadora-login-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    world->dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TheWorld().dir, ec);
    });
    auto store = config::Store::Load(world->dir);
    FUZZ_CHECK(store.has_value());
    world->store = std::move(*store);
    // The cheapest cost bcrypt allows keeps each comparison near a millisecond.
    auto password_hash = server::BcryptHash(kPassword, 4);
    auto pin_hash = server::BcryptHash(kPIN, 4);
    FUZZ_CHECK(password_hash.has_value() && pin_hash.has_value());
    world->pin_folder = {"b2b2b2b2", "Kids", "/srv/kids", *pin_hash};
    FUZZ_CHECK(world->store
                   ->Update([&](config::Config& c) {
                     c.password_hash = *password_hash;
                     c.folders = std::vector<config::Folder>{
                         {"a1a1a1a1", "Films", "/srv/films", ""}, world->pin_folder};
                   })
                   .ok());

    world->tokens = std::make_unique<server::TokenStore>();
    world->api = std::make_shared<server::MediaAPI>();
    world->api->cfg = world->store.get();
    world->api->log = lumadora::logbuf::Logger::NewAsyncWithWriter(nullptr);
    world->api->tokens = world->tokens.get();
    world->api->version = "1.0.13";
    world->api->wol_macs = [] { return std::vector<std::string>{}; };
    world->api->login_delay = [](const lumadora::base::Context&) {};
    world->handler = server::NewMediaHandler(world->api);
    return world;
  }();
  return *w;
}

// The string field `key` of the JSON object `body`, or "" when there is none.
std::string Field(const std::string& body, const char* key) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) {
    return "";
  }
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  lumadora::fuzz::InputReader in(data, size);
  const uint8_t mode = in.Byte();
  const std::string body(in.Rest());

  // Forgetting every token, grant and attempt count now and then keeps the tables from growing
  // without end; the inputs in between let PIN attempts add up to the throttle.
  static uint64_t runs = 0;
  if ((mode & 0x80) != 0 || ++runs % 64 == 0 || world.session.empty()) {
    world.tokens->Clear();
    world.session = world.tokens->Issue();
  }

  const bool login = (mode & 1) == 0;
  static constexpr const char* kShares[] = {"b2b2b2b2", "a1a1a1a1", "zz"};
  const std::string share = kShares[((mode >> 1) & 3) % 3];
  std::string target = login ? "/lm/login" : "/lm/shares/" + share + "/unlock";
  const int token_way = (mode >> 3) & 3;  // header, query, none, a wrong one
  if (!login && token_way == 1) {
    target += "?token=" + world.session;
  }
  auto req = http::Request::New("POST", target);
  FUZZ_CHECK(req.has_value());
  if (!login && token_way == 0) {
    req->MutableHeader().Set("Authorization", "Bearer " + world.session);
  } else if (!login && token_way == 3) {
    req->MutableHeader().Set("Authorization", "Bearer " + std::string(64, '0'));
  }
  req->MutableHeader().Set("Content-Type", "application/json");
  req->SetBody([body](uint64_t) -> lumadora::base::Result<std::string> { return body; },
               body.size());

  http::ResponseRecorder rec;
  world.handler(rec, *req);
  // The log lines of one input go with it, the mirror thread's copies included: memory an input
  // leaves behind, or frees only after it, makes the fuzzer scan for leaks after every run.
  FUZZ_CHECK(world.api->log->FlushMirror(std::chrono::seconds(30)));
  world.api->log->Clear();

  const int code = rec.Code();
  const std::string& answer = rec.Body();
  FUZZ_CHECK_TEXT(!answer.empty() && answer.back() == '\n' &&
                      nlohmann::json::accept(answer.substr(0, answer.size() - 1)) &&
                      answer.find('\n') == answer.size() - 1,
                  body, answer);
  const std::set<int> allowed =
      login ? std::set<int>{200, 400, 403} : std::set<int>{200, 400, 401, 403, 404, 429};
  FUZZ_CHECK_TEXT(allowed.count(code) == 1, body, answer);
  if (!login && token_way >= 2) {
    FUZZ_CHECK_TEXT(code == 401, body, answer);
  }
  if (code != 200) {
    return 0;
  }
  const std::string token = Field(answer, "token");
  if (login) {
    FUZZ_CHECK_TEXT(Field(body, "password") == kPassword, body, answer);
    FUZZ_CHECK_TEXT(world.tokens->valid(token), body, answer);
  } else if (share == world.pin_folder.id) {
    FUZZ_CHECK_TEXT(Field(body, "pin") == kPIN, body, answer);
    FUZZ_CHECK_TEXT(world.tokens->PermitsShare(token, world.pin_folder), body, answer);
  } else {
    // A folder without a PIN needs no grant, whatever the body.
    FUZZ_CHECK_TEXT(share == "a1a1a1a1" && token.empty(), body, answer);
  }
  return 0;
}
