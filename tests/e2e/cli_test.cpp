// The command-line client against a real server on free loopback ports: its help and its
// errors, what each command prints, and what reaches the server's control API. Commands that
// need no server run in a network namespace of their own, so that one that wrongly reached for
// the default control port would find nothing there rather than the user's own server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "autostart/autostart.h"
#include "base/files.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "e2e/e2e.h"
#include "http/http_testing.h"
#include "localization/localization.h"
#include "testutil/testutil.h"

namespace lumadora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using e2e::Ended;
using e2e::ProcText;

// Compared byte for byte with standard error, final newline included, so a change to the client's
// wording has to be made here too. The same text is expected whichever command was run, with no
// command name in front of it.
constexpr char kNotRunning[] =
    "lumadora-server is not running.\nStart it with `lumadora-server`, then run this again.\n";

// The whole of standard error for `help` and `--help`, and the tail of it after an unknown
// command. In that second case the error line and one blank line come first, so this text must
// stay free of any leading newline of its own.
constexpr char kUsage[] =
    "Lumadora Server — streams your videos and photos to the Lumadora app.\n"
    "\n"
    "Usage:\n"
    "  lumadora-server              start the server in the background\n"
    "  lumadora-server <command> [options]\n"
    "\n"
    "Commands:\n"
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
    "  update     Update to the latest version\n"
    "\n"
    "Options:\n"
    "  --version                    print the version and exit\n"
    "  --help                       print this message and exit\n"
    "\n"
    "Run \"lumadora-server help <command>\" for detail on one command.\n";

// Serves in two ways: as all of standard error for `help folders add`, and as the end of it when
// `folders add` is run without a path. The option's description line starts with four blanks and
// then a tab, and an editor that turns the tab into blanks breaks both comparisons.
constexpr char kFoldersAddHelp[] =
    "Register a folder as a library. The path is resolved against the current\n"
    "directory, and the folder's name becomes the library's name.\n"
    "\n"
    "Usage:\n"
    "  lumadora-server folders add <path>\n"
    "\n"
    "Options:\n"
    "  -control-port int\n"
    "    \tport of the localhost settings UI (default 9799)\n";

// Ends after a blank, with no newline. The answer comes through a pipe and is not echoed, so what
// the client prints next stands on the same line: the expected output is this text directly
// followed by "Cancelled." or by the first removal.
constexpr char kUninstallPrompt[] =
    "This removes Lumadora Server, its settings and its thumbnail cache.\n"
    "Your video and photo files are not touched.\n"
    "Continue? [y/N] ";

// Brings the namespace's loopback up, then becomes the program with its arguments.
constexpr char kInNamespace[] = "ip link set lo up || exit 90\nexec \"$0\" \"$@\"\n";

std::string CliBinary() { return e2e::FlavorBinary("cli"); }

// Yields 0 both when the file cannot be read and when its text does not start with a number,
// because atoi gives 0 then. Callers that send signals must test for a value above 0 first, since
// kill() with process 0 would signal the test's own process group.
pid_t PIDIn(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? static_cast<pid_t>(std::atoi(std::string(base::TrimSpace(*text)).c_str())) : 0;
}

bool LocaleEntry(const std::string& kv) {
  return kv.rfind("LANG", 0) == 0 || kv.rfind("LC_", 0) == 0;  // LANG, LANGUAGE, LC_*
}

// Splits at newlines and drops them. "a\nb\n" gives two lines and so does "a\nb", a blank line in
// the middle is kept as an empty string, and an empty text gives no lines at all. Tests rely on
// that when they count lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Text after the last newline is a line as well. With a final newline `start` equals the size
  // here, so no empty extra line is added.
  if (start < text.size()) {
    out.push_back(text.substr(start));
  }
  return out;
}

// The separator goes in front of a part only when something has been collected already, so {"a",
// "b"} with ", " gives "a, b". Empty parts at the start therefore leave no separator behind.
std::string Joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) {
    out += (out.empty() ? "" : sep) + p;
  }
  return out;
}

// Rows as the client's tables print them: every cell but a row's last padded to its column's
// widest cell and two blanks more, widths counted in characters.
std::string Aligned(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    // A row's last cell neither widens a column nor gets padding, so lines carry no trailing
    // blanks from it. The test is written as `i + 1 < size` because `size - 1` would wrap around
    // for an empty row.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      // The vector grows as longer rows turn up, so rows may differ in their number of cells.
      width.resize(std::max(width.size(), i + 1));
      width[i] = std::max(width[i], base::RuneCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      // With "start at login" as the widest cell, 14 characters, "name" gets 14 + 2 - 4 = 12
      // blanks after it. RuneCount rather than size() matters for a name such as "Séries", which
      // has 6 characters but 7 bytes in UTF-8 and would otherwise get one blank too few.
      out += row[i] + std::string(width[i] + 2 - base::RuneCount(row[i]), ' ');
    }
    // Needs at least one cell in every row, since back() on an empty row is undefined.
    out += row.back() + "\n";
  }
  return out;
}

// How a client command ended and what it printed.
struct Ran {
  std::string out;
  std::string err;
  int status = -1;  // the exit status; -1 when it did not exit on its own
};

std::string Describe(const Ran& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout:\n" + r.out + "--- stderr:\n" + r.err;
}

// A pipe holding `text`, its writing end closed: a child's standard input that ends there.
base::UniqueFd PipeWith(const std::string& text) {
  int fds[2];
  // Close-on-exec keeps both ends from leaking into programs started later. A child that inherited
  // a writing end would hold the pipe open, and a reader would then wait for an end of input that
  // never comes.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return base::UniqueFd();
  }
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  // The text is written before anything reads from the pipe, so it has to fit into the pipe's
  // buffer or this call would block for good. That suits the short answers and passwords passed
  // here, not bulk data. The writing end closes when the function returns.
  EXPECT_TRUE(base::WriteAll(write_end.get(), text).ok());
  return read_end;
}

struct RunOptions {
  std::optional<std::string> input;  // piped to standard input; /dev/null when unset
  std::vector<std::string> env;      // added to the environment
  std::string dir;                   // working directory; empty: the test's
  bool isolated = false;             // in a network namespace of its own, loopback up
};

