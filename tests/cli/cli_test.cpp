/*
 * Runs the command-line client inside the test process and checks its exit status and what lands
 * on each output stream. A test makes a Streams, turns it into Deps, replaces the hooks it cares
 * about, such as sleep, clock, updater or file removal, and hands them with the arguments to
 * RunClient. Commands that talk to a server are pointed at a StandInAPI through its port option,
 * and the requests it recorded show what was asked. A Streams must outlive the run, because the
 * Deps write through its address and read from the pipe end it owns.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/unique_fd.h"
#include "http/http_testing.h"
#include "testutil/testutil.h"

namespace lumadora::cli {
namespace {

// Standard output and error of one client run, and its standard input.
struct Streams {
  std::string out;
  std::string err;
  base::UniqueFd in;

  // Deps that write into the two strings and read `input` from a pipe.
  Deps Make(const std::string& input = "") {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    in = base::UniqueFd(fds[0]);
    // The write end closes when Make returns, so a reader gets the input and then end of file
    // instead of blocking. Nobody reads while this writes, so the input has to fit in the pipe's
    // buffer.
    base::UniqueFd writer(fds[1]);
    EXPECT_TRUE(base::WriteAll(writer.get(), input).ok());
    Deps d;
    d.version = "1.0.13";
    // Captures the Streams by address: it must not be moved or destroyed while the Deps are in
    // use.
    d.out = [this](std::string_view s) { out += s; };
    d.err = [this](std::string_view s) { err += s; };
    // Only lent: the descriptor stays owned by the Streams member.
    d.stdin_fd = in.get();
    return d;
  }
};

// Builds the command table anew from the given deps, so a hook has to be replaced before this
// call. Usage errors go to deps.err, the same place the commands report to.
int RunClient(const Deps& deps, const std::vector<std::string>& args) {
  return Dispatch("lumadora-server", Commands(deps), args, deps.err);
}

TEST(CommandList, SortedAndAligned) {
  std::string out;
  PrintCommandList([&](std::string_view s) { out += s; }, Commands());
  // The names are padded to the longest one, "uninstall" with nine letters, plus two spaces, so
  // "cache" is followed by six. A longer command name would shift the whole column.
  EXPECT_EQ(out,
            "  cache      Show or clear the thumbnail cache\n"
            "  folders    List and manage shared folders\n"
            "  help       Print help for a command\n"
            "  logs       Print the server log\n"
            "  password   Set or clear the server password\n"
            "  restart    Stop and start the server again\n"
            "  settings   Show and change the server settings\n"
            "  status     Show whether the server is serving, and on what\n"
            "  stop       Stop the running server\n"
            "  uninstall  Remove the server, its settings and its cache\n"
            "  update     Update to the latest version\n");
}

// Captures the general usage text, so the cases below check when it is shown without fixing its
// wording.
std::string Usage() {
  std::string u;
  PrintUsage([&](std::string_view s) { u += s; });
  return u;
}

TEST(Dispatch, UsageErrorsAndHelp) {
  // The help texts are written out in full so that wording, order of subcommands and option layout
  // are all pinned; a changed option default, such as the port, has to be changed here too.
  const std::string folders_help =
      "List and manage the shared folders. Each shared folder becomes one library\n"
      "in the app. With no subcommand, lists them.\n\n"
      "Usage:\n  lumadora-server folders [<command>]\n\n"
      "Commands:\n"
      "  add     Register a folder as a library\n"
      "  list    List the shared folders\n"
      "  order   Reorder the shared folders\n"
      "  remove  Unregister a shared folder\n\n"
      "Options:\n"
      "  -control-port int\n    \tport of the localhost settings UI (default 9799)\n"
      "  -json\n    \tprint raw JSON instead of a table\n";
  const std::string add_help =
      "Register a folder as a library. The path is resolved against the current\n"
      "directory, and the folder's name becomes the library's name.\n\n"
      "Usage:\n  lumadora-server folders add <path>\n\n"
      "Options:\n  -control-port int\n    \tport of the localhost settings UI (default 9799)\n";
  const std::string status_help =
      "Show the server's current state: whether it is serving, its version and\n"
      "uptime, the addresses clients can reach it on, and the cache size.\n\n"
      "Usage:\n  lumadora-server status\n\n"
      "Options:\n"
      "  -control-port int\n    \tport of the localhost settings UI (default 9799)\n"
      "  -json\n    \tprint raw JSON instead of a table\n";
  const std::string name_help =
      "Set the name this server advertises. Clients show it in their server list.\n\n"
      "Usage:\n  lumadora-server settings name <name>\n\n"
      "Options:\n  -control-port int\n    \tport of the localhost settings UI (default 9799)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    // Empty: any usage text will do, see the end of the loop.
    std::string err;
  };
  // Status 2 is a usage error and 0 is help that was asked for. Names are matched exactly, so
  // "Status" is unknown. An unknown subcommand shows the help of its parent, but the same mistake
  // after "help" names the whole path and falls back to the general usage.
  const Case cases[] = {
      {{"statuss"}, 2, "lumadora-server: unknown command \"statuss\"\n\n" + Usage()},
      {{""}, 2, "lumadora-server: unknown command \"\"\n\n" + Usage()},
      {{"Status"}, 2, "lumadora-server: unknown command \"Status\"\n\n" + Usage()},
      {{"folders", "rename"},
       2,
       "lumadora-server folders: unknown subcommand \"rename\"\n\n" + folders_help},
      {{"help"}, 0, Usage()},
      {{"help", "folders", "add"}, 0, add_help},
      {{"help", "folders", "nope"},
       2,
       "lumadora-server help: unknown command \"folders nope\"\n\n" + Usage()},
      {{"help", "folders"}, 0, folders_help},
      {{"status", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + status_help},
      {{"status", "-h"}, 0, status_help},
      {{"folders", "add", "--help"}, 0, add_help},
      {{"folders", "add"}, 2, add_help},
      // Everything after the first positional argument is positional too.
      {{"folders", "add", "/x", "--control-port=1"}, 2, add_help},
      {{"settings", "name", "Den", "TV"}, 2, name_help},
      {{"settings", "name", "--control-port", "x", "Den"},
       2,
       "invalid value \"x\" for flag -control-port: parse error\n" + name_help},
      {{"folders", "order"},
       2,
       "Set the order libraries are listed in, everywhere in the app. Every folder\n"
       "must be named: a partial list is rejected so a reorder can never lose one.\n\n"
       "Usage:\n  lumadora-server folders order <id|name>...\n\n"
       "Options:\n  -control-port int\n    \tport of the localhost settings UI (default 9799)\n"},
      {{"password"},
       0,
       "Set or clear the password clients must present. Without one, anybody who can\n"
       "reach the media port can browse and stream the shared folders.\n\n"
       "Usage:\n  lumadora-server password <command>\n\n"
       "Commands:\n  clear  Remove the password\n  set    Set the password (read from stdin)\n"},
      {{"logs", "--after=-1"}, 2, ""},
      {{"stop", "--now"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) {
      // The brackets keep an empty argument visible, as "[]".
      trace += "[" + a + "] ";
    }
    SCOPED_TRACE(trace);
    Streams s;
    EXPECT_EQ(RunClient(s.Make(), c.args), c.status);
    if (!c.err.empty()) {
      EXPECT_EQ(s.err, c.err);
    } else {
      EXPECT_NE(s.err.find("Usage:\n  lumadora-server "), std::string::npos) << s.err;
    }
    EXPECT_EQ(s.out, "") << "help and errors never go to standard output";
  }
}

TEST(ParseOnOff, AcceptsTheUsualWordsInAnyCase) {
  // Space is trimmed at the ends only, so "\tfalse" is understood and "o n" is not.
  for (const char* on : {"1", "on", "ON", " YES ", "true", "True\n"}) {
    auto v = ParseOnOff(on);
    ASSERT_TRUE(v) << on;
    EXPECT_TRUE(*v) << on;
  }
  for (const char* off : {"0", "off", "No", "\tfalse"}) {
    // v says whether the word was understood and *v what it means; testing v alone would take
    // "off" for on.
    auto v = ParseOnOff(off);
    ASSERT_TRUE(v) << off;
    EXPECT_FALSE(*v) << off;
  }
  for (const char* bad : {"maybe", "", "y", "enable", "o n"}) {
    auto v = ParseOnOff(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Message(), "expected on or off, got \"" + std::string(bad) + "\"");
  }
}

// A stand-in control API with a fixed state and a log, recording the requests it gets.
class StandInAPI {
 public:
  StandInAPI()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          // The client waits for its answer on the test's thread while this handler runs on
          // another one, so a single lock covers recording the request and building the answer.
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(r.Method() + " " + r.Target());
          // The state is the answer for every path without a branch below, even an unknown one,
          // still with status 200. A test that cares about the path therefore has to look at
          // Requests().
          std::string body = state_.dump();
          if (r.Path() == "/api/logs" && r.Method() == "GET") {
            // Relies on the client sending "after" even in its first request, as after=0, since
            // std::stoull throws on empty text.
            const uint64_t after = std::stoull(r.Query().Get("after"));
            nlohmann::json entries = nlohmann::json::array();
            for (const auto& e : log_) {
              // Strictly greater: after=7 gives entries 8 and 9 but not 7 again, which is what
              // lets a follower pass the last number it has seen.
              if (e["seq"].get<uint64_t>() > after) {
                entries.push_back(e);
              }
            }
            body = nlohmann::json{{"entries", entries}}.dump();
          } else if (r.Path() == "/api/cache") {
            body = R"({"freedBytes":1536})";
          }
          w.WriteHeader(200);
          (void)w.Write(body);
        }) {}

  int Port() const { return server_.Port(); }
  std::string PortOption() const { return "--control-port=" + std::to_string(Port()); }
  void SetState(const std::string& json) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = nlohmann::json::parse(json);
  }
  void Log(uint64_t seq, const std::string& level, const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back({{"seq", seq},
                    {"ts", "2026-12-18T10:00:0" + std::to_string(seq % 10) + "Z"},
                    {"level", level},
                    {"msg", msg}});
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  // Starts as an object because a default json value is null and would be sent as "null" instead
  // of "{}".
  nlohmann::json state_ = nlohmann::json::object();
  std::vector<nlohmann::json> log_;
  std::vector<std::string> requests_;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  http::testing::TestServer server_;
};

TEST(Status, TableOfAServerWhoseMediaServerIsDown) {
  StandInAPI api;
  api.SetState(R"({
    "status": {"running": false, "version": "1.0.13", "mediaPort": 0, "uptimeSec": 0,
               "lanIPs": ["192.168.1.4", "10.0.0.2"], "cacheBytes": 1536, "ffmpeg": false,
               "flavor": "cli"},
    "settings": {"serverName": "Den", "mediaPort": 9800, "startAtLogin": false,
                 "passwordSet": true, "autoUpdate": true},
    "folders": [{"id": "a"}, {"id": "b"}]})");
  Streams s;
  ASSERT_EQ(RunClient(s.Make(), {"status", api.PortOption()}), 0) << s.err;
  // The status reports port 0 while the media server is down, so the addresses take 9800 from the
  // settings. The cache's 1536 bytes are 1.5 times 1024, and the folder count is the length of the
  // list.
  EXPECT_EQ(s.out,
            "serving    off\n"
            "version    1.0.13\n"
            "uptime     0s\n"
            "name       Den\n"
            "addresses  192.168.1.4:9800, 10.0.0.2:9800\n"
            "password   set\n"
            "ffmpeg     missing\n"
            "cache      1.5 KB\n"
            "folders    2\n");
  EXPECT_EQ(s.err, "");
}

// An argument is first taken as an id, so a folder can always be named unambiguously.
TEST(Folders, AnIDWinsOverAFolderNamedLikeIt) {
  StandInAPI api;
  // "ab12" is the id of the first folder and the name of the second, so the path printed below
  // shows which one was picked.
  api.SetState(R"({"folders": [{"id": "ab12", "name": "Films", "path": "/media/films"},
                               {"id": "cd34", "name": "ab12", "path": "/media/ab12"}]})");
  Streams s;
  // The option stands before the id because option parsing ends at the first positional argument.
  ASSERT_EQ(RunClient(s.Make(), {"folders", "remove", api.PortOption(), "ab12"}), 0) << s.err;
  EXPECT_EQ(s.out, "Removed /media/films\n");
  // The first request looks the argument up, and the second deletes by id.
  const std::vector<std::string> want = {"GET /api/state", "DELETE /api/folders/ab12"};
  EXPECT_EQ(api.Requests(), want);
}

TEST(Logs, FollowAsksForWhatIsNewUntilStopped) {
  StandInAPI api;
  api.Log(7, "info", "media server started");
  Streams s;
  Deps deps = s.Make();
  int waits = 0;
  // Takes the place of the pause between two polls; returning false ends the follow with status 0.
  // The first pause adds two entries, the second adds none and the third stops, so there are three
  // polls. Logging from here cannot deadlock, as no request is being answered during a pause.
  deps.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(1));
    ++waits;
    if (waits == 1) {
      api.Log(8, "warn", "system resumed after sleep or suspension");
      api.Log(9, "error", "media server failed to start");
    }
    return waits < 3;
  };
  ASSERT_EQ(RunClient(deps, {"logs", "--follow", api.PortOption()}), 0) << s.err;
  // The level is padded to five letters, so "info" is followed by two spaces and "error" by one.
  EXPECT_EQ(s.out,
            "2026-12-18T10:00:07Z  info  media server started\n"
            "2026-12-18T10:00:08Z  warn  system resumed after sleep or suspension\n"
            "2026-12-18T10:00:09Z  error media server failed to start\n");
  // Each poll asks from the highest number printed so far: 0, then 7, then 9.
  const std::vector<std::string> want = {"GET /api/logs?after=0", "GET /api/logs?after=7",
                                         "GET /api/logs?after=9"};
  EXPECT_EQ(api.Requests(), want);
}

TEST(Logs, FollowEndsThroughTheFailureReportWhenTheServerGoes) {
  Streams s;
  Deps deps = s.Make();
  // Held by pointer so that the sleep hook can destroy the server in the middle of the run.
  auto api = std::make_unique<StandInAPI>();
  // Copied now because api is null once the hook has run.
  const std::string port = api->PortOption();
  api->Log(3, "info", "one");
  deps.sleep = [&](std::chrono::milliseconds) {
    // The entry has been printed by now. Returning true sends the client into another poll, which
    // finds nobody listening and ends with status 1.
    api.reset();
    return true;
  };
  // --after=2 sets the starting point, so entry 3 is the first one that qualifies.
  EXPECT_EQ(RunClient(deps, {"logs", "--json", "--follow", "--after=2", port}), 1);
  EXPECT_EQ(s.out,
            "{\n  \"seq\": 3,\n  \"ts\": \"2026-12-18T10:00:03Z\",\n  \"level\": \"info\",\n"
            "  \"msg\": \"one\"\n}\n");
  EXPECT_EQ(s.err,
            "lumadora-server is not running.\n"
            "Start it with `lumadora-server`, then run this again.\n");
}

TEST(Update, ChecksAndInstallsInThisProcess) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    base::Result<update::Info> check;
    // A default Error means success.
    base::Error apply;
    // Whether standard error is a terminal, which decides if the progress bar is drawn.
    bool terminal;
    int status;
    std::string out;
    std::string err;
  };
  const update::Info newer{"1.0.13", "1.1.0", true};
  const update::Info same{"1.0.13", "1.0.13", false};
  // The bar has 24 cells, so 50% fills 12. Two megabytes in the first two seconds and four after
  // four seconds both give 1.0 MB/s. \r returns to the start of the line and \033[K clears what a
  // longer text left there; the newline comes only after the last step.
  const std::string bar =
      "\r[############            ]  50%  2.0 MB / 4.0 MB  1.0 MB/s\033[K"
      "\r[########################] 100%  4.0 MB / 4.0 MB  1.0 MB/s\033[K\n";
  // The bar goes to standard error, so standard output is the same with and without a terminal.
  // When the install fails, "Updating" has already been printed but "Updated" must not follow.
  const Case cases[] = {
      {"check finds a newer version",
       {"update", "--check"},
       newer,
       {},
       false,
       0,
       "1.0.13 → 1.1.0 available. Run `lumadora-server update` to apply.\n",
       ""},
      {"check finds nothing newer",
       {"update", "-check"},
       same,
       {},
       false,
       0,
       "lumadora-server 1.0.13 is up to date.\n",
       ""},
      {"check fails",
       {"update", "--check"},
       base::Fail(base::Error::New("Could not resolve host: updates.example")),
       {},
       false,
       1,
       "",
       "update check failed: Could not resolve host: updates.example\n"},
      {"update with nothing newer",
       {"update"},
       same,
       {},
       true,
       0,
       "lumadora-server 1.0.13 is up to date.\n",
       ""},
      {"update at a terminal shows its progress",
       {"update"},
       newer,
       {},
       true,
       0,
       "Updating 1.0.13 → 1.1.0 ...\nUpdated. Restart lumadora-server to use the new version.\n",
       bar},
      {"update into a file shows nothing more",
       {"update"},
       newer,
       {},
       false,
       0,
       "Updating 1.0.13 → 1.1.0 ...\nUpdated. Restart lumadora-server to use the new version.\n",
       ""},
      {"update fails",
       {"update"},
       newer,
       base::Error::New("checksum mismatch for lumadora-server_linux_amd64 — download corrupted?"),
       false,
       1,
       "Updating 1.0.13 → 1.1.0 ...\n",
       "update failed: checksum mismatch for lumadora-server_linux_amd64 — download corrupted?\n"},
      {"update fails at its check",
       {"update"},
       base::Fail(base::Error::New("HTTP 503")),
       {},
       true,
       1,
       "",
       "update check failed: HTTP 503\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s;
    Deps deps = s.Make();
    deps.err_is_terminal = c.terminal;
    deps.check_update = [&] { return c.check; };
    int applied = 0;
    // A hand-moved clock: the speeds in the bar come out exact and the test does not have to wait.
    std::chrono::steady_clock::duration clock{};
    deps.now = [&] { return clock; };
    deps.apply_update = [&](const std::function<void(int64_t, int64_t)>& progress) {
      ++applied;
      // Time moves before each report, so that the speed is never worked out over zero seconds.
      // Progress is reported even in the case that then fails.
      clock += std::chrono::seconds(2);
      progress(2 << 20, 4 << 20);
      clock += std::chrono::seconds(2);
      progress(4 << 20, 4 << 20);
      return c.apply;
    };
    EXPECT_EQ(RunClient(deps, c.args), c.status);
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.err, c.err);
    // Only a plain "update" with a newer version installs. The check is tested before -> is used,
    // since a failed result holds no value.
    const bool installs = c.args.size() == 1 && c.check && c.check->available;
    EXPECT_EQ(applied, installs ? 1 : 0);
  }
}

// The uninstaller against a temporary home: what it removes and what it leaves.
class UninstallTest : public ::testing::Test {
 protected:
  // Also called by a test itself to put back what an earlier run removed, so it has to work when
  // some of the directories still exist.
  void SetUp() override {
    for (const std::string& dir :
         {Config(), Cache() + "/thumb", home_.Path() + "/bin", home_.Path() + "/Videos"}) {
      ASSERT_TRUE(base::MkdirAll(dir, 0755).ok());
    }
    testutil::WriteText(Config() + "/config.json", "{}");
    testutil::WriteText(Cache() + "/thumb/ab.jpg", "x");
    testutil::WriteText(Program(), "#!/bin/sh\n");
    // The user's own file, outside everything the uninstaller is told about, which must survive.
    testutil::WriteText(home_.Path() + "/Videos/film.mkv", "film");
  }
  std::string Config() const { return home_.Path() + "/.config/lumadora"; }
  std::string Cache() const { return home_.Path() + "/.cache/lumadora"; }
  std::string Program() const { return home_.Path() + "/bin/lumadora-server"; }

  // Signalling and the login item are faked and noted in calls_ in the order they happen, while
  // removal really works on the temporary home. The hooks hold the fixture's address.
  Deps Make(Streams& s, const std::string& answer) {
    Deps deps = s.Make(answer);
    deps.signal_server = [this] { calls_.push_back("signal"); };
    deps.disable_login_item = [this] {
      calls_.push_back("login item off");
      // Fails in every run, so each uninstall also shows that this failure does not stop it.
      return base::Error::New("no login item service");
    };
    deps.config_dir = [this] { return Config(); };
    deps.cache_dir = [this] { return Cache(); };
    deps.executable = [this] { return Program(); };
    deps.remove_all = [](const std::string& path) { return base::RemoveAll(path); };
    return deps;
  }

  testutil::TempDir home_;
  std::vector<std::string> calls_;
};

TEST_F(UninstallTest, OnlyYesGoesAhead) {
  const std::string prompt =
      "This removes Lumadora Server, its settings and its thumbnail cache.\n"
      "Your video and photo files are not touched.\nContinue? [y/N] ";
  // Only the first word counts, and it has to be "y" or "yes" in any case: "n yes" and "yesterday"
  // are refusals. An empty answer is the end of the input and also cancels. Cancelling is no
  // error, so the status is 0.
  for (const char* answer : {"no\n", "\n", "", "yesterday\n", "n yes\n", "nope"}) {
    SCOPED_TRACE(answer);
    Streams s;
    EXPECT_EQ(RunClient(Make(s, answer), {"uninstall"}), 0);
    EXPECT_EQ(s.out, prompt + "Cancelled.\n");
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(base::IsDir(Config()));
    EXPECT_TRUE(base::Exists(Program()));
  }
  for (const char* answer : {"yes please\n", " Y\n", "YES"}) {
    SCOPED_TRACE(answer);
    // The previous round deleted the files, and calls_ would otherwise still hold its entries.
    SetUp();
    calls_.clear();
    Streams s;
    EXPECT_EQ(RunClient(Make(s, answer), {"uninstall"}), 0);
    EXPECT_EQ(s.out, prompt + "removed settings: " + Config() + "\nremoved cache: " + Cache() +
                         "\nremoved program: " + Program() +
                         "\nDone. Thank you for using Lumadora.\n");
    EXPECT_EQ(s.err, "") << "a login item that cannot be switched off is not reported";
    // The server is signalled before the login item is switched off.
    const std::vector<std::string> want = {"signal", "login item off"};
    EXPECT_EQ(calls_, want);
    EXPECT_FALSE(base::Exists(Config()));
    EXPECT_FALSE(base::Exists(Cache()));
    EXPECT_FALSE(base::Exists(Program()));
    EXPECT_TRUE(base::Exists(home_.Path() + "/Videos/film.mkv"));
  }
}

TEST_F(UninstallTest, AFailedRemovalIsReportedNotClaimed) {
  Streams s;
  Deps deps = Make(s, "y\n");
  // Only the cache refuses to go. The program after it is still removed, but the run ends with
  // status 1 and without "Done.".
  deps.remove_all = [&](const std::string& path) {
    return path == Cache() ? base::Error::Errno(EBUSY, "remove " + path) : base::RemoveAll(path);
  };
  deps.cache_dir = [this] { return Cache(); };
  EXPECT_EQ(RunClient(deps, {"uninstall"}), 1);
  EXPECT_NE(s.out.find("removed settings: " + Config() + "\n"), std::string::npos);
  EXPECT_EQ(s.out.find("removed cache:"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("removed program: " + Program() + "\n"), std::string::npos);
  EXPECT_EQ(s.out.find("Done."), std::string::npos);
  // rfind from position 0 tests for a prefix. The text after it comes from the system's message
  // for EBUSY, so it is left open.
  EXPECT_EQ(s.err.rfind("uninstall: remove " + Cache() + ": ", 0), 0u) << s.err;
  // Directories that cannot be found are skipped without a word.
  Streams t;
  // The run above has already removed the program, and its absence does not make this one fail.
  Deps no_dirs = Make(t, "y\n");
  no_dirs.config_dir = [] {
    // Result is spelled out so that the lambda returns it and not the type of Fail, which can then
    // be shared by both hooks.
    return base::Result<std::string>(base::Fail(base::Error::New("no home")));
  };
  no_dirs.cache_dir = no_dirs.config_dir;
  EXPECT_EQ(RunClient(no_dirs, {"uninstall"}), 0);
  EXPECT_EQ(t.out.find("removed settings:"), std::string::npos);
  EXPECT_NE(t.out.find("Done. Thank you for using Lumadora.\n"), std::string::npos);
}

}  // namespace
}  // namespace lumadora::cli
