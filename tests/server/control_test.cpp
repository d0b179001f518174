/*
 * Drives the settings API from its small helpers up to whole requests. The host, text, body and
 * peer helpers are called directly with tables of inputs, and the routes are reached with raw HTTP
 * over loopback through the fixture's Call and Raw. A route test sets deps_ and the store first,
 * because the first request builds the Control from deps_, and a test that changes the parts later
 * drops server and Control so that the next request rebuilds them. Effects are checked from
 * several sides: the answer, the settings file, the store in memory, the log, the token store and
 * the fake responder's entries.
 */
#include "server/control.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "http/listener.h"
#include "media/engine.h"
#include "server/control_fixture.h"
#include "server/json_body.h"
#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Response;
using testing::ControlFixture;

// The keys of a JSON object, in the order the text holds them.
std::vector<std::string> KeysInOrder(const std::string& object_text) {
  // The ordered variant is needed because plain nlohmann::json sorts its keys, which would hide a
  // change of order. Exceptions are off, so text that is no JSON yields a discarded value and then
  // an empty list, and the caller's comparison fails instead of the test throwing.
  auto j = nlohmann::ordered_json::parse(object_text, nullptr, false);
  std::vector<std::string> keys;
  if (j.is_object()) {
    for (const auto& item : j.items()) {
      keys.push_back(item.key());
    }
  }
  return keys;
}

TEST(ControlGuard, LoopbackHosts) {
  struct Case {
    const char* host;
    bool passes;
  } cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"127.1", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1%lo", false},
      {"evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(LoopbackHost(c.host), c.passes);
  }
}

TEST(ControlText, TrimUnicodeSpace) {
  // Inputs are UTF-8 bytes. The literal with the no-break space is split after \xA0 because a hex
  // escape runs on over hex digits and would swallow the "De" of "Den". Space between words stays,
  // and input of nothing but space becomes the empty string.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Den  ", "Den"},
      {"\t\n Den\r\n", "Den"},
      {"\xC2\xA0"
       "Den\xE3\x80\x80",
       "Den"},  // no-break space, ideographic space
      {"Living Room", "Living Room"},
      {"   ", ""},
      {"\xE2\x80\x83", ""},  // em space
      {"\xFF"
       "x ",
       "\xFF"
       "x"},  // an invalid byte is not space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want);
  }
}

// Reading ends with the first complete value, so whatever follows it cannot make the body fail.
// That first value must be an object or null; arrays and strings are refused, as is a body that
// ends before the value does.
TEST(ControlBody, FirstValueCounts) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
  } cases[] = {
      {"object", R"({"a":1})", true},
      {"trailing garbage after the value", R"({"a":1} and then {"b")", true},
      {"two objects", R"({"a":1}{"a":2})", true},
      {"null counts as no members", "null", true},
      {"blank", "  ", false},
      {"empty", "", false},
      {"cut short", R"({"a":)", false},
      {"array", "[1]", false},
      {"string", R"("x")", false},
      {"invalid UTF-8 inside a string", "{\"a\":\"\xFF\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = DecodeFirstObject(c.body);
    EXPECT_EQ(v.has_value(), c.ok);
  }
  // Acceptance alone would not tell which of the two objects was taken; the value 1 shows that it
  // was the first.
  auto two = DecodeFirstObject(R"({"a":1}{"a":2})");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)["a"], 1);
}