// Runs `cmd` to its end (killed after two minutes, which fails the test).
Ran RunToEnd(base::Command cmd, const RunOptions& opt) {
  // Requires `cmd.env` to hold a value whenever `opt.env` has entries, because the optional is
  // dereferenced unchecked. Entries are appended after those already there, which is how a test
  // puts a LANG back after Client has removed the inherited one.
  for (const auto& e : opt.env) {
    cmd.env->push_back(e);
  }
  cmd.dir = opt.dir;
  if (opt.isolated) {
    // Turns `program args...` into `unshare -n sh -c <script> program args...`. The shell takes
    // the first word after the script as $0 and the rest as "$@", and the script's exec makes the
    // exit status the program's own; 90 means that the loopback did not come up. The insertion
    // reads `cmd.path`, so it has to happen before the next line overwrites it.
    cmd.args.insert(cmd.args.begin(), {"-n", "sh", "-c", kInNamespace, cmd.path});
    cmd.path = "unshare";
  }
  // Declared out here because `cmd.stdin_fd` is a bare number that owns nothing: the descriptor
  // has to stay open until RunProcess has returned.
  base::UniqueFd input;
  if (opt.input) {
    input = PipeWith(*opt.input);
    cmd.stdin_fd = input.get();
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
  base::ProcessResult res = base::RunProcess(ctx, cmd);
  cancel();
  EXPECT_FALSE(res.killed) << "still running after two minutes: " << Joined(cmd.args, " ");
  Ran r{res.out, res.err};
  if (res.error.ok()) {
    r.status = 0;
  } else if (auto code = res.error.ProcessExitCode(); code && !res.killed) {
    r.status = *code;
  }
  // Process number 0 is taken to mean that nothing was started, for example because the program
  // was not found. The message is reported here, since the status of -1 alone would not tell the
  // caller why.
  if (res.pid == 0) {
    ADD_FAILURE() << res.error.Message();
  }
  return r;
}

// Reads `fd` into `text` until `done` holds or `timeout` passes; returns `done`'s last value.
bool ReadUntil(int fd, std::string& text, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds timeout = 60s) {
  // A fixed deadline instead of a timeout per read: a writer that sends a few bytes now and then
  // cannot stretch the wait beyond `timeout`. The condition is tested before the first read, so
  // text gathered by an earlier call can satisfy it at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    // Covers a timeout as well as an interrupted poll. Either way the loop works out the remaining
    // time again, and it returns false once nothing is left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // At the end of the stream the condition gets a last look instead of a plain false. A caller
    // that wants everything up to the end can pass a condition that never holds and ignore the
    // result.
    if (n <= 0) {
      return done(text);  // the writer is gone: nothing more will come
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A control API that is not the server: it answers GET /api/state with a fixed document and
// anything else with an error, and writes down every request it gets ("METHOD target", with
// " (no UI header)" added when the request lacks the header the real API insists on).
class StandInControl {
 public:
  // The handler captures `this`. Members are constructed in the order of their declaration, so the
  // document, the mutex and the list exist before `server_` can deliver a first request. Moving
  // `server_` up in the class would break this as well as the shutdown.
  explicit StandInControl(std::string state)
      : state_(std::move(state)),
        server_([this](http::ResponseWriter& w, http::Request& r) { Answer(w, r); }) {}

  int Port() const { return server_.Port(); }
  // Returns a copy made under the lock, because a request may be added while the test is looking
  // at the list.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Answer(http::ResponseWriter& w, http::Request& r) {
    std::string request = r.Method() + " " + r.Target();
    if (r.Header().Get("X-Lumadora-UI") != "1") {
      request += " (no UI header)";
    }
    {
      // The request is recorded before the answer is written. Once a client has its answer, and so
      // by the time it has exited, the request is in the list. The lock is released before the
      // writing starts.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    int status = 200;
    std::string body = state_;
    // Compares the annotated text, so a GET of the right path without the header is refused as
    // well, just as an unexpected method or path is.
    if (request != "GET /api/state") {
      status = 500;
      body = R"({"code":"standIn","error":"the stand-in answers only GET /api/state"})";
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body + "\n");
  }

  // Const after construction, which is why Answer reads it without taking the lock.
  const std::string state_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // under mu_
  http::testing::TestServer server_;   // last: it stops before what it answers with goes
};

// A pseudo-terminal: the client gets its far end as standard input, as from a user's terminal,
// and the test types on the near end and sees there whatever the terminal would show.
struct PseudoTerminal {
  base::UniqueFd near_end;
  // Kept open by the test even after the client has exited. On Linux, reading the near end fails
  // once no far end is open, and the check for leaked passwords reads it after the client is gone.
  base::UniqueFd far_end;

  bool Open() {
    near_end = base::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // A new terminal's far end is locked, so grantpt and unlockpt have to succeed before it can be
    // opened by name.
    if (!near_end.valid() || ::grantpt(near_end.get()) != 0 || ::unlockpt(near_end.get()) != 0) {
      return false;
    }
    const char* name = ::ptsname(near_end.get());
    if (name == nullptr) {
      return false;
    }
    far_end = base::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    // The near end is made non-blocking so that Shown can drain it and come back when nothing is
    // waiting.
    return far_end.valid() &&
           ::fcntl(near_end.get(), F_SETFL, ::fcntl(near_end.get(), F_GETFL) | O_NONBLOCK) == 0;
  }
  // A failed query counts as echoing. Waiting for the echo to go off then times out and fails the
  // test, instead of letting it type a password into a terminal in an unknown state.
  bool Echoes() const {
    termios t{};
    return ::tcgetattr(near_end.get(), &t) != 0 || (t.c_lflag & ECHO) != 0;
  }
  // What the terminal showed since the last call.
  std::string Shown() const {
    std::string out;
    char buf[4096];
    // Ends at the first read that delivers nothing, which on this non-blocking descriptor includes
    // "no data yet". The result may hold just part of a line, so callers collect it over several
    // calls.
    for (ssize_t n; (n = ::read(near_end.get(), buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// The status is text as curl prints it, "200" and not a number. It is "000" when curl got no HTTP
// response, and stays empty when curl printed nothing at all.
struct Reply {
  std::string status;
  std::string body;
};

// POST /lm/login on the media port with `password`.
Reply Login(int media_port, const std::string& password) {
  auto res = base::RunProcess(
      base::Context::Background(),
      {.path = "curl",
       .args = {"-s", "-w", "\n%{http_code}", "-X", "POST", "-H", "Content-Type: application/json",
                "--data-binary", Json{{"password", password}}.dump(),
                "http://127.0.0.1:" + std::to_string(media_port) + "/lm/login"}});
  Reply r;
  // The -w option makes curl add a newline and the status code after the body. Splitting at the
  // last newline keeps those inside the body: "{}\n" followed by "\n200" gives the body "{}\n" and
  // the status "200".
  const size_t nl = res.out.rfind('\n');
  if (nl != std::string::npos) {
    r.body = res.out.substr(0, nl);
    r.status = res.out.substr(nl + 1);
  }
  return r;
}

// Gives each test its own directories and a block of ports, but starts no server: tests that need
// one call StartServer, and others check what happens without one or set up conditions first.
// Client runs the program under test, while Api and State ask the server directly with curl, so
// that what the client prints is checked against a second source.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(ConfigDir(), 0755).ok());
    // The 1536 bytes written below are 1.5 times 1024, and the tests expect to see them as "1.5
    // KB". Changing the seed means changing the status and cache expectations with it.
    ASSERT_TRUE(base::MkdirAll(CacheDir() + "/thumb", 0755).ok());
    // A thumbnail's worth of bytes in the cache, so that its size has something to show.
    testutil::WriteText(CacheDir() + "/thumb/seed.jpg", std::string(1536, 'x'));
    // The control port, the media port, the nine the server falls back to, and one more.
    port_ = testutil::FreeLoopbackPortRange(12);
    ASSERT_NE(port_, 0);
    // Has to be in place before the server starts, as it fixes the first media port to try.
    // Without it, servers of tests running side by side would not be kept to their own block.
    testutil::WriteText(ConfigDir() + "/config.json",
                        "{\"mediaPort\": " + std::to_string(MediaPort()) + "}");
  }

  void TearDown() override { StopServer(); }

  std::string ConfigDir() const { return tmp_.Path() + "/config"; }
  std::string CacheDir() const { return tmp_.Path() + "/cache"; }
  std::string PIDPath() const { return ConfigDir() + "/server.pid"; }
  int MediaPort() const { return port_ + 1; }
  // Lies just past the fallback range. If port_ were 40000, the media port would be 40001, the
  // fallbacks 40002 to 40010 and this one 40011. A server found serving here was told to, and did
  // not merely fall back.
  int SparePort() const { return port_ + 11; }
  // Options end at the first positional argument, so tests put this flag before a path, name or
  // value, except where that very rule is being tested.
  std::string PortFlag() const { return "--control-port=" + std::to_string(port_); }
  // Both output streams of the server that StartServer runs in the foreground; empty when none was
  // started. A background server's log is a different file, server.log in the configuration
  // directory.
  std::string ServerLog() const {
    auto text = base::ReadFile(tmp_.Path() + "/server.out");
    return text ? *text : std::string();
  }

  // The server in front of the terminal on this test's ports, once its control API answers.
  void StartServer() {
    log_fd_ = base::UniqueFd(
        ::open((tmp_.Path() + "/server.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    // An ASSERT in a helper returns from the helper alone. Tests therefore call StartServer
    // through ASSERT_NO_FATAL_FAILURE, without which they would run on with no server.
    ASSERT_TRUE(log_fd_.valid());
    base::Command cmd = e2e::ServerCommand(
        {"--foreground", "--control-port", std::to_string(port_)}, ConfigDir(), CacheDir());
    cmd.path = CliBinary();
    cmd.stdout_fd = log_fd_.get();
    cmd.stderr_fd = log_fd_.get();
    auto child = base::Child::Start(base::Context::Background(), cmd);
    ASSERT_TRUE(child) << child.error().Message();
    // Stored before the wait below, so that TearDown also stops a server that came up but never
    // answered.
    server_.emplace(std::move(*child));
    // Waits for the control API and nothing more. The media port may still have failed to open,
    // which one of the status tests uses on purpose.
    ASSERT_TRUE(testutil::WaitUntil([&] { return Api("GET", "/api/state").status == "200"; }, 60s))
        << ServerLog();
  }

  // Does nothing when no server is held, so TearDown may call it after a test that never started
  // one or has already given it up. The wait after the signal makes sure the process is gone
  // before the temporary directory is.
  void StopServer() {
    if (server_) {
      server_->Signal(SIGTERM);
      (void)server_->Wait();
      server_.reset();
    }
  }

  // The client with `args` and this test's directories, in no particular language.
  Ran Client(std::vector<std::string> args, const RunOptions& opt = {}) {
    base::Command cmd = e2e::ServerCommand(std::move(args), ConfigDir(), CacheDir());
    cmd.path = CliBinary();
    // Locale settings of the machine running the tests would change the language of the output,
    // and most comparisons here are with English text. This happens before RunToEnd adds
    // `opt.env`, so a LANG that a test asks for survives.
    std::erase_if(*cmd.env, LocaleEntry);
    return RunToEnd(std::move(cmd), opt);
  }

  // A request to the control API with curl; its status code and body.
  Reply Api(const std::string& method, const std::string& path, const std::string& data = "") {
    std::vector<std::string> args = {
        "-s", "-X", method, "-H", "X-Lumadora-UI: 1", "-w", "\n%{http_code}"};
    // Without data neither a body nor a content type is sent, so a plain GET stays plain.
    if (!data.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", data});
    }
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    auto res = base::RunProcess(base::Context::Background(), {.path = "curl", .args = args});
    Reply r;
    const size_t nl = res.out.rfind('\n');
    if (nl != std::string::npos) {
      r.body = res.out.substr(0, nl);
      r.status = res.out.substr(nl + 1);
    }
    return r;
  }

  Json State() {
    Reply r = Api("GET", "/api/state");
    EXPECT_EQ(r.status, "200") << r.body;
    // With exceptions turned off, text that is not JSON gives a discarded value rather than a
    // throw. The is_object check then reports it together with the body.
    Json doc = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.body;
    return doc;
  }

  // Shares the directory `path` (made first) through the API; returns the folder's id.
  std::string ShareFolder(const std::string& path) {
    EXPECT_TRUE(base::MkdirAll(path, 0755).ok());
    Reply r = Api("POST", "/api/folders", Json{{"path", path}}.dump());
    EXPECT_EQ(r.status, "200") << r.body;
    return FolderID(State(), path);
  }

  // Matches the path exactly as the server reports it, so callers pass the same spelling. `state`
  // has to contain "folders": on a const document, [] with a missing key is undefined rather than
  // empty. A path that is not found fails the test and yields an empty id.
  static std::string FolderID(const Json& state, const std::string& path) {
    for (const auto& f : state["folders"]) {
      if (f["path"] == path) {
        return f["id"].get<std::string>();
      }
    }
    ADD_FAILURE() << "no folder " << path << " in " << state.dump();
    return "";
  }

  static std::vector<std::string> FolderNames(const Json& state) {
    std::vector<std::string> out;
    for (const auto& f : state["folders"]) {
      out.push_back(f["name"].get<std::string>());
    }
    return out;
  }

  // The folder list as the client shows it: each folder's id, name, path and whether its
  // directory exists, and nothing else.
  static Json ClientFolders(const Json& state) {
    // Starts as an empty array rather than as a null value, so that no folders compares equal to
    // the client's "[]".
    Json out = Json::array();
    for (const auto& f : state["folders"]) {
      out.push_back(
          Json{{"id", f["id"]}, {"name", f["name"]}, {"path", f["path"]}, {"exists", f["exists"]}});
    }
    return out;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the process handle
  // and the log descriptor that point into it.
  testutil::TempDir tmp_;
  int port_ = 0;
  base::UniqueFd log_fd_;
  std::optional<base::Child> server_;
};

// ---- dispatch, help and option errors ----

TEST_F(CliTest, HelpUnknownCommandsAndOptionErrors) {
  const RunOptions isolated{.isolated = true};
  // The help texts the error cases below repeat, each first checked on its own.
  Ran folders_help = Client({"help", "folders"}, isolated);
  EXPECT_EQ(folders_help.status, 0) << Describe(folders_help);
  // Help goes to standard error even when it was asked for and the status is 0. Standard output
  // stays empty, and the case loop below holds every command line to the same rule.
  EXPECT_EQ(folders_help.out, "");
  const std::string folders_head =
      "List and manage the shared folders. Each shared folder becomes one library\n"
      "in the app. With no subcommand, lists them.\n"
      "\n"
      "Usage:\n"
      "  lumadora-server folders [<command>]\n"
      "\n"
      "Commands:\n"
      "  add     Register a folder as a library\n"
      "  list    List the shared folders\n"
      "  order   Reorder the shared folders\n"
      "  remove  Unregister a shared folder\n"
      "\n"
      "Options:\n";
  // Pins the text up to the options. What follows is not checked here, but the complete output is
  // reused below as the expected help after an error. Should the output be shorter than the head,
  // substr returns what there is and the comparison fails cleanly.
  EXPECT_EQ(folders_help.err.substr(0, folders_head.size()), folders_head) << folders_help.err;

  Ran status_help = Client({"help", "status"}, isolated);
  EXPECT_EQ(status_help.status, 0) << Describe(status_help);
  const std::string status_head =
      "Show the server's current state: whether it is serving, its version and\n"
      "uptime, the addresses clients can reach it on, and the cache size.\n"
      "\n"
      "Usage:\n"
      "  lumadora-server status\n"
      "\n"
      "Options:\n";
  EXPECT_EQ(status_help.err.substr(0, status_head.size()), status_head) << status_help.err;
  // The newline straight after the name shows an option that takes no value; one that does names
  // its type there, as in "-control-port int".
  EXPECT_NE(status_help.err.find("\n  -json\n"), std::string::npos) << status_help.err;

  Ran password_help = Client({"help", "password"}, isolated);
  EXPECT_EQ(password_help.status, 0) << Describe(password_help);
  const std::string password_head =
      "Set or clear the password clients must present. Without one, anybody who can\n"
      "reach the media port can browse and stream the shared folders.\n"
      "\n"
      "Usage:\n"
      "  lumadora-server password <command>\n"
      "\n"
      "Commands:\n";
  EXPECT_EQ(password_help.err.substr(0, password_head.size()), password_head) << password_help.err;

  // Expected statuses follow one scheme: 0 whenever help was asked for, including a bare
  // `password`, which prints its help, and 2 for a command line that could not be understood.
  // Status 1 is for commands that were understood but failed, and appears in the later tests.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::optional<std::string> err;  // all of standard error; unset: not checked
    std::string err_end = "";        // the end of standard error
  } cases[] = {
      {"help", {"help"}, 0, kUsage},
      {"the program's own help option", {"--help"}, 0, kUsage},
      {"unknown command",
       {"statuss"},
       2,
       std::string("lumadora-server: unknown command \"statuss\"\n\n") + kUsage},
      {"help on a subcommand", {"help", "folders", "add"}, 0, kFoldersAddHelp},
      {"help on an unknown subcommand",
       {"help", "folders", "nope"},
       2,
       std::string("lumadora-server help: unknown command \"folders nope\"\n\n") + kUsage},
      {"unknown subcommand",
       {"folders", "rename"},
       2,
       "lumadora-server folders: unknown subcommand \"rename\"\n\n" + folders_help.err},
      {"a command that needs a subcommand, alone", {"password"}, 0, password_help.err},
      {"a command's help option", {"status", "-h"}, 0, status_help.err},
      {"undefined option",
       {"status", "--bogus"},
       2,
       "flag provided but not defined: -bogus\n" + status_help.err},
      // Options end at the first positional argument: the port is a second path here.
      {"option after the path", {"folders", "add", "/x", PortFlag()}, 2, std::nullopt},
      {"no path", {"folders", "add"}, 2, std::nullopt, kFoldersAddHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = Client(c.args, isolated);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_EQ(r.out, "");
    if (c.err) {
      EXPECT_EQ(r.err, *c.err);
    }
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
  }
}

TEST_F(CliTest, EveryCommandThatNeedsTheServerSaysItIsNotRunning) {
  // The arguments are otherwise acceptable. Port 80 is within range, for instance, because a port
  // out of range is refused with a different message before any server is contacted. What is left
  // to go wrong is the missing server.
  const std::string p = PortFlag();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
  } cases[] = {
      {{"status", p}},
      {{"status", "--json", p}},
      {{"folders", p}},
      {{"folders", "list", p}},
      {{"folders", "add", p, "X"}},
      {{"folders", "remove", p, "X"}},
      {{"folders", "order", p, "X"}},
      {{"settings", p}},
      {{"settings", "show", p}},
      {{"settings", "name", p, "N"}},
      {{"settings", "port", p, "80"}},
      {{"settings", "start-at-login", p, "on"}},
      {{"password", "set", p}, "pw\n"},
      {{"password", "clear", p}},
      {{"cache", p}},
      {{"cache", "show", p}},
      {{"cache", "clear", p}},
      {{"logs", p}},
      {{"logs", "clear", p}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args, " "));
    Ran r = Client(c.args, {.input = c.input, .isolated = true});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotRunning);
  }
}

// ---- status ----

struct StatusValues {
  // Holds the value cells of the table, one field per row and already in their final wording.
  // StatusTable adds the labels and the padding.
  std::string serving;
  std::string version;
  std::string uptime;
  std::string name;
  std::string addresses;
  std::string password;
  std::string ffmpeg;
  std::string cache;
  std::string folders;
};

// The status table in the language of `catalog`.
std::string StatusTable(const localization::Table& catalog, const StatusValues& v) {
  // The catalog's keys are whole format strings, so they have to match the client's down to the
  // tab, the newline and %d against %s. The label is the part of the translation before the tab:
  // "serving\t%s\n" gives "serving".
  auto label = [&](const char* key) {
    const std::string text = localization::Lookup(catalog, key);
    return text.substr(0, text.find('\t'));
  };
  return Aligned({{label("serving\t%s\n"), v.serving},
                  {label("version\t%s\n"), v.version},
                  {label("uptime\t%s\n"), v.uptime},
                  {label("name\t%s\n"), v.name},
                  {label("addresses\t%s\n"), v.addresses},
                  {label("password\t%s\n"), v.password},
                  {label("ffmpeg\t%s\n"), v.ffmpeg},
                  {label("cache\t%s\n"), v.cache},
                  {label("folders\t%d\n"), v.folders}});
}

// What the status table should say about `state`, in the language of `catalog`, with the
// addresses on `port` and the uptime as given.
StatusValues ExpectedStatus(const localization::Table& catalog, const Json& state, int port,
                            const std::string& uptime, const std::string& cache) {
  // The words in the value column are translated too, so a German table needs more than German
  // labels. Names, versions and numbers are taken over from the state unchanged.
  auto word = [&](const char* text) { return localization::Lookup(catalog, text); };
  std::vector<std::string> addresses;
  for (const auto& ip : state["status"]["lanIPs"]) {
    addresses.push_back(ip.get<std::string>() + ":" + std::to_string(port));
  }
  return {
      .serving = word(state["status"]["running"] == true ? "on" : "off"),
      .version = state["status"]["version"].get<std::string>(),
      .uptime = uptime,
      .name = state["settings"]["serverName"].get<std::string>(),
      .addresses = addresses.empty() ? word("none") : Joined(addresses, ", "),
      .password = word(state["settings"]["passwordSet"] == true ? "set" : "not set"),
      .ffmpeg = word(state["status"]["ffmpeg"] == true ? "found" : "missing"),
      .cache = cache,
      .folders = std::to_string(state["folders"].size()),
  };
}

// The value on the line of `out` that starts with `label`.
std::string ValueOf(const std::string& out, const std::string& label) {
  for (const auto& line : Lines(out)) {
    // The blank after the label keeps a label from matching a longer word that begins with it. The
    // padding is trimmed off, so "uptime     3s" gives "3s", and a label that is not there gives
    // an empty string.
    if (line.rfind(label + " ", 0) == 0) {
      return std::string(base::TrimSpace(line.substr(label.size())));
    }
  }
  return "";
}

TEST_F(CliTest, StatusInTheTerminalsLanguageAndAsJSON) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // One folder, with a PIN that the client's JSON leaves out.
  const std::string id = ShareFolder(tmp_.Path() + "/lib/Movies");
  // The client's JSON is meant to omit the folder's PIN state, and setting a PIN makes sure there
  // is something to omit.
  EXPECT_EQ(Api("PUT", "/api/folders/" + id + "/pin", R"({"pin":"1234"})").status, "200");

  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* tag;
  } cases[] = {{"English", {}, "en"}, {"German", {"LANG=de_DE.UTF-8"}, "de"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const localization::Table catalog =
        localization::CatalogTable(localization::EmbeddedCatalog(), c.tag);
    // Lookup giving back its own key is read as a missing translation. Without this check, the
    // German case could compare English with English and pass.
    if (std::string(c.tag) != "en") {
      ASSERT_NE(localization::Lookup(catalog, "serving\t%s\n"), "serving\t%s\n")
          << "no translation to test with";
    }
    Ran r = Client({"status", PortFlag()}, {.env = c.env});
    const Json state = State();
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    const std::string uptime_key = localization::Lookup(catalog, "uptime\t%s\n");
    // The uptime moves on between the client's request and the test's own, so it is taken from the
    // client's output and put into the expected table. Its form is checked separately below, where
    // "1h2m3s" and "3s" both match.
    const std::string uptime = ValueOf(r.out, uptime_key.substr(0, uptime_key.find('\t')));
    EXPECT_TRUE(RE2::FullMatch(uptime, "([0-9]+h)?([0-9]+m)?[0-9]+s")) << r.out;
    EXPECT_EQ(r.out, StatusTable(catalog, ExpectedStatus(catalog, state,
                                                         state["status"]["mediaPort"].get<int>(),
                                                         uptime, "1.5 KB")));
    // The expected table is built from the server's own state, so an error there would show up on
    // both sides and go unnoticed. These two lines tie that state to known facts: the configured
    // port and the seeded 1536 bytes.
    EXPECT_EQ(state["status"]["mediaPort"], MediaPort());
    EXPECT_EQ(state["status"]["cacheBytes"], 1536);
  }

  // Taken before the client runs, with a second reading after it. The client's uptime has to lie
  // between the two.
  const Json before = State();
  // Confirms that the API really sends fields the client is expected to drop. If they were renamed
  // or removed, the comparison below would no longer show any filtering.
  ASSERT_TRUE(before["folders"][0].contains("pinSet")) << before.dump();
  ASSERT_TRUE(before["status"].contains("workQueued")) << before.dump();
  Ran r = Client({"status", "--json", PortFlag()});
  const Json after = State();
  EXPECT_EQ(r.status, 0) << Describe(r);
  Json doc = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  // Json is the ordered variant, which keeps keys as they were read. Printing the parsed document
  // again therefore reproduces the client's text exactly, unless its spacing differs.
  EXPECT_EQ(r.out, doc.dump(2) + "\n") << "not indented by two blanks";
  Json want;
  // Objects of the ordered type compare equal only if their keys come in the same order. The order
  // of the names in this list and the next is thus part of what is expected from the client.
  for (const char* key : {"running", "version", "mediaPort", "uptimeSec", "lanIPs", "cacheBytes",
                          "ffmpeg", "flavor"}) {
    want["status"][key] = after["status"][key];
  }
  for (const char* key : {"serverName", "mediaPort", "startAtLogin", "passwordSet", "autoUpdate"}) {
    want["settings"][key] = after["settings"][key];
  }
  want["folders"] = ClientFolders(after);
  // The uptime moves on between the readings.
  ASSERT_TRUE(doc["status"]["uptimeSec"].is_number_integer()) << r.out;
  EXPECT_GE(doc["status"]["uptimeSec"], before["status"]["uptimeSec"]);
  EXPECT_LE(doc["status"]["uptimeSec"], after["status"]["uptimeSec"]);
  // Assigning to an existing key leaves it in its place, so the key order stays intact for the
  // comparison.
  want["status"]["uptimeSec"] = doc["status"]["uptimeSec"];
  EXPECT_EQ(doc, want) << "got:\n" << doc.dump(2) << "\nwant:\n" << want.dump(2);
}

TEST_F(CliTest, StatusOfAServerThatCouldNotHaveItsMediaPort) {
  // The configured port and the nine after it are taken.
  std::vector<std::unique_ptr<e2e::LoopbackPort>> held;
  // Ten ports, port_ + 1 to port_ + 10: the configured one and its nine fallbacks. The control
  // port below them stays free, so the server can still come up and report that it is not serving.
  // They must be held before the server starts.
  for (int p = MediaPort(); p < MediaPort() + 10; ++p) {
    held.push_back(std::make_unique<e2e::LoopbackPort>(p));
    ASSERT_TRUE(held.back()->ok) << p;
    held.back()->Listen();
  }
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ran r = Client({"status", PortFlag()});
  const Json state = State();
  EXPECT_EQ(state["status"]["running"], false) << state.dump();
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  // An empty catalog stands for English, the keys being the English text. With nothing being
  // served, the uptime is "0s" and the addresses are still shown with the configured port.
  EXPECT_EQ(r.out, StatusTable({}, ExpectedStatus({}, state, MediaPort(), "0s", "1.5 KB")));
}

// ---- folders ----

TEST_F(CliTest, FoldersAddListAndRemove) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Paths are compared literally with what the client and the server print, so symbolic links in
  // the temporary directory's own path are resolved first.
  const std::string root = fs::canonical(tmp_.Path()).string();
  const std::string movies = root + "/lib/Movies";
  const std::string other_movies = root + "/other/Movies";
  // A name longer in bytes than in characters, which the table pads by its characters.
  const std::string shows = root + "/lib/Séries";
  for (const auto& dir : {movies, other_movies, shows}) {
    ASSERT_TRUE(base::MkdirAll(dir, 0755).ok());
  }

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"folders", PortFlag()}, {"folders", "list", PortFlag()}}) {
    SCOPED_TRACE(Joined(args, " "));
    Ran r = Client(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "No shared folders. Add one with `lumadora-server folders add <path>`.\n");
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"folders", "--json", PortFlag()},
        {"folders", "list", "--json", PortFlag()}}) {
    SCOPED_TRACE(Joined(args, " "));
    Ran r = Client(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Json::parse(r.out, nullptr, false), Json::array()) << r.out;
  }

  // Paths are taken from where the command runs, and cleaned.
  struct Add {
    const char* name;
    std::string dir;
    std::string arg;
    std::string added;
  } adds[] = {
      {"relative, with dots and a trailing slash", root + "/other", "../lib/./Movies/", movies},
      {"absolute", root, other_movies, other_movies},
      {"relative", root + "/lib", "Séries", shows},
  };
  for (const auto& a : adds) {
    SCOPED_TRACE(a.name);
    // The working directory matters for the relative cases: "../lib/./Movies/" taken from
    // root/other becomes root/lib/Movies, which has to equal the `added` path.
    Ran r = Client({"folders", "add", PortFlag(), a.arg}, {.dir = a.dir});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "Added " + a.added + "\n");
    EXPECT_EQ(r.err, "");
  }
  Json state = State();
  // New folders go to the end of the list. The two called "Movies" are deliberate, since removal
  // by an ambiguous name depends on them further down.
  ASSERT_EQ(FolderNames(state), (std::vector<std::string>{"Movies", "Movies", "Séries"}));

  // The server's own word on a folder shared twice comes through.
  Reply twice = Api("POST", "/api/folders", Json{{"path", movies}}.dump());
  // The wording is obtained by making the same mistake through the API first. The client then has
  // to print those words behind its own command name, and the test need not know them.
  const Json refusal = Json::parse(twice.body, nullptr, false);
  ASSERT_TRUE(refusal.is_object() && refusal["error"].is_string()) << twice.body;
  Ran again = Client({"folders", "add", PortFlag(), movies});
  EXPECT_EQ(again.status, 1) << Describe(again);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "folders add: " + refusal["error"].get<std::string>() + "\n");

  // A folder whose directory went away is still listed, and marked.
  ASSERT_EQ(::rmdir(shows.c_str()), 0);
  // Read again because `exists` has changed with the rmdir. The same reading also supplies the ids
  // for the removals below.
  state = State();
  std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "PATH"}};
  for (const auto& f : state["folders"]) {
    rows.push_back({f["id"].get<std::string>(), f["name"].get<std::string>(),
                    f["path"].get<std::string>() + (f["exists"] == true ? "" : "  (missing)")});
  }
  EXPECT_EQ(state["folders"][2]["exists"], false);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"folders", PortFlag()}, {"folders", "list", PortFlag()}}) {
    SCOPED_TRACE(Joined(args, " "));
    Ran r = Client(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, Aligned(rows));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"folders", "--json", PortFlag()},
        {"folders", "list", "--json", PortFlag()}}) {
    SCOPED_TRACE(Joined(args, " "));
    Ran r = Client(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Json::parse(r.out, nullptr, false), ClientFolders(state)) << r.out;
  }

  // The cases build on one another. "Movies" is refused while two folders carry the name; removing
  // one of them by its id makes the name unique, and the same argument then succeeds. Reordering
  // the entries breaks the expectations.
  struct Remove {
    const char* name;
    std::string arg;
    int status;
    std::string out;
    std::string err;
  } removes[] = {
      {"a name two folders share", "Movies", 1, "",
       "folders remove: \"Movies\" matches 2 folders — use an id\n"},
      {"no such folder", "nope", 1, "", "folders remove: no folder \"nope\"\n"},
      {"by id", FolderID(state, other_movies), 0, "Removed " + other_movies + "\n", ""},
      {"by a name that is now unique", "Movies", 0, "Removed " + movies + "\n", ""},
      {"a missing folder, by name", "Séries", 0, "Removed " + shows + "\n", ""},
  };
  for (const auto& c : removes) {
    SCOPED_TRACE(c.name);
    Ran r = Client({"folders", "remove", PortFlag(), c.arg});
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(State()["folders"], Json::array());
}

TEST_F(CliTest, FoldersOrderOfAPartialListSendsNothing) {
  StandInControl control(R"({"status":{"running":true,"version":"1.0.13","mediaPort":9777,)"
                         R"("uptimeSec":5,"lanIPs":[],"cacheBytes":0,"ffmpeg":true,)"
                         R"("flavor":"cli"},"settings":{"serverName":"Den","mediaPort":9777,)"
                         R"("startAtLogin":false,"passwordSet":false,"autoUpdate":true},)"
                         R"("folders":[)"
                         R"({"id":"0000000a","name":"Alpha","path":"/srv/Alpha","exists":true},)"
                         R"({"id":"0000000b","name":"Beta","path":"/srv/Beta","exists":true},)"
                         R"({"id":"0000000c","name":"Gamma","path":"/srv/Gamma","exists":true}]})");
  Ran r = Client(
      {"folders", "order", "--control-port=" + std::to_string(control.Port()), "Alpha", "Beta"});
  EXPECT_EQ(r.status, 2) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "folders order: expected all 3 folders, got 2\n");
  // One entry means that the client read the list, saw two names for three folders and sent no
  // change. The comparison would also fail if the request had lacked the UI header, because the
  // entry would then carry the remark.
  EXPECT_EQ(control.Requests(), (std::vector<std::string>{"GET /api/state"}));
}