// The member readers answer on two levels. The outer result fails when the member has the wrong
// type; the inner optional is empty when the member is missing or null. A caller can therefore
// leave a setting alone for an absent member and still refuse a malformed one.
TEST(ControlBody, MemberTypes) {
  auto obj = DecodeFirstObject(
      R"({"s":"x","i":9000,"big":18446744073709551615,"f":1.5,"e":1e3,"neg":-4,"b":true,"n":null,)"
      R"("arr":["a",null],"badarr":["a",1]})");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(StringMember(*obj, "s").value(), "x");
  // The outer value() succeeds here and the inner optional is empty: a missing member is no error.
  EXPECT_FALSE(StringMember(*obj, "missing").value().has_value());
  EXPECT_FALSE(StringMember(*obj, "n").value().has_value());
  EXPECT_FALSE(StringMember(*obj, "i").has_value());
  EXPECT_EQ(IntMember(*obj, "i").value(), 9000);
  EXPECT_EQ(IntMember(*obj, "neg").value(), -4);
  // "big" is 2^64 - 1, beyond a signed 64-bit integer. "e" is 1e3, which equals 1000 but is parsed
  // as a floating-point number, so the way a number is written decides, not whether its value is
  // whole.
  for (const char* bad : {"big", "f", "e", "s", "b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IntMember(*obj, bad).has_value());
  }
  EXPECT_EQ(BoolMember(*obj, "b").value(), true);
  EXPECT_FALSE(BoolMember(*obj, "s").has_value());
  // A null element turns into an empty string and keeps its place, while an element of another
  // type, such as the 1 in "badarr", fails the whole array.
  EXPECT_EQ(StringArrayMember(*obj, "arr").value(), (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(StringArrayMember(*obj, "badarr").has_value());
  EXPECT_FALSE(StringArrayMember(*obj, "s").has_value());
}

// A loopback connection whose client end belongs to a forked child running as `uid` (which stays
// connected until `release` is closed), and the server's end of it.
struct ForeignConnection {
  base::UniqueFd server_end;
  // The write end of a pipe on which the child blocks. Nothing is ever written to it; closing it
  // gives the child end-of-file, which is its signal to exit.
  base::UniqueFd release;
  // Stays -1 when the constructor returns before the fork, which keeps the destructor from waiting
  // for a process that was never started.
  pid_t child = -1;

  // Failures are reported with ADD_FAILURE and a plain return, since the ASSERT macros return a
  // value and cannot be used in a constructor. An object given up early has no valid server_end.
  explicit ForeignConnection(uid_t uid, gid_t gid) {
    // Port 0 lets the kernel choose a free port. The socket listens before the fork, so the
    // child's connect can complete from the backlog even if the parent has not reached accept yet.
    auto l = http::Listener::Listen("127.0.0.1", 0);
    if (!l) {
      ADD_FAILURE() << l.error().Message();
      return;
    }
    int hold[2];
    if (::pipe(hold) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    const uint16_t port = l->Port();
    child = ::fork();
    // The child first closes its own copy of the pipe's write end; with that copy open, its read
    // below would never see end-of-file. It leaves through _exit on each path, so that the test
    // program's exit handlers and buffered output, copied by the fork, do not run twice.
    if (child == 0) {
      ::close(hold[1]);
      // The group has to change first: once setuid has given up root, the process may no longer
      // switch its group. The distinct exit codes 2 and 3 tell a failed change of user from a
      // failed connect.
      if (::setgid(gid) != 0 || ::setuid(uid) != 0) {
        ::_exit(2);
      }
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::_exit(3);
      }
      // Blocks until end-of-file, which keeps the client's socket open, and owned by the wanted
      // user, while the cases examine the server's end.
      char c;
      (void)::read(hold[0], &c, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(hold[0]);
    release = base::UniqueFd(hold[1]);
    server_end = base::UniqueFd(::accept(l->Fd(), nullptr, nullptr));
    EXPECT_TRUE(server_end.valid());
  }
  ~ForeignConnection() {
    // The pipe must close before the wait, or parent and child would wait for each other. A child
    // forked later inherits the write ends of connections made earlier, so connections have to go
    // in the reverse order of their creation, as locals in one scope do. The waitpid also reaps
    // the child, so none is left as a zombie.
    release.Reset();
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
    }
  }
};

TEST(ControlPeer, OnlyTheServersUserAndRootGetIn) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Starting a child under another uid takes root, so without it the test fails here with an
  // explanation rather than later in a fork.
  ASSERT_EQ(::geteuid(), 0u) << "the refusal needs a second account; tests run as root";
  // The socket's user is fixed when the child creates it, after the change of uid, so the peer is
  // seen as "nobody" although the process was forked by root.
  ForeignConnection from_nobody(nobody->pw_uid, nobody->pw_gid);
  ForeignConnection from_root(0, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  base::UniqueFd not_a_socket(pipe_fds[0]);
  base::UniqueFd other_end(pipe_fds[1]);
  // `self` is the user the server is taken to run as and `fd` the server's end of the connection.
  // The key always names the peer: root connecting to a server of uid 4242 counts under "uid:0",
  // not under 4242.
  struct Case {
    const char* name;
    int fd;
    uid_t self;
    std::string key;    // the key it counts under, "" when refused
    const char* debug;  // what the refusal reports, as a prefix
  } cases[] = {
      {"root connecting to root", from_root.server_end.get(), 0, "uid:0", ""},
      {"root connecting to another user's server", from_root.server_end.get(), 4242, "uid:0", ""},
      {"another user", from_nobody.server_end.get(), 0, "",
       "control connection refused [peer_uid="},
      {"the server's own user", from_nobody.server_end.get(), nobody->pw_uid,
       "uid:" + std::to_string(nobody->pw_uid), ""},
      {"no socket at all", not_a_socket.get(), 0, "",
       "control connection refused: its user is unknown: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // A refusal comes back without a key and is mapped to "", which no accepted peer has as its
    // key. The callback collects the debug lines: an accepted peer must leave none and a refused
    // one exactly one, compared by prefix because its tail carries a uid or a system error.
    EXPECT_EQ(ControlPeerKey(c.fd, c.self, [&](std::string_view l) { lines.emplace_back(l); })
                  .value_or(""),
              c.key);
    if (!c.key.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.debug, 0), 0u) << lines[0];
    }
  }
}

class ControlTest : public ControlFixture {
 protected:
  // A request with the given Host header value and optionally the settings page's header.
  Response WithHost(const std::string& host, const std::string& target, bool ui_header,
                    const std::string& ui_line = "X-Lumadora-UI: 1\r\n") {
    // Written by hand because Call sends a correct Host and the page's header with each request,
    // and the guard tests have to vary both. The Host value goes out as given, so an empty `host`
    // still sends the header, with no value.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (ui_header) {
      req += ui_line;
    }
    return Raw(req + "\r\n");
  }

  // Read from disk, not from the store's memory: comparing the text before and after a request
  // also shows a write that the parsed settings would not reveal.
  std::string ConfigText() { return testutil::ReadText(store_->Path()); }

  // Makes every save of the settings fail, for root too: a directory stands where the store
  // writes its temporary file.
  void BreakSaving() { ASSERT_TRUE(base::MkdirAll(store_->Path() + ".tmp", 0755).ok()); }
};

TEST_F(ControlTest, GuardRefusesForeignHostsAndPagesWithoutTheHeader) {
  // Must be set before CtlPort() below, which builds the Control from deps_ and starts serving.
  deps_.ui = [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html");
    w.WriteHeader(200);
    (void)w.Write("page");
  };
  const std::string port = std::to_string(CtlPort());
  // API routes need both a loopback Host and the header with some value; the page needs the Host
  // alone. The port inside Host does not matter: "[::1]:9799" passes whatever port the server was
  // given. The header's name is matched without regard to case, and "yes" does as well as "1", but
  // an empty value counts as no header.
  struct Case {
    std::string name;
    std::string host;
    std::string target;
    bool header;
    int status;
    std::string ui_line = "X-Lumadora-UI: 1\r\n";
  } cases[] = {
      {"loopback address with the header", "127.0.0.1:" + port, "/api/state", true, 200},
      {"localhost with the header", "localhost:" + port, "/api/state", true, 200},
      {"IPv6 loopback with port", "[::1]:9799", "/api/state", true, 200},
      {"IPv4-mapped loopback without port", "[::ffff:127.0.0.1]", "/api/state", true, 200},
      {"IPv4-mapped loopback with port", "[::ffff:127.0.0.1]:9799", "/api/state", true, 200},
      {"any value of the header", "127.0.0.1", "/api/state", true, 200, "x-lumadora-ui: yes\r\n"},
      {"no header", "127.0.0.1:" + port, "/api/state", false, 403},
      {"empty header", "127.0.0.1:" + port, "/api/state", true, 403, "X-Lumadora-UI:\r\n"},
      {"upper-case name", "LOCALHOST:" + port, "/api/state", true, 403},
      {"short address form", "127.1:" + port, "/api/state", true, 403},
      {"fully qualified localhost", "localhost.:" + port, "/api/state", true, 403},
      {"an attacker's name", "attacker.example:" + port, "/api/state", true, 403},
      {"empty host", "", "/api/state", true, 403},
      {"page from a foreign host", "attacker.example", "/", true, 403},
      {"page needs no header", "127.0.0.1:" + port, "/", false, 200},
      {"unknown API path falls to the page", "127.0.0.1", "/api/nothing", true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = WithHost(c.host, c.target, c.header, c.ui_line);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.status, c.status);
    // Both reasons for a refusal give the same plain-text answer, so the caller cannot tell a
    // wrong Host from a missing header.
    if (c.status == 403) {
      EXPECT_EQ(resp.body, "forbidden\n");
      EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ControlTest, UnknownRoutesAndMethodsReachThePage) {
  // Echoes method and path, which proves that the request arrived here unchanged. A known path
  // with the wrong method, such as POST /api/state, is therefore answered by the page and not with
  // 405.
  deps_.ui = [](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(200);
    (void)w.Write("page for " + r.Method() + " " + r.Path());
  };
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"POST", "/api/state"},
               {"GET", "/api/settings"},
               {"PUT", "/api/logs"},
               {"GET", "/settings/folders"},
               {"DELETE", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response resp = Call(c.method, c.target);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, std::string("page for ") + c.method + " " + c.target);
  }
}

TEST_F(ControlTest, StateMembersInOrderWithTheirTypes) {
  const std::string shared = dir_.Join("shared");
  ASSERT_TRUE(base::MkdirAll(shared, 0755).ok());
  ASSERT_TRUE(store_
                  ->Update([&](config::Config& c) {
                    c.server_name = "Den";
                    // Leaves the setting unset rather than false; the answer must then report
                    // autoUpdate as true.
                    c.auto_update.reset();
                    // One folder exists and has no PIN, the other has a PIN hash but no directory.
                    // Together they cover both values of "exists" and the "pinSet" member, which
                    // appears for a folder with a PIN and is left out otherwise.
                    c.folders = std::vector<config::Folder>{
                        {"0a0b0c0d", "shared", shared, ""},
                        {"1a1b1c1d", "gone", dir_.Join("gone"), "$2b$10$abcdefghijklmnopqrstuu"}};
                  })
                  .ok());
  ASSERT_TRUE(base::MkdirAll(dir_.Join("cache/thumb"), 0755).ok());
  ASSERT_TRUE(base::MkdirAll(dir_.Join("cache/meta"), 0755).ok());
  // 1000 bytes here and 24 in the next file, in two different subdirectories, add up to the 1024
  // expected as cacheBytes.
  testutil::WriteText(dir_.Join("cache/thumb/a.jpg"), std::string(1000, 'x'));
  testutil::WriteText(dir_.Join("cache/meta/b.json"), std::string(24, 'y'));

  Response resp = Call("GET", "/api/state");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(KeysInOrder(resp.body), (std::vector<std::string>{"status", "settings", "folders"}));
  // Parsed again with ordered keys because dump() on a plain json value would write the nested
  // objects sorted.
  auto ordered = nlohmann::ordered_json::parse(resp.body);
  EXPECT_EQ(KeysInOrder(ordered["status"].dump()),
            (std::vector<std::string>{"running", "version", "mediaPort", "uptimeSec", "lanIPs",
                                      "cacheBytes", "ffmpeg", "flavor", "workQueued", "workRunning",
                                      "workCapacity"}));
  EXPECT_EQ(KeysInOrder(ordered["settings"].dump()),
            (std::vector<std::string>{"serverName", "mediaPort", "startAtLogin", "passwordSet",
                                      "autoUpdate"}));
  EXPECT_EQ(KeysInOrder(ordered["folders"][0].dump()),
            (std::vector<std::string>{"id", "name", "path", "exists"}));
  EXPECT_EQ(KeysInOrder(ordered["folders"][1].dump()),
            (std::vector<std::string>{"id", "name", "path", "exists", "pinSet"}));

  auto j = Body(resp);
  // The manager was never started, so the status shows port 0 and no uptime; the configured port
  // belongs to the settings member instead.
  EXPECT_EQ(j["status"]["running"], false);
  EXPECT_EQ(j["status"]["version"], "1.0.13");
  EXPECT_EQ(j["status"]["mediaPort"], 0);
  EXPECT_EQ(j["status"]["uptimeSec"], 0);
  EXPECT_EQ(j["status"]["lanIPs"], (nlohmann::json{"192.0.2.10", "198.51.100.7"}));
  EXPECT_EQ(j["status"]["cacheBytes"], 1024);
  EXPECT_EQ(j["status"]["ffmpeg"], false);
  EXPECT_EQ(j["status"]["flavor"], "cli");
  EXPECT_TRUE(j["status"]["workCapacity"].is_number_integer());
  EXPECT_EQ(j["settings"]["serverName"], "Den");
  EXPECT_EQ(j["settings"]["startAtLogin"], false);
  EXPECT_EQ(j["settings"]["passwordSet"], false);
  EXPECT_EQ(j["settings"]["autoUpdate"], true);
  EXPECT_EQ(j["folders"][0]["exists"], true);
  EXPECT_EQ(j["folders"][1]["exists"], false);
  EXPECT_EQ(j["folders"][1]["pinSet"], true);

  // Looked up each time: the folder appears, the answer follows.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("gone"), 0755).ok());
  EXPECT_EQ(Body(Call("GET", "/api/state"))["folders"][1]["exists"], true);
}

TEST_F(ControlTest, StateNeverHoldsNullLists) {
  deps_.lan_ips = [] { return std::vector<std::string>{}; };
  // The folder list is optional in the stored settings. An unset list must still be answered as []
  // and not as null, so that a reader can iterate over it without a check.
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.folders.reset(); }).ok());
  auto j = Body(Call("GET", "/api/state"));
  EXPECT_TRUE(j["status"]["lanIPs"].is_array());
  EXPECT_TRUE(j["status"]["lanIPs"].empty());
  EXPECT_TRUE(j["folders"].is_array());
  EXPECT_TRUE(j["folders"].empty());
}