TEST_F(CliTest, FoldersOrderByNameOrIdAndTheServersRefusal) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string alpha = ShareFolder(tmp_.Path() + "/lib/Alpha");
  ShareFolder(tmp_.Path() + "/lib/Beta");
  const std::string gamma = ShareFolder(tmp_.Path() + "/lib/Gamma");

  // Mixes two names with an id, so both ways of naming a folder are resolved within one call.
  Ran r = Client({"folders", "order", PortFlag(), "Gamma", alpha, "Beta"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "Order updated.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(FolderNames(State()), (std::vector<std::string>{"Gamma", "Alpha", "Beta"}));

  // A folder named twice is the server's to refuse; its words come through.
  Reply refused = Api("PUT", "/api/folders/order", Json{{"ids", {gamma, gamma, alpha}}}.dump());
  const Json refusal = Json::parse(refused.body, nullptr, false);
  ASSERT_TRUE(refusal.is_object() && refusal["error"].is_string()) << refused.body;
  // Three arguments for three folders pass the client's own count, so the duplicate gets as far as
  // the server. Status 1 marks the server's refusal, where the client's own count error gives 2.
  Ran twice = Client({"folders", "order", PortFlag(), "Gamma", "Gamma", "Alpha"});
  EXPECT_EQ(twice.status, 1) << Describe(twice);
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err, "folders order: " + refusal["error"].get<std::string>() + "\n");
  EXPECT_EQ(FolderNames(State()), (std::vector<std::string>{"Gamma", "Alpha", "Beta"}));
}