TEST_F(ControlTest, StateReportsTheRunningServerAndTheFlavor) {
  SetFlavor("store");
  // The flavor outlives the test, so it is put back by a scope guard, which also runs when an
  // ASSERT returns early. Without it, later tests in the same process would see a store build.
  auto restore = base::ScopeExit([] { SetFlavor("cli"); });
  // A start may move on to one of kPortFallbacks higher ports, so the whole range is asked for:
  // the configured port and its fallbacks. With the first one free, the exact port can be compared
  // below.
  const int port = testutil::FreeLoopbackPortRange(kPortFallbacks + 1);
  ASSERT_TRUE(store_->Update([&](config::Config& c) { c.media_port = port; }).ok());
  ASSERT_TRUE(mgr_->Start().ok());
  auto j = Body(Call("GET", "/api/state"));
  EXPECT_EQ(j["status"]["running"], true);
  EXPECT_EQ(j["status"]["mediaPort"], port);
  EXPECT_EQ(j["status"]["flavor"], "store");
  EXPECT_TRUE(j["status"]["uptimeSec"].is_number_integer());
}

TEST_F(ControlTest, SettingsPatchRefusals) {
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.server_name = "Den"; }).ok());
  const std::string before = ConfigText();
  // Some bodies pair the bad member with a valid serverName "Other". The file must still be
  // unchanged afterwards, so a patch is taken as a whole or not at all, even when it is the login
  // item that fails after the body was read without error.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"no body", "", 400, "invalidRequest: invalid request body"},
      {"not JSON", "serverName=x", 400, "invalidRequest: invalid request body"},
      {"port as a string", R"({"mediaPort":"9000"})", 400, "invalidRequest: invalid request body"},
      {"port with a fraction", R"({"mediaPort":9000.5})", 400,
       "invalidRequest: invalid request body"},
      {"name as a number", R"({"serverName":7})", 400, "invalidRequest: invalid request body"},
      {"switch as a string", R"({"autoUpdate":"no"})", 400, "invalidRequest: invalid request body"},
      {"port 0", R"({"mediaPort":0})", 400, "portInvalid: port must be between 1 and 65535"},
      {"port 65536", R"({"mediaPort":65536,"serverName":"Other"})", 400,
       "portInvalid: port must be between 1 and 65535"},
      {"negative port", R"({"mediaPort":-1})", 400,
       "portInvalid: port must be between 1 and 65535"},
      {"login item that cannot be switched", R"({"startAtLogin":true,"serverName":"Other"})", 500,
       "loginItemFailed: could not update login item: start at login is not available in this "
       "build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = Call("PATCH", "/api/settings", c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(ErrorOf(resp), c.error);
    EXPECT_EQ(ConfigText(), before);
  }
  bool logged = false;
  // The answer's text goes to the page; the log must hold the cause as well. The flag gathers over
  // all entries because the refusals before and after may have logged lines of their own.
  for (const auto& e : log_->After(0)) {
    logged |= e.level == "error" && e.msg.rfind("start-at-login update failed [cause=", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

// A body over the server's limit is refused with 413 whether its length was declared or it
// comes in chunks, as soon as the limit is passed; a chunked body within it is read as any.
TEST_F(ControlTest, OversizedBodiesAreRefusedWithOrWithoutALength) {
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.server_name = "Den"; }).ok());
  const std::string before = ConfigText();
  // Taken from the server's defaults, so that the cases move along when the limit is changed.
  const uint64_t limit = http::ServerOptions{}.max_body_bytes;
  const std::string head =
      "PATCH /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(CtlPort()) +
      "\r\nX-Lumadora-UI: 1\r\n";
  // 1 MiB of blanks, whose chunk size line is "100000" in hex. Blanks are legal before a JSON
  // value, so the body never turns into a syntax error and size alone can end the reading.
  const std::string mib(size_t{1} << 20, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%llx\r\n",
                static_cast<unsigned long long>(mib.size()));
  // The first case promises limit + 1 bytes and sends none, the second announces one chunk of that
  // size and sends a single byte: both must be refused on the announced size. The third sends
  // limit / 1 MiB + 1 full chunks, so that the sum passes the limit though no single chunk does; a
  // limit of 10 MiB would take 11 of them.
  struct Case {
    const char* name;
    std::string start;  // the head and the first body bytes
    int chunks;         // then this many chunks of 1 MiB of blanks, from another thread
    int status;
    std::string body;  // a part of the answer's body
  } cases[] = {
      {"declared length over the limit",
       head + "Content-Length: " + std::to_string(limit + 1) + "\r\n\r\n", 0, 413,
       "Request Entity Too Large"},
      {"one chunk over the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n" + base::Format("%x\r\n", limit + 1) + "{", 0,
       413, "request body too large"},
      {"many chunks over the limit", head + "Transfer-Encoding: chunked\r\n\r\n",
       static_cast<int>(limit / mib.size()) + 1, 413, "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::Conn conn(CtlPort());
    ASSERT_TRUE(conn.Send(c.start));
    // Sending and reading have to overlap: the server may answer and stop reading midway, and a
    // single thread could then block in Send with the socket buffers full and never get to the
    // answer.
    std::thread sender([&] {
      for (int i = 0; i < c.chunks; ++i) {
        if (!conn.Send(size_line + mib + "\r\n")) {
          return;  // the server stopped reading
        }
      }
    });
    Response resp = conn.Read();
    ::shutdown(conn.Fd(), SHUT_RDWR);  // ends a sender still writing
    // Joined before the ASSERT that follows, because returning from the test with a joinable
    // std::thread would terminate the program. The shutdown above makes a blocked Send fail, so
    // the join cannot hang on it.
    sender.join();
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.status, c.status);
    EXPECT_NE(resp.body.find(c.body), std::string::npos) << resp.body;
    EXPECT_EQ(ConfigText(), before);
  }
  // Puts the length in hex before the bytes: the 13 bytes of {"serverName" go out as "d", the 11
  // of the second piece as "b". The split falls between the key and its colon, so the body parses
  // only once the chunks are joined.
  auto chunk = [](const std::string& bytes) {
    return base::Format("%x\r\n", bytes.size()) + bytes + "\r\n";
  };
  Response chunked = Raw(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk("{\"serverName\"") +
                         chunk(":\"Kitchen\"}") + "0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200) << chunked.body;
  EXPECT_EQ(Body(chunked)["settings"]["serverName"], "Kitchen");
}