// ---- settings ----

std::string SettingsTable(const Json& settings) {
  // These labels are plain English and do not go through a catalog, so the table fits a client run
  // without a locale. The automatic update setting is in the JSON but has no row here.
  return Aligned({{"name", settings["serverName"].get<std::string>()},
                  {"port", std::to_string(settings["mediaPort"].get<int>())},
                  {"start at login", settings["startAtLogin"] == true ? "on" : "off"},
                  {"password", settings["passwordSet"] == true ? "set" : "not set"}});
}

TEST_F(CliTest, SettingsShowAndChange) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The desktop entry whose presence shows that starting at login took effect outside the settings
  // too. It is expected below this test's configuration directory, not in the user's own.
  const std::string entry =
      ConfigDir() + "/xdg/autostart/" + std::string(autostart::kLabel) + ".desktop";
  Json state = State();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"settings", PortFlag()}, {"settings", "show", PortFlag()}}) {
    SCOPED_TRACE(Joined(args, " "));
    Ran r = Client(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, SettingsTable(state["settings"]));
  }
  Ran raw = Client({"settings", "--json", PortFlag()});
  EXPECT_EQ(raw.status, 0) << Describe(raw);
  const Json doc = Json::parse(raw.out, nullptr, false);
  // Here the client passes on the server's whole settings object, in its key order, so a setting
  // added to the API has to show up in the output as well.
  EXPECT_EQ(doc, state["settings"]) << raw.out;
  EXPECT_EQ(raw.out, doc.dump(2) + "\n");

  const std::string spare = std::to_string(SparePort());
  // The changes run in order against one server, and each check sees what the earlier ones left.
  // After the blank name, "Den TV" must still be set; after "maybe", starting at login must still
  // be on.
  struct Change {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::function<void(const Json&)> check;
  } changes[] = {
      {"name",
       {"settings", "name", PortFlag(), "Den TV"},
       0,
       "",
       [](const Json& s) { EXPECT_EQ(s["settings"]["serverName"], "Den TV"); }},
      {"blank name",
       {"settings", "name", PortFlag(), "  "},
       1,
       "settings name: name cannot be empty\n",
       [](const Json& s) { EXPECT_EQ(s["settings"]["serverName"], "Den TV"); }},
      {"start at login, in any case and with blanks around",
       {"settings", "start-at-login", PortFlag(), " YES "},
       0,
       "",
       [&](const Json& s) {
         EXPECT_EQ(s["settings"]["startAtLogin"], true);
         EXPECT_TRUE(base::Exists(entry)) << entry;
       }},
      {"start at login, neither on nor off",
       {"settings", "start-at-login", PortFlag(), "maybe"},
       1,
       "settings start-at-login: expected on or off, got \"maybe\"\n",
       [&](const Json& s) {
         EXPECT_EQ(s["settings"]["startAtLogin"], true);
         EXPECT_TRUE(base::Exists(entry)) << entry;
       }},
      {"start at login off",
       {"settings", "start-at-login", PortFlag(), "off"},
       0,
       "",
       [&](const Json& s) {
         EXPECT_EQ(s["settings"]["startAtLogin"], false);
         EXPECT_FALSE(base::Exists(entry)) << entry;
       }},
      {"media port",
       {"settings", "port", PortFlag(), spare},
       0,
       "",
       [&](const Json& s) {
         // The first value is what was asked for, the second what the server actually serves on.
         // Both have to agree, with the server still running, for the move to count as done.
         EXPECT_EQ(s["settings"]["mediaPort"], SparePort());
         EXPECT_EQ(s["status"]["mediaPort"], SparePort());
         EXPECT_EQ(s["status"]["running"], true);
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    Ran r = Client(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_EQ(r.out, c.status == 0 ? "Updated.\n" : "");
    EXPECT_EQ(r.err, c.err);
    c.check(State());
  }
  EXPECT_TRUE(testutil::AcceptsOnLoopback(SparePort()));

  Ran r = Client({"settings", PortFlag()});
  EXPECT_EQ(r.out, Aligned({{"name", "Den TV"},
                            {"port", spare},
                            {"start at login", "off"},
                            {"password", "not set"}}));
}

TEST_F(CliTest, SettingsPortOutOfRangeIsRefusedBeforeAnythingIsSent) {
  StandInControl control(R"({"status":{},"settings":{},"folders":[]})");
  struct Case {
    const char* name;
    int port;
    bool isolated;
  } servers[] = {{"a server", control.Port(), false}, {"no server", port_, true}};
  for (const auto& s : servers) {
    // The nearest values on either side of the valid range, 1 to 65535.
    for (const char* value : {"0", "65536"}) {
      SCOPED_TRACE(std::string(s.name) + ", port " + value);
      Ran r = Client({"settings", "port", "--control-port=" + std::to_string(s.port), value},
                     {.isolated = s.isolated});
      EXPECT_EQ(r.status, 1) << Describe(r);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "settings port: port must be between 1 and 65535\n");
    }
  }
  // An empty list shows that the client did not even read the state before it refused. The run
  // without a server makes the same point: it gives the range error, not the message that the
  // server is not running.
  EXPECT_EQ(control.Requests(), std::vector<std::string>{});
}

// ---- password ----

TEST_F(CliTest, PasswordFromAPipe) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The second case relies on the first. An empty entry is refused with status 2, and the password
  // set just before has to remain, hence `set_after` is true in both.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string out;
    std::string err;
    bool set_after;
  } cases[] = {
      {"set, the line end dropped",
       {"password", "set", PortFlag()},
       "s3cret\r\n",
       0,
       "Password updated. Connected clients must sign in again.\n",
       "",
       true},
      {"set to nothing",
       {"password", "set", PortFlag()},
       "\n",
       2,
       "",
       "password set: empty password — use `lumadora-server password clear` to remove it\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = Client(c.args, {.input = c.input});
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(State()["settings"]["passwordSet"], c.set_after);
  }
  // Logging in shows what was really stored. The password without its line end is accepted while
  // the one with the carriage return is refused, so the client removed both characters of "\r\n"
  // and not just the newline.
  EXPECT_EQ(Login(MediaPort(), "s3cret").status, "200");
  EXPECT_EQ(Login(MediaPort(), "s3cret\r").status, "403");

  Ran cleared = Client({"password", "clear", PortFlag()});
  EXPECT_EQ(cleared.status, 0) << Describe(cleared);
  EXPECT_EQ(cleared.out, "Password cleared — the server is open to anyone who can reach it.\n");
  EXPECT_EQ(State()["settings"]["passwordSet"], false);
}

TEST_F(CliTest, PasswordAtATerminalIsAskedTwiceAndNeverShown) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    int status;
    std::string out;
    std::string err_end;
    bool set_after;
  } cases[] = {
      {"entries differ", "first-entry", "other-entry", 1, "",
       "password set: the two entries did not match\n", false},
      {"entries match", "same-entry", "same-entry", 0,
       "Password updated. Connected clients must sign in again.\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal tty;
    ASSERT_TRUE(tty.Open()) << errno;
    // Standard error gets a pipe of its own because the prompts have to be read while the client
    // is still running; standard output is collected by Child and looked at after the end.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::UniqueFd err_read(fds[0]);
    base::UniqueFd err_write(fds[1]);
    base::Command cmd =
        e2e::ServerCommand({"password", "set", PortFlag()}, ConfigDir(), CacheDir());
    cmd.path = CliBinary();
    std::erase_if(*cmd.env, LocaleEntry);
    cmd.stdin_fd = tty.far_end.get();
    cmd.stderr_fd = err_write.get();
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
    auto child = base::Child::Start(ctx, cmd);
    ASSERT_TRUE(child) << child.error().Message();
    // The test's copy of the writing end has to be closed once the child has its own. Otherwise
    // the pipe would never report its end, and the final read below would wait out its whole
    // timeout.
    err_write.Reset();

    // Each entry is typed once the client has turned the terminal's echo off.
    std::string err;
    const std::pair<std::string, std::string> steps[] = {{"New password: ", c.first},
                                                         {"Confirm: ", c.second}};
    for (const auto& step : steps) {
      const std::string& prompt = step.first;
      // `err` keeps growing over both steps, so a prompt that arrived together with earlier text
      // is found without another read.
      if (!ReadUntil(err_read.get(), err,
                     [&](const std::string& t) { return t.find(prompt) != std::string::npos; })) {
        ADD_FAILURE() << "no prompt " << prompt << "\n" << err;
        break;
      }
      // Seeing the prompt is not enough, as the echo may be switched off a moment after it. Typing
      // in between would put the password on the terminal and fail the check further down.
      if (!testutil::WaitUntil([&] { return !tty.Echoes(); }, 30s)) {
        ADD_FAILURE() << "the terminal still echoes after " << prompt;
        break;
      }
      ASSERT_TRUE(base::WriteAll(tty.near_end.get(), step.second + "\n").ok());
    }
    // If a step above gave up, the client is still waiting for input. The context's two minutes
    // then end it, and the check on `killed` reports that.
    base::ProcessResult res = child->Wait();
    cancel();
    (void)ReadUntil(
        err_read.get(), err, [](const std::string&) { return false; }, 10s);
    EXPECT_FALSE(res.killed);
    // A clean exit carries no exit code, so a missing one stands for 0.
    EXPECT_EQ(res.error.ProcessExitCode().value_or(0), c.status) << res.error.Message() << err;
    EXPECT_EQ(res.out, c.out);
    EXPECT_LT(err.find("New password: "), err.find("Confirm: ")) << err;
    EXPECT_TRUE(err.ends_with(c.err_end)) << err;
    // The terminal shows what it echoes a moment later; a line typed now, with the echo back
    // on, comes after anything echoed before.
    std::string shown;
    EXPECT_TRUE(base::WriteAll(tty.near_end.get(), "typed-after\n").ok());
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          // Each call returns just what is new, so the pieces are collected. Anything echoed
          // earlier is in there too by the time the marker appears, which makes the two searches
          // below conclusive.
          shown += tty.Shown();
          return shown.find("typed-after") != std::string::npos;
        },
        30s))
        << "the terminal was left without echo: " << shown;
    EXPECT_EQ(shown.find(c.first), std::string::npos) << shown;
    EXPECT_EQ(shown.find(c.second), std::string::npos) << shown;
    EXPECT_EQ(State()["settings"]["passwordSet"], c.set_after);
  }
  EXPECT_EQ(Login(MediaPort(), "same-entry").status, "200");
}

// ---- cache ----

// True when `out` is one line that gives `size`, alone or after a label.
bool ShowsSize(const std::string& out, const std::string& size) {
  // The blank before the size matters: with the bare ending, "0 B" would also match "10 B".
  return Lines(out).size() == 1 && (out == size + "\n" || out.ends_with(" " + size + "\n"));
}

TEST_F(CliTest, CacheShowAndClear) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ran shown = Client({"cache", PortFlag()});
  EXPECT_EQ(shown.status, 0) << Describe(shown);
  EXPECT_TRUE(ShowsSize(shown.out, "1.5 KB")) << shown.out;
  EXPECT_EQ(Client({"cache", "show", PortFlag()}).out, shown.out);
  Ran raw = Client({"cache", "--json", PortFlag()});
  EXPECT_EQ(raw.status, 0) << Describe(raw);
  EXPECT_EQ(Json::parse(raw.out, nullptr, false), (Json{{"cacheBytes", 1536}})) << raw.out;

  // Each clear reports what the cache held; the first finds the seeded 1536 bytes.
  struct Case {
    int64_t bytes;  // written before the clear
    std::string freed;
  } cases[] = {{0, "1.5 KB"}, {1023, "1023 B"}, {1 << 20, "1.0 MB"}, {0, "0 B"}};
  // The sizes step through the units: 1536 / 1024 = 1.5 KB, 1023 is one short of a kilobyte and
  // stays in bytes, 1 << 20 is 1024 * 1024 and so 1.0 MB, and a cache already empty gives 0 B.
  // Each clear must leave nothing behind, or the next figure would be too large.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freed);
    if (c.bytes > 0) {
      testutil::WriteText(CacheDir() + "/thumb/written.jpg",
                          std::string(static_cast<size_t>(c.bytes), 'x'));
    }
    Ran r = Client({"cache", "clear", PortFlag()});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "Freed " + c.freed + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(base::Exists(CacheDir() + "/thumb/written.jpg"));
  Ran after = Client({"cache", PortFlag()});
  EXPECT_TRUE(ShowsSize(after.out, "0 B")) << after.out;
  EXPECT_EQ(Json::parse(Client({"cache", "--json", PortFlag()}).out, nullptr, false),
            (Json{{"cacheBytes", 0}}));
}