TEST_F(ControlTest, SettingsPatchStoresWhatItNames) {
  std::vector<bool> switched;
  bool login_on = false;
  deps_.set_login_item = [&](bool on) {
    switched.push_back(on);
    login_on = on;
    return base::Error();
  };
  deps_.login_item_enabled = [&] { return login_on; };
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.server_name = "Den"; }).ok());

  // Blank names are ignored without error; trailing text after the object is not read.
  Response blank = Call("PATCH", "/api/settings", R"({"serverName":"   "} trailing)");
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(Body(blank)["settings"]["serverName"], "Den");

  // The name arrives as JSON escapes and is trimmed after decoding: the leading blank and no-break
  // space and the trailing tab go, the blank between the words stays. The unknown member is
  // ignored, whatever its type.
  Response resp =
      Call("PATCH", "/api/settings",
           "{\"serverName\":\" \\u00a0Living Room\\t\",\"autoUpdate\":false,\"startAtLogin\":true,"
           "\"unknown\":[1,2]}");
  ASSERT_EQ(resp.status, 200);
  auto j = Body(resp);
  EXPECT_EQ(j["settings"]["serverName"], "Living Room");
  EXPECT_EQ(j["settings"]["autoUpdate"], false);
  EXPECT_EQ(j["settings"]["startAtLogin"], true);
  // Exactly one call: the earlier patch, which did not name startAtLogin, must not have touched
  // the login item.
  EXPECT_EQ(switched, std::vector<bool>{true});
  EXPECT_TRUE(Logged("start at login enabled"));
  config::Config cfg = store_->Get();
  EXPECT_EQ(cfg.server_name, "Living Room");
  EXPECT_EQ(cfg.auto_update, std::optional<bool>(false));
  EXPECT_TRUE(cfg.start_at_login);

  // Null leaves a setting alone.
  ASSERT_EQ(Call("PATCH", "/api/settings", R"({"autoUpdate":null,"startAtLogin":false})").status,
            200);
  EXPECT_EQ(store_->Get().auto_update, std::optional<bool>(false));
  EXPECT_TRUE(Logged("start at login disabled"));

  // A body is read whatever its Content-Type says, or when it has none.
  const std::string body = R"({"serverName":"Attic"})";
  // Sent through Raw because Call adds a JSON Content-Type to each request with a body.
  Response untyped =
      Raw("PATCH /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lumadora-UI: 1\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(untyped.status, 200) << untyped.body;
  EXPECT_EQ(store_->Get().server_name, "Attic");
}

TEST_F(ControlTest, FailedSaveChangesNothing) {
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.server_name = "Den"; }).ok());
  const std::string before = ConfigText();
  // Comes after the set-up's own Update, which still has to succeed, and after the file's text was
  // taken for the comparison.
  BreakSaving();
  struct Case {
    const char* target;
    const char* method;
    const char* body;
  } cases[] = {
      {"/api/settings", "PATCH", R"({"serverName":"Other"})"},
      {"/api/password", "POST", R"({"password":"secret"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response resp = Call(c.method, c.target, c.body);
    EXPECT_EQ(resp.status, 500);
    std::string err = ErrorOf(resp);
    EXPECT_EQ(err.rfind("saveSettingsFailed: could not save settings: ", 0), 0u) << err;
    // File and memory are both checked: a store that changed its copy before writing would pass
    // the first check and fail the next two.
    EXPECT_EQ(ConfigText(), before);
    EXPECT_EQ(store_->Get().server_name, "Den");
    EXPECT_TRUE(store_->Get().password_hash.empty());
  }
}

TEST_F(ControlTest, PortChangeMovesTheMediaServer) {
  const int first = testutil::FreeLoopbackPortRange(kPortFallbacks + 1);
  ASSERT_TRUE(store_->Update([&](config::Config& c) { c.media_port = first; }).ok());
  ASSERT_TRUE(mgr_->Start().ok());
  // Counted after Start, which has already advertised once, so the checks below measure what the
  // patches add.
  const size_t registrations = responder_.Entries().size();

  // Looked for while the media server holds the first port, so the search cannot come back with
  // that one.
  const int second = testutil::FreeLoopbackPortRange(kPortFallbacks + 1);
  ASSERT_NE(second, first);
  Response resp = Call("PATCH", "/api/settings",
                       base::Format(R"({"mediaPort":%d,"serverName":"Moved"})", second));
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto j = Body(resp);
  EXPECT_EQ(j["status"]["mediaPort"], second);
  EXPECT_EQ(j["settings"]["mediaPort"], second);
  auto ping = http::testing::RoundTrip(static_cast<uint16_t>(second),
                                       http::testing::Req("GET", "/lm/ping"));
  EXPECT_EQ(ping.status, 200);
  EXPECT_FALSE(testutil::AcceptsOnLoopback(first));
  // One new advertisement, from the start on the new port, with the new name.
  auto entries = responder_.Entries();
  // Port and name changed in one request, yet a single entry is added: the restart advertises with
  // the new name already, and no separate renewal may follow. One live entry below shows that the
  // old advertisement was withdrawn.
  ASSERT_EQ(entries.size(), registrations + 1);
  EXPECT_EQ(entries.back().record.port, second);
  EXPECT_EQ(entries.back().record.instance, "Moved");
  ASSERT_EQ(responder_.Live().size(), 1u);

  // A name alone renews the advertisement on the same port.
  ASSERT_EQ(Call("PATCH", "/api/settings", R"({"serverName":"Renamed"})").status, 200);
  entries = responder_.Entries();
  ASSERT_EQ(entries.size(), registrations + 2);
  EXPECT_EQ(entries.back().record.instance, "Renamed");
  EXPECT_EQ(entries.back().record.port, second);
  EXPECT_EQ(mgr_->Port(), second);

  // The same name again changes nothing outside.
  ASSERT_EQ(Call("PATCH", "/api/settings", R"({"serverName":"Renamed "})").status, 200);
  // "Renamed " is trimmed to the stored name before the comparison, so nothing counts as changed
  // and the advertisement is left alone.
  EXPECT_EQ(responder_.Entries().size(), registrations + 2);
}