// ---- logs ----

// The indented JSON objects of `text`, one after another; a piece that does not parse is a
// discarded value, which fails any comparison.
std::vector<Json> JSONObjects(const std::string& text) {
  std::vector<Json> out;
  std::string piece;
  for (const auto& line : Lines(text)) {
    piece += line + "\n";
    // In indented output the closing brace of the outermost object alone stands at the start of a
    // line, and nested ones have blanks before them. A line of exactly "}" therefore ends an
    // entry.
    if (line == "}") {
      Json doc = Json::parse(piece, nullptr, false);
      // Also checks the layout: printing the parsed entry with an indent of two has to give back
      // the same text.
      EXPECT_EQ(piece, doc.dump(2) + "\n");
      out.push_back(std::move(doc));
      piece.clear();
    }
  }
  EXPECT_EQ(piece, "") << "left over";
  return out;
}

// The end of a log line for `entry`: the level padded to five, then the message.
std::string LogLineEnd(const Json& entry) {
  std::string level = entry["level"];
  // Pads but never cuts, as the new length is at least the old one. For level "info" and message
  // "cache cleared" the result is "  info  cache cleared": one blank from the padding and one as
  // the separator.
  level.resize(std::max<size_t>(level.size(), 5), ' ');
  return "  " + level + " " + entry["msg"].get<std::string>();
}

TEST_F(CliTest, LogsAsLinesAsJSONAfterASequenceNumberAndCleared) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ran raw = Client({"logs", "--json", PortFlag()});
  EXPECT_EQ(raw.status, 0) << Describe(raw);
  const std::vector<Json> entries = JSONObjects(raw.out);
  ASSERT_FALSE(entries.empty()) << raw.out;
  for (const auto& e : entries) {
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) {
      keys.push_back(it.key());
    }
    // Compares the names in order, which works because the ordered type iterates over keys as they
    // were printed.
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "level", "msg"})) << e.dump();
  }
  EXPECT_EQ(entries.front()["msg"].is_string(), true);

  Ran text = Client({"logs", PortFlag()});
  EXPECT_EQ(text.status, 0) << Describe(text);
  const std::vector<std::string> lines = Lines(text.out);
  // The server may log more between the two runs, so extra lines are allowed. The first ones have
  // to match the entries index by index.
  ASSERT_GE(lines.size(), entries.size()) << text.out;
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string end = LogLineEnd(entries[i]);
    EXPECT_TRUE(lines[i].ends_with(end)) << end;
    // Something has to stand before the level, and the next check makes it start in the first
    // column.
    EXPECT_GT(lines[i].size(), end.size());
    EXPECT_NE(lines[i][0], ' ');
  }

  // The limit is exclusive: asking for entries after the last known number prints nothing, in
  // either format.
  const uint64_t last = entries.back()["seq"];
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"logs", "--after=" + std::to_string(last), PortFlag()},
        {"logs", "--json", "--after=" + std::to_string(last), PortFlag()}}) {
    SCOPED_TRACE(Joined(args, " "));
    Ran r = Client(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "");
  }
  if (entries.size() > 1) {
    // Only the entries above the number.
    const uint64_t first = entries.front()["seq"];
    // Asking after the first entry's number has to drop that entry and return the others in order.
    Ran r = Client({"logs", "--json", "--after=" + std::to_string(first), PortFlag()});
    std::vector<Json> rest(entries.begin() + 1, entries.end());
    EXPECT_EQ(JSONObjects(r.out), rest) << r.out;
  }

  Ran cleared = Client({"logs", "clear", PortFlag()});
  EXPECT_EQ(cleared.status, 0) << Describe(cleared);
  EXPECT_EQ(cleared.out, "Log buffer cleared.\n");
  for (const auto& e : JSONObjects(Client({"logs", "--json", PortFlag()}).out)) {
    // Entries may appear again after the clearing, so the log need not be empty. Their numbers
    // have to go on from the old ones, since a count that began anew would break the use of
    // --after.
    EXPECT_GT(e["seq"].get<uint64_t>(), last) << e.dump();
  }
}

TEST_F(CliTest, LogsFollowPrintsEntriesLoggedLater) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<Json> entries = JSONObjects(Client({"logs", "--json", PortFlag()}).out);
  ASSERT_FALSE(entries.empty());

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd out_read(fds[0]);
  base::UniqueFd out_write(fds[1]);
  base::Command cmd = e2e::ServerCommand({"logs", "--follow", PortFlag()}, ConfigDir(), CacheDir());
  cmd.path = CliBinary();
  std::erase_if(*cmd.env, LocaleEntry);
  cmd.stdout_fd = out_write.get();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
  auto child = base::Child::Start(ctx, cmd);
  ASSERT_TRUE(child) << child.error().Message();
  // With the test's copy closed, the pipe ends when the client does, and ReadUntil notices a
  // client that quits early instead of waiting for its timeout.
  out_write.Reset();

  // What was logged already comes first; then an entry made while it waits.
  std::string out;
  // Seeing the newest existing entry shows that the client has printed the backlog and is running.
  // Only then is the event triggered that it has to pick up by following.
  const std::string last_line = LogLineEnd(entries.back()) + "\n";
  EXPECT_TRUE(ReadUntil(out_read.get(), out, [&](const std::string& t) {
    return t.find(last_line) != std::string::npos;
  })) << out;
  // The search below starts from here, so a message of the same wording in the backlog cannot be
  // taken for the new one.
  const size_t before = out.size();
  Ran cleared = Client({"cache", "clear", PortFlag()});
  EXPECT_EQ(cleared.status, 0) << Describe(cleared);
  EXPECT_TRUE(ReadUntil(out_read.get(), out, [&](const std::string& t) {
    return t.find("  info  cache cleared\n", before) != std::string::npos;
  })) << out;

  child->Signal(SIGTERM);
  base::ProcessResult res = child->Wait();
  cancel();
  EXPECT_FALSE(res.killed) << "still following after the signal";
}

// ---- stop and restart ----

TEST_F(CliTest, StopEndsTheServerTheProcessFileNames) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const pid_t pid = server_->Pid();
  ASSERT_EQ(PIDIn(PIDPath()), pid);
  // The server is reaped as soon as it ends, as the system would reap a background one.
  std::optional<base::ProcessResult> ended;
  std::thread reaper([&] { ended = server_->Wait(); });
  // Has to run exactly once on every way out. A thread that is still joinable when destroyed ends
  // the whole test program, and its Wait returns only when the server is gone, hence the kill
  // first. Dropping `server_` keeps TearDown from waiting for the same process again.
  auto finish = [&] {
    if (!Ended(pid)) {
      ::kill(pid, SIGKILL);
    }
    reaper.join();
    server_.reset();
  };
  auto finish_on_failure = base::ScopeExit([&] { finish(); });

  Ran stop = Client({"stop"});
  EXPECT_EQ(stop.status, 0) << Describe(stop);
  EXPECT_EQ(stop.out, "lumadora-server stopped.\n");
  EXPECT_TRUE(testutil::WaitUntil([&] { return Ended(pid); }, 60s));
  // Cancelled before the explicit call, because a second run would join a thread that has already
  // been joined. `ended` is written by that thread and may be read only after the join.
  finish_on_failure.Cancel();
  finish();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->error.ok()) << ended->error.Message() << "\n" << ServerLog();

  Ran again = Client({"stop"});
  EXPECT_EQ(again.status, 0) << Describe(again);
  EXPECT_EQ(again.out, "lumadora-server is not running.\n");

  // A file left behind that names another program is stale: that program is left alone.
  base::Command sleeper{.path = "sleep", .args = {"600"}};
  auto stranger = base::Child::Start(base::Context::Background(), sleeper);
  ASSERT_TRUE(stranger) << stranger.error().Message();
  // The number belongs to a living process, so its mere existence must not convince the client. It
  // has to say that no server is running, leave the process alone and remove the file.
  testutil::WriteText(PIDPath(), std::to_string(stranger->Pid()) + "\n");
  Ran stale = Client({"stop"});
  EXPECT_EQ(stale.status, 0) << Describe(stale);
  EXPECT_EQ(stale.out, "lumadora-server is not running.\n");
  EXPECT_FALSE(Ended(stranger->Pid())) << "the program the file named was signalled";
  EXPECT_FALSE(base::Exists(PIDPath()));
}