TEST_F(ControlTest, PortChangeStartsAStoppedServerAndReportsAFailedStart) {
  const int port = testutil::FreeLoopbackPortRange(kPortFallbacks + 1);
  // The manager has not been started in this test; setting the port is enough to bring the media
  // server up.
  Response started = Call("PATCH", "/api/settings", base::Format(R"({"mediaPort":%d})", port));
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(mgr_->Running());
  EXPECT_EQ(Body(started)["status"]["mediaPort"], port);

  // Every port of the new range taken: the setting is stored, the start fails.
  const int taken = testutil::FreeLoopbackPortRange(kPortFallbacks + 1);
  std::vector<base::UniqueFd> holders;
  for (int p = taken; p <= taken + kPortFallbacks; ++p) {
    auto l = http::Listener::Listen("127.0.0.1", static_cast<uint16_t>(p));
    ASSERT_TRUE(l.has_value()) << "port " << p << " was taken meanwhile";
    // The listener closes its socket at the end of the loop's body. The duplicate descriptor keeps
    // that socket open and listening, so the port stays taken until `holders` goes.
    holders.push_back(base::UniqueFd(::dup(l->Fd())));
  }
  Response failed = Call("PATCH", "/api/settings", base::Format(R"({"mediaPort":%d})", taken));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorOf(failed).rfind(base::Format("mediaStartFailed: ports %d-%d unavailable", taken,
                                               taken + kPortFallbacks),
                                  0),
            0u)
      << ErrorOf(failed);
  // Unlike a failed save, a failed start does not undo the setting: the save comes first and
  // stays.
  EXPECT_EQ(store_->Get().media_port, taken);
}

TEST_F(ControlTest, PasswordChangeSignsEveryoneOut) {
  const std::string token = tokens_.Issue();
  config::Folder folder{"0a0b0c0d", "f", dir_.Path(), "$2b$10$abcdefghijklmnopqrstuu"};
  // A grant for one folder's PIN, kept next to the server token, to show that a new server
  // password ends both kinds of access.
  const std::string grant = tokens_.IssueSharePINGrant(folder);
  ASSERT_TRUE(tokens_.valid(token));
  const int port = testutil::FreeLoopbackPortRange(kPortFallbacks + 1);
  ASSERT_TRUE(store_->Update([&](config::Config& c) { c.media_port = port; }).ok());
  ASSERT_TRUE(mgr_->Start().ok());
  const size_t registrations = responder_.Entries().size();

  // 72 bytes is the longest input bcrypt takes, so this password is the last length to be
  // accepted; one byte more is refused in PasswordRefusals.
  const std::string pw72(72, 'p');
  Response set = Call("POST", "/api/password", R"({"password":")" + pw72 + R"("})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Body(set)["settings"]["passwordSet"], true);
  const std::string hash = store_->Get().password_hash;
  EXPECT_EQ(hash.rfind("$2b$10$", 0), 0u);
  EXPECT_TRUE(BcryptMatches(hash, pw72));
  EXPECT_FALSE(tokens_.valid(token));
  EXPECT_FALSE(tokens_.PermitsShare(grant, folder));
  // The advertisement says whether a password is needed, so setting one renews it.
  EXPECT_EQ(responder_.Entries().size(), registrations + 1);
  EXPECT_TRUE(Logged("server password updated"));

  // Taken as sent: blanks are part of the password.
  ASSERT_EQ(Call("POST", "/api/password", R"({"password":" a b "})").status, 200);
  EXPECT_TRUE(BcryptMatches(store_->Get().password_hash, " a b "));

  // An absent member clears the password.
  Response cleared = Call("POST", "/api/password", R"({"other":1})");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(Body(cleared)["settings"]["passwordSet"], false);
  EXPECT_TRUE(store_->Get().password_hash.empty());
  EXPECT_TRUE(Logged("server password cleared"));
}

TEST_F(ControlTest, PasswordRefusals) {
  const std::string before = ConfigText();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"73 bytes", R"({"password":")" + std::string(73, 'p') + R"("})", 500,
       "passwordTooLong: bcrypt: password length exceeds 72 bytes"},
      {"37 characters of two bytes each",
       R"({"password":")" +
           [] {
             std::string s;
             // Each escape decodes to two bytes of UTF-8, so 37 characters make 74 bytes and pass
             // the limit of 72. Length is counted in decoded bytes, neither in characters nor in
             // the 222 bytes of escapes that are sent.
             for (int i = 0; i < 37; ++i) {
               s += "\\u00e9";
             }
             return s;
           }() +
           R"("})",
       500, "passwordTooLong: bcrypt: password length exceeds 72 bytes"},
      {"no body", "", 400, "invalidRequest: invalid request body"},
      {"not a string", R"({"password":1234})", 400, "invalidRequest: invalid request body"},
      {"a NUL inside", R"({"password":"ab\u0000cd"})", 400,
       "invalidRequest: password must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = Call("POST", "/api/password", c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(ErrorOf(resp), c.error);
    EXPECT_EQ(ConfigText(), before);
  }
}

TEST_F(ControlTest, LogsAfterAndClear) {
  log_->Info("first");
  log_->Info("second");
  // The newest sequence number. `after` is exclusive: last - 1 yields "second" alone, and `last`
  // asks for entries that do not exist yet.
  const uint64_t last = log_->After(0).back().seq;

  // An `after` that is no number, is negative or overflows is treated as if it had not been given,
  // so the answer holds the whole log instead of an error.
  struct Case {
    std::string query;
    std::vector<std::string> messages;
  } cases[] = {
      {"", {"first", "second"}},
      {"?after=abc", {"first", "second"}},
      {"?after=-1", {"first", "second"}},
      {"?after=99999999999999999999999", {"first", "second"}},
      {"?after=" + std::to_string(last - 1), {"second"}},
      {"?after=" + std::to_string(last), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response resp = Call("GET", "/api/logs" + c.query);
    ASSERT_EQ(resp.status, 200);
    auto j = Body(resp);
    ASSERT_TRUE(j["entries"].is_array()) << resp.body;
    std::vector<std::string> got;
    for (const auto& e : j["entries"]) {
      got.push_back(e["msg"]);
    }
    // Entries of the fixture's own set-up may come first; the tail is what counts.
    ASSERT_GE(got.size(), c.messages.size());
    got.erase(got.begin(), got.end() - static_cast<std::ptrdiff_t>(c.messages.size()));
    EXPECT_EQ(got, c.messages);
  }
  auto raw = nlohmann::ordered_json::parse(Call("GET", "/api/logs").body);
  EXPECT_EQ(KeysInOrder(raw["entries"].back().dump()),
            (std::vector<std::string>{"seq", "ts", "level", "msg"}));

  Response cleared = Call("DELETE", "/api/logs");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"ok\":true}\n");
  EXPECT_TRUE(Body(Call("GET", "/api/logs?after=0"))["entries"].empty());
  log_->Info("third");
  auto after = Body(Call("GET", "/api/logs?after=0"))["entries"];
  ASSERT_EQ(after.size(), 1u);
  // Clearing empties the log but does not restart the numbering. A page that still asks with its
  // old `after` therefore goes on to receive new entries.
  EXPECT_GT(after[0]["seq"].get<uint64_t>(), last);
}

TEST_F(ControlTest, LogsLongPoll) {
  deps_.logs_wait = 200ms;
  // The log may be empty after set-up, and back() on an empty list is undefined, hence the 0.
  const uint64_t last = log_->After(0).empty() ? 0 : log_->After(0).back().seq;
  const std::string target = "/api/logs?wait=1&after=" + std::to_string(last);

  // Nothing new within the wait: entries null.
  Response timed_out = Call("GET", target);
  ASSERT_EQ(timed_out.status, 200);
  // null means that a wait ran out, [] that nothing was waited for. The second request also shows
  // that just the value 1 asks for a wait; "true" does not.
  EXPECT_EQ(timed_out.body, "{\"entries\":null}\n");
  // Without wait=1 nothing is waited for.
  EXPECT_EQ(Call("GET", "/api/logs?wait=true&after=" + std::to_string(last)).body,
            "{\"entries\":[]}\n");
}

TEST_F(ControlTest, LogsLongPollWakesOnANewEntryAndEndsWhenTheClientLeaves) {
  deps_.logs_wait = 60s;
  const uint64_t last = log_->After(0).empty() ? 0 : log_->After(0).back().seq;
  const std::string target = "/api/logs?wait=1&after=" + std::to_string(last);

  // A new entry answers the waiting request; had it not woken, the wait would end without
  // entries.
  CtlPort();
  Response woken;
  // The server was started on the test's own thread just before, so this thread does not create
  // ctl_server_ while the condition below reads it.
  std::thread waiter([&] { woken = Call("GET", target); });
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return ctl_server_ && ctl_server_->Server().ConnectionCount() > 0; }));
  // An open connection does not prove that the handler is already waiting. That does no harm: the
  // request names the last number seen, so the entry is found whether it is logged before or
  // during the wait.
  log_->Info("news");
  waiter.join();
  ASSERT_EQ(woken.status, 200);
  auto entries = Body(woken)["entries"];
  ASSERT_TRUE(entries.is_array()) << woken.body;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["msg"], "news");

  // A client that goes away ends its wait long before the minute is up.
  const uint64_t now_last = log_->After(0).back().seq;
  // The earlier connection must be gone first, or the count of 1 awaited below could be that one
  // and not the new client.
  ASSERT_TRUE(testutil::WaitUntil([&] { return ctl_server_->Server().ConnectionCount() == 0; }));
  http::testing::Conn conn(CtlPort());
  ASSERT_TRUE(conn.Send("GET /api/logs?wait=1&after=" + std::to_string(now_last) +
                        " HTTP/1.1\r\nHost: localhost\r\nX-Lumadora-UI: 1\r\n\r\n"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return ctl_server_->Server().ConnectionCount() == 1; }));
  conn.Close();
  // The limit of 20 s lies well under the 60 s of the long poll, so a wait that merely ran out
  // could not pass for one ended by the client.
  EXPECT_TRUE(
      testutil::WaitUntil([&] { return ctl_server_->Server().ConnectionCount() == 0; }, 20s));
}