// The new background server always takes the default control port, which is only free in a
// network namespace of the test's own.
TEST_F(CliTest, RestartReplacesTheBackgroundServer) {
  // Replaces the configuration from SetUp, so no media port is set any more. The private namespace
  // keeps the default ports from clashing with other servers.
  testutil::WriteText(ConfigDir() + "/config.json", "{}");
  testutil::TempDir run;
  // Launch, restart and stop all run in this one shell, as they have to share a namespace. The
  // exit status names the step that failed: 90 loopback, 91 launch, 92 first server not answering,
  // 96 restart, 93 process file unchanged, 94 new server not answering; otherwise it is that of
  // `stop`. Each wait makes up to 600 tries 0.1 seconds apart, about a minute. Comparing the
  // process file with its saved copy keeps the old server from being taken for the new one.
  const std::string script =
      "ip link set lo up || exit 90\n"
      "serving() {\n"
      "  i=0\n"
      "  until [ -s \"$PIDFILE\" ] &&\n"
      "      curl -sf -H 'X-Lumadora-UI: 1' http://127.0.0.1:9799/api/state > /dev/null; do\n"
      "    i=$((i+1)); [ $i -lt 600 ] || return 1\n"
      "    sleep 0.1\n"
      "  done\n"
      "}\n"
      "\"$0\" > \"$RUN/launch.out\" 2>&1 || exit 91\n"
      "serving || exit 92\n"
      "cp \"$PIDFILE\" \"$RUN/old.pid\"\n"
      "timeout 120 \"$0\" restart > \"$RUN/restart.out\" 2> \"$RUN/restart.err\"\n"
      "status=$?\n"
      "echo $status > \"$RUN/restart.status\"\n"
      "[ $status = 0 ] || exit 96\n"
      "i=0\n"
      "until [ -s \"$PIDFILE\" ] && ! cmp -s \"$PIDFILE\" \"$RUN/old.pid\"; do\n"
      "  i=$((i+1)); [ $i -lt 600 ] || exit 93\n"
      "  sleep 0.1\n"
      "done\n"
      "serving || exit 94\n"
      "cp \"$PIDFILE\" \"$RUN/new.pid\"\n"
      "\"$0\" stop > \"$RUN/stop.out\" 2>&1\n";
  // Whatever the script got to, no server it started outlives the test.
  auto cleanup = base::ScopeExit([&] {
    // The script may stop before it has copied a process file, so the live one is looked at as
    // well. Only the network is separate, so the process numbers mean the same out here.
    for (const std::string& file : {run.Path() + "/old.pid", run.Path() + "/new.pid", PIDPath()}) {
      const pid_t pid = PIDIn(file);
      // A number from a file may by now belong to some other process, so the command line is
      // checked before anything is killed.
      if (pid > 0 && !Ended(pid) &&
          ProcText(pid, "cmdline").find("lumadora-server") != std::string::npos) {
        ::kill(pid, SIGKILL);
      }
    }
  });
  // Wraps the command by hand instead of setting `isolated`, because here the script itself is the
  // program and the client's path is its $0.
  base::Command cmd =
      e2e::ServerCommand({"-n", "sh", "-c", script, CliBinary()}, ConfigDir(), CacheDir());
  cmd.path = "unshare";
  std::erase_if(*cmd.env, LocaleEntry);
  Ran r = RunToEnd(std::move(cmd), {.env = {"RUN=" + run.Path(), "PIDFILE=" + PIDPath()}});
  auto file = [&](const char* name) {
    auto text = base::ReadFile(run.Path() + "/" + name);
    return text ? *text : std::string();
  };
  ASSERT_EQ(r.status, 0) << Describe(r) << "\nlaunch: " << file("launch.out")
                         << "\nrestart: " << file("restart.out") << file("restart.err")
                         << "\nserver log:\n"
                         << testutil::ReadText(ConfigDir() + "/server.log");
  const std::string started = "lumadora-server started — settings: http://127.0.0.1:9799\n";
  EXPECT_EQ(file("launch.out"), started);
  EXPECT_EQ(file("restart.status"), "0\n") << file("restart.err");
  EXPECT_EQ(file("restart.out"), "lumadora-server stopped.\n" + started);
  EXPECT_EQ(file("stop.out"), "lumadora-server stopped.\n");
  const pid_t old_pid = PIDIn(run.Path() + "/old.pid");
  const pid_t new_pid = PIDIn(run.Path() + "/new.pid");
  EXPECT_GT(old_pid, 0);
  EXPECT_NE(new_pid, old_pid);
  // These servers run in the background and are not children of the test, so it cannot wait for
  // them and checks repeatedly whether they have ended.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Ended(old_pid) && Ended(new_pid); }, 60s));
}

// ---- update and uninstall ----

TEST_F(CliTest, UpdateReportsAFailedCheckWithoutAServer) {
  const std::string host = LUMADORA_TEST_UPDATE_HOST;
  // Names under .invalid are reserved and never resolve, so the check is bound to fail and no real
  // host is contacted. A build with another host skips the test.
  if (!host.ends_with(".invalid")) {
    GTEST_SKIP() << "this build looks for updates at " << host;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update"}, {"update", "--check"}}) {
    SCOPED_TRACE(Joined(args, " "));
    Ran r = Client(args, {.isolated = true});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    // Just the beginning is fixed, since the rest is the reason for the failure and may vary. It
    // must stay on one line that ends with a newline.
    EXPECT_EQ(r.err.rfind("update check failed: ", 0), 0u) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  }
}

TEST_F(CliTest, UninstallRemovesOnlyWhatItOwnsAndOnlyAfterAYes) {
  const std::string root = fs::canonical(tmp_.Path()).string();
  const std::string home = root + "/home";
  const std::string settings = home + "/.config/lumadora";
  const std::string cache = home + "/.cache/lumadora";
  const std::string video = home + "/video.mp4";
  // A copy of the program, because uninstalling deletes the file it runs from. The built binary
  // has to survive for the other tests.
  const std::string program = root + "/prog/lumadora-server";
  ASSERT_TRUE(base::MkdirAll(root + "/prog", 0755).ok());

  // Does not use ServerCommand with its directories for the test: the point is that the program
  // finds its default places below HOME by itself.
  base::Command cmd{.path = program, .args = {"uninstall"}};
  cmd.env.emplace();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // Everything that could lead the program to the real user's files or session is left out: its
    // own variables, both XDG directories, HOME and the bus addresses. The rest, PATH among it, is
    // kept, since `unshare` and `sh` still have to be found.
    if (kv.rfind("LUMADORA_", 0) != 0 && kv.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
        kv.rfind("XDG_CACHE_HOME=", 0) != 0 && kv.rfind("HOME=", 0) != 0 &&
        kv.rfind("DBUS_", 0) != 0 && !LocaleEntry(kv)) {
      cmd.env->push_back(kv);
    }
  }
  cmd.env->push_back("HOME=" + home);
  // Points at a socket that does not exist. Leaving the variable out would not do, because D-Bus
  // clients then fall back to the well-known system bus.
  cmd.env->push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/lumadora-test-no-bus");

  struct Case {
    const char* name;
    std::string input;
    bool removes;
  } cases[] = {
      {"no", "no\n", false}, {"no answer at all", "", false}, {"yes", "yes please\n", true}};
  // Every round sets up all the files again, the program included, so that it does not depend on
  // what the previous one removed. An input that ends without an answer counts as a no, and an
  // answer may go on after the "yes".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::MkdirAll(settings, 0755).ok());
    ASSERT_TRUE(base::MkdirAll(cache + "/thumb", 0755).ok());
    testutil::WriteText(settings + "/config.json", "{}");
    testutil::WriteText(cache + "/thumb/a.jpg", "jpeg");
    testutil::WriteText(video, "a film");
    fs::copy_file(CliBinary(), program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);

    Ran r = RunToEnd(cmd, {.input = c.input, .isolated = true});
    EXPECT_EQ(r.status, 0) << Describe(r);
    if (!c.removes) {
      // The status is 0 here as well: declining is not a failure.
      EXPECT_EQ(r.out, std::string(kUninstallPrompt) + "Cancelled.\n");
      for (const auto& kept : {settings + "/config.json", cache + "/thumb/a.jpg", program, video}) {
        EXPECT_TRUE(base::Exists(kept)) << kept;
      }
      continue;
    }
    EXPECT_EQ(r.out, std::string(kUninstallPrompt) + "removed settings: " + settings +
                         "\nremoved cache: " + cache + "\nremoved program: " + program +
                         "\nDone. Thank you for using Lumadora.\n");
    for (const auto& gone : {settings, cache, program}) {
      EXPECT_FALSE(base::Exists(gone)) << gone;
    }
    // The video lies in the same home directory and has to survive, and so does .config, the
    // parent of the removed settings directory.
    EXPECT_TRUE(base::Exists(video));
    EXPECT_TRUE(base::IsDir(home + "/.config"));
  }
}

}  // namespace
}  // namespace lumadora