TEST_F(ControlTest, ClearCacheReportsFreedBytes) {
  Response without = Call("DELETE", "/api/cache");
  EXPECT_EQ(without.status, 500);
  EXPECT_EQ(ErrorOf(without), "cacheClearFailed: the media engine is not running");

  auto eng = media::NewEngine(
      dir_.Join("cache"), [](std::string_view) {}, [](std::string_view, const base::Error&) {},
      media::EngineOptions{.ffmpeg = "", .ffprobe = ""});
  // The first request built a Control without an engine. The server goes before the Control whose
  // handler it serves, and the next Call builds both anew with deps_.eng set.
  ctl_server_.reset();
  control_.reset();
  deps_.eng = eng.get();
  testutil::WriteText(dir_.Join("cache/thumb/a.jpg"), std::string(3000, 'x'));
  testutil::WriteText(dir_.Join("cache/meta/b.json"), std::string(100, 'y'));
  Response resp = Call("DELETE", "/api/cache");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, "{\"freedBytes\":3100}\n");
  EXPECT_TRUE(Logged("cache cleared"));
  EXPECT_FALSE(base::Exists(dir_.Join("cache/thumb/a.jpg")));
  EXPECT_EQ(Body(Call("GET", "/api/state"))["status"]["cacheBytes"], 0);
  // The engine is a local and is destroyed when the test returns, before TearDown runs. Server and
  // Control, which were given a pointer to it, have to go first.
  ctl_server_.reset();
  control_.reset();
}

TEST_F(ControlTest, UpdateRoutes) {
  // Until the update service is wired: plain failures.
  Response check = Call("GET", "/api/update/check");
  EXPECT_EQ(check.status, 502);
  EXPECT_EQ(ErrorOf(check), "updateFailed: update checks are not available in this build");
  Response apply = Call("POST", "/api/update/apply");
  EXPECT_EQ(apply.status, 502);
  EXPECT_EQ(ErrorOf(apply), "updateApplyFailed: updates are not available in this build");
  // The line is logged before the update is tried, so it is there although the request failed.
  EXPECT_TRUE(Logged("updating server binary (user requested)"));

  // A store build refuses before anything happens.
  log_->Clear();
  SetFlavor("store");
  auto restore = base::ScopeExit([] { SetFlavor("cli"); });
  Response store = Call("POST", "/api/update/apply");
  EXPECT_EQ(store.status, 400);
  EXPECT_EQ(ErrorOf(store), "storeManaged: this build updates through the Microsoft Store");
  // The log was cleared just before, so an empty log shows that the refusal came ahead of the
  // "updating server binary" line.
  EXPECT_TRUE(log_->After(0).empty());
}

TEST_F(ControlTest, UpdateCheckAnswersTheInformation) {
  deps_.check_update = [](const std::string& current) -> base::Result<UpdateInfo> {
    // Hands back the version it was called with, so the 1.0.13 in the answer proves that
    // deps_.version reached the check.
    return UpdateInfo{current, "1.0.14", true};
  };
  Response resp = Call("GET", "/api/update/check");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"current\":\"1.0.13\",\"latest\":\"1.0.14\",\"available\":true}\n");
}

TEST_F(ControlTest, RestartAnswersThenRelaunches) {
  // Atomic because the callbacks run on the server's side while the test's thread reads the
  // counts.
  std::atomic<int> relaunched{0};
  std::atomic<int> exited{0};
  std::atomic<bool> fail{true};
  deps_.restart_delay = 20ms;
  deps_.relaunch = [&] {
    ++relaunched;
    // An empty Error means success, so clearing `fail` turns the same callback into a relaunch
    // that works.
    return fail.load() ? base::Error::New("exec format error") : base::Error();
  };
  // Counts instead of exiting; ending the process here would end the test program.
  deps_.exit_process = [&] { ++exited; };

  // A failed relaunch keeps this process serving and logs why.
  Response first = Call("POST", "/api/restart");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"restarting\":true}\n");
  EXPECT_TRUE(Logged("restarting (user requested)"));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (const auto& e : log_->After(0)) {
      if (e.level == "error" &&
          e.msg.rfind("relaunch failed; still running the previous binary [cause=", 0) == 0) {
        return true;
      }
    }
    return false;
  }));
  // The error line shows that the relaunch has been tried and has failed, so an exit count of 0 at
  // this point means that the failure held the exit back.
  EXPECT_EQ(exited.load(), 0);
  EXPECT_EQ(Call("GET", "/api/state").status, 200);

  // A second try that works ends the process after its answer.
  fail = false;
  Response second = Call("POST", "/api/restart");
  ASSERT_EQ(second.status, 200);
  ASSERT_TRUE(testutil::WaitUntil([&] { return exited.load() == 1; }));
  // One failed and one successful relaunch: the first failure does not block a later restart.
  EXPECT_EQ(relaunched.load(), 2);
}

TEST_F(ControlTest, UpdateApplyRestartsAfterInstalling) {
  std::atomic<int> relaunched{0};
  std::atomic<int> exited{0};
  deps_.restart_delay = 1ms;
  // Reports an installed update at once, which leads the request into the same delayed relaunch
  // and exit as /api/restart.
  deps_.apply_update = [] { return base::Error(); };
  deps_.relaunch = [&] {
    ++relaunched;
    return base::Error();
  };
  deps_.exit_process = [&] { ++exited; };
  Response resp = Call("POST", "/api/update/apply");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"restarting\":true}\n");
  // The exit follows the relaunch, so once it has been counted the relaunch count is settled and
  // can be read without another wait.
  ASSERT_TRUE(testutil::WaitUntil([&] { return exited.load() == 1; }));
  EXPECT_EQ(relaunched.load(), 1);
}

}  // namespace
}  // namespace lumadora::server
