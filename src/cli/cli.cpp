/*
 * Turns a command line into one request to the running server, or into a local action such as an
 * update or uninstall, and gives back an exit status. Commands builds a tree of Command values
 * whose closures share one Actions object and, per top-level command, one Options object. Dispatch
 * picks the command, a FlagSet parses the remaining words into those Options, and the command's
 * run closure then reads them, so parsing has to come before running. Help is printed from the
 * same tree, which keeps the descriptions and the accepted options together.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/control.h"
#include "cli/input.h"
#include "cli/text.h"
#include "localization/localization.h"

namespace lumadora::cli {
namespace {

using localization::Terminal;

// Serves both as the initial member value and as the declared default, so a command reaches the
// same port whether or not its flags were parsed, and the help can show it.
constexpr int kDefaultControlPort = 9799;

// The option values of one top-level command, shared with its subcommands.
struct Options {
  // A command fills only the members its own flags declare; the others keep these defaults. Parsed
  // values stay here for as long as the command tree lives, so a tree that has been parsed once no
  // longer holds pure defaults.
  int control_port = kDefaultControlPort;
  bool json = false;
  bool follow = false;
  uint64_t after = 0;
  bool check = false;
};

// Hands the flag set a raw pointer into `o`, so the Options must outlive the parse. The command
// closures ensure that by holding the same object through a shared pointer.
void DeclarePort(FlagSet& fs, Options* o) {
  fs.Int("control-port", &o->control_port, kDefaultControlPort,
         Terminal("port of the localhost settings UI"));
}

void DeclareJSON(FlagSet& fs, Options* o) {
  fs.Bool("json", &o->json, false, Terminal("print raw JSON instead of a table"));
}

// Each byte goes through unsigned char because std::tolower is undefined for negative values,
// which a plain char can hold for bytes above 0x7F.
std::string Lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// The actions, bound to what they reach outside the control API.
class Actions {
 public:
  explicit Actions(Deps deps) : d_(std::move(deps)) {}

  // Reports a failure of the command `name` and gives its exit status.
  int Bail(const std::string& name, const base::Error& err) const {
    // A server that is not running is the one failure the user can fix directly, so it gets
    // instructions instead of the raw error. The command name is left out there, since the advice
    // is the same whichever command was tried.
    if (IsNotRunning(err)) {
      d_.err(Terminal("lumadora-server is not running.") + "\n" +
             Terminal("Start it with `lumadora-server`, then run this again.") + "\n");
    } else {
      d_.err(base::Format("%s: %v\n", name, err));
    }
    return 1;
  }

  // Works from a single state snapshot, so the values shown belong to the same answer. The JSON
  // branch returns before any text is built and prints the whole state, including parts the table
  // does not show.
  int Status(const Options& o) const {
    auto st = State(o);
    if (!st) {
      return Bail("status", st.error());
    }
    if (o.json) {
      d_.out(IndentedJSON(ToJSON(*st)));
      return 0;
    }
    // The port in the status wins because it can differ from the configured one; 0 means the
    // status has none to offer. With status 0 and settings 8000, the addresses are shown with
    // 8000.
    const int port = st->status.media_port != 0 ? st->status.media_port : st->settings.media_port;
    std::string t;
    // Label and value are separated by a tab and each row ends in a newline; AlignColumns gets the
    // finished block at the end, since widths can only be settled once all rows are known.
    t += base::Format(Terminal("serving\t%s\n"), st->status.running ? "on" : "off");
    t += base::Format(Terminal("version\t%s\n"), st->status.version);
    t += base::Format(Terminal("uptime\t%s\n"), HumanDuration(st->status.uptime_sec));
    t += base::Format(Terminal("name\t%s\n"), st->settings.server_name);
    t += base::Format(Terminal("addresses\t%s\n"), MediaAddrs(st->status.lan_ips, port));
    t += base::Format(Terminal("password\t%s\n"),
                      st->settings.password_set ? Terminal("set") : Terminal("not set"));
    t += base::Format("ffmpeg\t%s\n", st->status.ffmpeg ? Terminal("found") : Terminal("missing"));
    t += base::Format(Terminal("cache\t%s\n"), HumanBytes(st->status.cache_bytes));
    t += base::Format(Terminal("folders\t%d\n"), st->folders.size());
    d_.out(AlignColumns(t));
    return 0;
  }

  int ListFolders(const Options& o) const {
    auto st = State(o);
    if (!st) {
      return Bail("folders", st.error());
    }
    if (o.json) {
      d_.out(IndentedJSON(ToJSON(st->folders)));
      return 0;
    }
    // Checked after the JSON branch, so a script still receives an empty list as JSON while a
    // person gets a hint on what to do next.
    if (st->folders.empty()) {
      d_.out(Terminal("No shared folders. Add one with `lumadora-server folders add <path>`.") +
             "\n");
      return 0;
    }
    std::string t = Terminal("ID\tNAME\tPATH") + "\n";
    for (const CliFolder& f : st->folders) {
      t += f.id + "\t" + f.name + "\t" + f.path;
      // The note is appended to the path cell with spaces, not a tab, so a missing folder does not
      // add a fourth column to the table.
      if (!f.exists) {
        t += "  (" + Terminal("missing") + ")";
      }
      t += "\n";
    }
    d_.out(AlignColumns(t));
    return 0;
  }

  int AddFolder(const Options& o, const std::string& arg) const {
    std::string path = arg;
    // The server is a separate process with its own working directory, so a relative path has to
    // be made absolute here, against the directory the user typed it in. An absolute path skips
    // the look-up and thus works even when the current directory cannot be read.
    if (!base::IsAbs(path)) {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        return Bail("folders add", base::Error::Errno(errno, "getwd"));
      }
      path = base::JoinPath(cwd, path);
    }
    path = base::CleanPath(path);
    const nlohmann::json body = {{"path", path}};
    // The error lives only in this if statement: the initializer sends the request and the
    // condition tests it. The success line below therefore prints only after the server has
    // accepted the folder, and shows the path as it was sent.
    if (base::Error err = ControlClient(o.control_port).Do("POST", "/api/folders", &body, nullptr);
        !err.ok()) {
      return Bail("folders add", err);
    }
    d_.out(base::Format(Terminal("Added %s\n"), path));
    return 0;
  }

  int RemoveFolder(const Options& o, const std::string& arg) const {
    auto st = State(o);
    if (!st) {
      return Bail("folders remove", st.error());
    }
    // The argument may be an id or a name, so the current list is fetched first. What goes into
    // the request is the id of the folder found, not the typed text, and the closing message shows
    // that folder's path so the user can see which one a name stood for.
    auto folder = ResolveFolder(st->folders, arg);
    if (!folder) {
      return Bail("folders remove", folder.error());
    }
    if (base::Error err = ControlClient(o.control_port)
                              .Do("DELETE", "/api/folders/" + folder->id, nullptr, nullptr);
        !err.ok()) {
      return Bail("folders remove", err);
    }
    d_.out(base::Format(Terminal("Removed %s\n"), folder->path));
    return 0;
  }

  int OrderFolders(const Options& o, const std::vector<std::string>& args) const {
    auto st = State(o);
    if (!st) {
      return Bail("folders order", st.error());
    }
    // A partial list would drop the folders it leaves out; refuse it before sending anything.
    if (args.size() != st->folders.size()) {
      d_.err(base::Format(Terminal("folders order: expected all %d folders, got %d\n"),
                          st->folders.size(), args.size()));
      return 2;
    }
    // The whole list is resolved before the request is made. If the third of four names is
    // unknown, the function returns with that error and the server's order stays as it was.
    nlohmann::json ids = nlohmann::json::array();
    for (const std::string& arg : args) {
      auto folder = ResolveFolder(st->folders, arg);
      if (!folder) {
        return Bail("folders order", folder.error());
      }
      ids.push_back(folder->id);
    }
    const nlohmann::json body = {{"ids", ids}};
    if (base::Error err =
            ControlClient(o.control_port).Do("PUT", "/api/folders/order", &body, nullptr);
        !err.ok()) {
      return Bail("folders order", err);
    }
    d_.out(Terminal("Order updated.") + "\n");
    return 0;
  }

  int ShowSettings(const Options& o) const {
    auto st = State(o);
    if (!st) {
      return Bail("settings", st.error());
    }
    if (o.json) {
      d_.out(IndentedJSON(ToJSON(st->settings)));
      return 0;
    }
    std::string t;
    t += base::Format(Terminal("name\t%s\n"), st->settings.server_name);
    t += base::Format(Terminal("port\t%d\n"), st->settings.media_port);
    t += base::Format(Terminal("start at login\t%s\n"), st->settings.start_at_login ? "on" : "off");
    t += base::Format(Terminal("password\t%s\n"),
                      st->settings.password_set ? Terminal("set") : Terminal("not set"));
    d_.out(AlignColumns(t));
    return 0;
  }

  // Sends a one-member settings change, checked here before anything is sent.
  int ChangeSetting(const Options& o, const std::string& sub, const std::string& arg) const {
    // The subcommand is part of the name used in errors, so a bad port is reported under "settings
    // port". `sub` must be one of the three words SettingsCommand passes: whatever is neither
    // "name" nor "port" is handled as the start-at-login switch.
    const std::string name = "settings " + sub;
    nlohmann::json patch;
    if (sub == "name") {
      // Trimming serves the check alone. A name of two spaces is refused, while " Den " is sent
      // with its spaces as typed.
      if (base::TrimSpace(arg).empty()) {
        return Bail(name, base::Error::New(Terminal("name cannot be empty")));
      }
      patch["serverName"] = arg;
    } else if (sub == "port") {
      auto port = ParsePort(arg);
      if (!port) {
        return Bail(name, port.error());
      }
      patch["mediaPort"] = *port;
    } else {
      auto on = ParseOnOff(arg);
      if (!on) {
        return Bail(name, on.error());
      }
      patch["startAtLogin"] = *on;
    }
    nlohmann::json answer;
    base::Error err = ControlClient(o.control_port).Do("PATCH", "/api/settings", &patch, &answer);
    // Decoding runs only after a successful request, so a transport error is not overwritten by a
    // complaint about an empty answer. Both kinds of failure end up in `err` and share the exit
    // below.
    if (err.ok()) {
      // The answer is the new state; reading it proves the change went through whole.
      if (auto state = DecodeState(answer); !state) {
        err = state.error();
      }
    }
    if (!err.ok()) {
      return Bail(name, err);
    }
    d_.out(Terminal("Updated.") + "\n");
    return 0;
  }

  int SetPassword(const Options& o) const {
    auto password = ReadPassword(d_.stdin_fd, d_.err);
    if (!password) {
      return Bail("password set", password.error());
    }
    // An empty password in this same request is how ClearPassword removes protection. Refusing it
    // here keeps an accidental Enter or an empty pipe from opening the server, and status 2 marks
    // it as wrong use, not as a failed request.
    if (password->empty()) {
      d_.err(Terminal("password set: empty password — use `lumadora-server password clear` to "
                      "remove it") +
             "\n");
      return 2;
    }
    const nlohmann::json body = {{"password", *password}};
    if (base::Error err = ControlClient(o.control_port).Do("POST", "/api/password", &body, nullptr);
        !err.ok()) {
      return Bail("password set", err);
    }
    d_.out(Terminal("Password updated. Connected clients must sign in again.") + "\n");
    return 0;
  }

  int ClearPassword(const Options& o) const {
    // Clearing has no endpoint of its own: it is the password request with an empty string, which
    // SetPassword refuses to send.
    const nlohmann::json body = {{"password", ""}};
    if (base::Error err = ControlClient(o.control_port).Do("POST", "/api/password", &body, nullptr);
        !err.ok()) {
      return Bail("password clear", err);
    }
    d_.out(Terminal("Password cleared — the server is open to anyone who can reach it.") + "\n");
    return 0;
  }

  int CacheSize(const Options& o) const {
    auto st = State(o);
    if (!st) {
      return Bail("cache", st.error());
    }
    if (o.json) {
      nlohmann::ordered_json j;
      j["cacheBytes"] = st->status.cache_bytes;
      d_.out(IndentedJSON(j));
      return 0;
    }
    d_.out(HumanBytes(st->status.cache_bytes) + "\n");
    return 0;
  }

  int ClearCache(const Options& o) const {
    nlohmann::json answer;
    if (base::Error err =
            ControlClient(o.control_port).Do("DELETE", "/api/cache", nullptr, &answer);
        !err.ok()) {
      return Bail("cache clear", err);
    }
    // The amount freed is taken from the server's answer. If that answer cannot be read the
    // command reports failure, even though the request itself was accepted.
    auto freed = DecodeFreedBytes(answer);
    if (!freed) {
      return Bail("cache clear", freed.error());
    }
    d_.out(base::Format(Terminal("Freed %s\n"), HumanBytes(*freed)));
    return 0;
  }

  int PrintLog(const Options& o) const {
    // A local cursor, because the options are const here. It starts at the value of --after and
    // moves to the sequence number of each entry printed, so the next request asks only for what
    // came later.
    uint64_t after = o.after;
    const ControlClient client(o.control_port);
    while (true) {
      nlohmann::json answer;
      base::Error err =
          client.Do("GET", "/api/logs?after=" + std::to_string(after), nullptr, &answer);
      // A failed request and an unreadable answer both end up as an error in `entries`, so one
      // check covers them. While following, either one ends the loop with status 1; there is no
      // retry.
      auto entries = err.ok() ? DecodeLogEntries(answer) : base::Fail(err);
      if (!entries) {
        return Bail("logs", entries.error());
      }
      std::string text;
      for (const LogEntry& e : *entries) {
        text +=
            o.json ? IndentedJSON(ToJSON(e)) : base::Format("%s  %-5s %s\n", e.ts, e.level, e.msg);
        // With --after 10 and entries 11, 12 and 13 in the answer, the cursor ends at 13 and the
        // next round asks for after=13. An empty answer leaves it unchanged. This relies on the
        // entries arriving in rising order.
        after = e.seq;
      }
      if (!text.empty()) {
        d_.out(text);
      }
      if (!o.follow) {
        return 0;
      }
      // Sleeping is a supplied function whose false result means stop, which ends following with
      // status 0. Without such a function, following prints one round and returns instead of
      // polling without a pause.
      if (!d_.sleep || !d_.sleep(std::chrono::seconds(1))) {
        return 0;
      }
    }
  }

  int ClearLog(const Options& o) const {
    if (base::Error err = ControlClient(o.control_port).Do("DELETE", "/api/logs", nullptr, nullptr);
        !err.ok()) {
      return Bail("logs clear", err);
    }
    d_.out(Terminal("Log buffer cleared.") + "\n");
    return 0;
  }

  int Stop() const {
    // The action is a function supplied from outside and may be absent, so it is tested before the
    // call. When present, it writes its own messages and its return value becomes the exit status
    // unchanged.
    if (!d_.stop) {
      return Bail("stop", NotAvailable());
    }
    return d_.stop(d_.out, d_.err);
  }

  int Restart() const {
    if (!d_.restart) {
      return Bail("restart", NotAvailable());
    }
    return d_.restart(d_.out, d_.err);
  }

  int Update(const Options& o) const {
    // Both functions are required up front, even for --check, so that an update is never announced
    // by a program that has no means of applying it.
    if (!d_.check_update || !d_.apply_update) {
      d_.err(Terminal("update check failed:") + " " + NotAvailable().Message() + "\n");
      return 1;
    }
    auto info = d_.check_update();
    if (!info) {
      d_.err(Terminal("update check failed:") + " " + info.error().Message() + "\n");
      return 1;
    }
    if (!info->available) {
      d_.out(base::Format(Terminal("lumadora-server %s is up to date.\n"), d_.version));
      return 0;
    }
    // Comes after the availability test, so --check reports either that the program is up to date
    // or which version is waiting. Nothing has been downloaded or changed at this point, and both
    // outcomes give status 0.
    if (o.check) {
      d_.out(base::Format(Terminal("%s → %s available. Run `lumadora-server update` to apply.\n"),
                          info->current, info->latest));
      return 0;
    }
    d_.out(base::Format(Terminal("Updating %s → %s ...\n"), info->current, info->latest));
    bool progress_shown = false;
    // Taken before the download starts, so the elapsed time passed to ProgressLine covers all of
    // it. The zero used when there is no clock is never read, because the callback returns early
    // in that case.
    const auto start = d_.now ? d_.now() : std::chrono::steady_clock::duration();
    // Captures locals by reference, so it is valid only while this function runs; apply_update
    // must not keep it for later.
    auto progress = [&](int64_t received, int64_t total) {
      // A bar that redraws itself only makes sense on a terminal; anywhere else it would be
      // noise in a file.
      if (!d_.err_is_terminal || !d_.now) {
        return;
      }
      const double elapsed = std::chrono::duration<double>(d_.now() - start).count();
      d_.err(ProgressLine(received, total, elapsed));
      progress_shown = true;
    };
    base::Error err = d_.apply_update(progress);
    // Moves off the progress line so that the result, good or bad, starts on a line of its own. If
    // no progress was drawn, no blank line appears.
    if (progress_shown) {
      d_.err("\n");
    }
    if (!err.ok()) {
      d_.err(Terminal("update failed:") + " " + err.Message() + "\n");
      return 1;
    }
    d_.out(Terminal("Updated. Restart lumadora-server to use the new version.") + "\n");
    return 0;
  }

  int Uninstall() const {
    d_.out(Terminal("This removes Lumadora Server, its settings and its thumbnail cache.") + "\n" +
           Terminal("Your video and photo files are not touched.") + "\n");
    d_.out(Terminal("Continue? [y/N] "));
    const std::string line = ReadAnswerLine(d_.stdin_fd);
    std::string word;
    // Takes the first word of the answer: leading white space is skipped and the first white space
    // after a letter ends it. "  Yes please" gives "Yes", then "yes" after lowering, and counts as
    // consent. An empty line leaves the word empty.
    for (char c : line) {
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        if (!word.empty()) {
          break;
        }
        continue;
      }
      word.push_back(c);
    }
    word = Lower(word);
    // Anything but a clear yes cancels, including no input at all, so running this with a closed
    // stdin removes nothing. Declining is a normal outcome and gives status 0.
    if (word != "y" && word != "yes") {
      d_.out(Terminal("Cancelled.") + "\n");
      return 0;
    }
    // The server is signalled and the login item disabled before the removals start, so the order
    // moves from what may still use the files to the files themselves. Both steps are optional,
    // and neither one's outcome decides whether the removals go ahead.
    if (d_.signal_server) {
      d_.signal_server();
    }
    if (d_.disable_login_item) {
      (void)d_.disable_login_item();
    }
    bool failed = false;
    // Each removal says what it removed; one that failed says why instead, so the user is
    // never told a directory is gone while it is still there.
    auto remove = [&](const std::function<base::Result<std::string>()>& locate,
                      const std::string& label) {
      auto path = locate ? locate() : base::Result<std::string>(base::Fail(NotAvailable()));
      if (!path) {
        return;
      }
      // Having no removal function counts as a failure, the same as a removal that went wrong. The
      // flag is remembered instead of returning from Uninstall, so one directory that cannot be
      // deleted does not keep the others in place.
      if (base::Error err = d_.remove_all ? d_.remove_all(*path) : NotAvailable(); !err.ok()) {
        d_.err(base::Format("%s: %v\n", "uninstall", err));
        failed = true;
        return;
      }
      d_.out(label + " " + *path + "\n");
    };
    remove(d_.config_dir, Terminal("removed settings:"));
    remove(d_.cache_dir, Terminal("removed cache:"));
    // The program goes last, after the attempts on its settings and cache, so an interruption
    // before this step leaves the command there to be run again.
    remove(d_.executable, Terminal("removed program:"));
    if (failed) {
      return 1;
    }
    d_.out(Terminal("Done. Thank you for using Lumadora.") + "\n");
    return 0;
  }

  // Lets the help command build a second tree from the same dependencies.
  const Deps& GetDeps() const { return d_; }

 private:
  // Stands in for the result of an optional function that was not supplied, so callers report it
  // through their usual error path.
  static base::Error NotAvailable() { return base::Error::New("not available in this build"); }

  // The common first step of the commands that show or resolve something. A failed request returns
  // its own error before anything is decoded, which is what lets Bail recognise a server that is
  // not running.
  base::Result<CliState> State(const Options& o) const {
    nlohmann::json answer;
    LM_TRY(ControlClient(o.control_port).Do("GET", "/api/state", nullptr, &answer));
    return DecodeState(answer);
  }

  static base::Result<CliFolder> ResolveFolder(const std::vector<CliFolder>& folders,
                                               const std::string& arg) {
    // Ids are searched through the whole list before any name is considered. If one folder has the
    // id "a1" and another is named "a1", the argument "a1" means the first, so an id stays usable
    // whatever folders are called.
    for (const CliFolder& f : folders) {
      if (f.id == arg) {
        return f;
      }
    }
    // Names need not be unique, so all matches are collected before deciding. One match is
    // returned as a copy; two or more are refused with their number instead of picking the first.
    // The pointers refer to the caller's list, which does not change here.
    std::vector<const CliFolder*> named;
    for (const CliFolder& f : folders) {
      if (f.name == arg) {
        named.push_back(&f);
      }
    }
    if (named.size() == 1) {
      return *named[0];
    }
    if (named.size() > 1) {
      return base::Fail(base::Error::New(
          base::Format(Terminal("%q matches %d folders — use an id"), arg, named.size())));
    }
    return base::Fail(base::Error::New(base::Format(Terminal("no folder %q"), arg)));
  }

  // A decimal integer with an optional sign, from 1 to 65535.
  static base::Result<int> ParsePort(const std::string& arg) {
    // A sign moves the start to the first digit. An empty text or a lone sign then has nothing
    // left to read, and `ok` is false from the start.
    size_t i = (!arg.empty() && (arg[0] == '+' || arg[0] == '-')) ? 1 : 0;
    bool ok = i < arg.size();
    int64_t value = 0;
    for (; ok && i < arg.size(); ++i) {
      if (arg[i] < '0' || arg[i] > '9') {
        ok = false;
        break;
      }
      // Capping at 1048576 keeps any number of digits from overflowing while staying far above the
      // largest port. For "99999999" the value sticks at the cap and is refused by the range
      // check; without the cap a long input could wrap around into the accepted range.
      value = std::min<int64_t>(value * 10 + (arg[i] - '0'), 1 << 20);
    }
    // The sign is applied so that "-80" becomes -80 and fails the range check instead of passing
    // as 80, while "+80" is accepted as 80. `ok` is tested first because it guarantees that arg[0]
    // exists.
    if (ok && arg[0] == '-') {
      value = -value;
    }
    if (!ok || value < 1 || value > 65535) {
      return base::Fail(base::Error::New(Terminal("port must be between 1 and 65535")));
    }
    return static_cast<int>(value);
  }

  // Set once by the constructor and left alone by the const actions, so the command closures can
  // share one object.
  Deps d_;
};

using ActionsPtr = std::shared_ptr<const Actions>;

// Fails with the help and status 2 unless exactly `count` positional arguments are left.
bool RequireArgs(FlagSet& fs, size_t count) {
  if (fs.Args().size() != count) {
    fs.Usage();
    return false;
  }
  return true;
}

// The braces fill name, args, short_help, long_help, flags, run and subs in that order. The flags
// closure and the run closure hold the same Options: the first binds its members to the parser,
// the second reads them once parsing is over.
Command StatusCommand(const ActionsPtr& a) {
  auto o = std::make_shared<Options>();
  return {"status",
          "",
          Terminal("Show whether the server is serving, and on what"),
          Terminal("Show the server's current state: whether it is serving, its version and\n"
                   "uptime, the addresses clients can reach it on, and the cache size."),
          [o](FlagSet& fs) {
            DeclarePort(fs, o.get());
            DeclareJSON(fs, o.get());
          },
          [a, o](FlagSet&) { return a->Status(*o); },
          {}};
}

Command FoldersCommand(const ActionsPtr& a) {
  auto o = std::make_shared<Options>();
  auto port_json = [o](FlagSet& fs) {
    DeclarePort(fs, o.get());
    DeclareJSON(fs, o.get());
  };
  auto port = [o](FlagSet& fs) { DeclarePort(fs, o.get()); };
  // Used for both `folders` and `folders list`, together with the same flags, so the short and the
  // long spelling cannot drift apart.
  auto list = [a, o](FlagSet&) { return a->ListFolders(*o); };
  return {
      "folders",
      "[<command>]",
      Terminal("List and manage shared folders"),
      Terminal("List and manage the shared folders. Each shared folder becomes one library\n"
               "in the app. With no subcommand, lists them."),
      port_json,
      list,
      {
          {"list", "", Terminal("List the shared folders"), "", port_json, list, {}},
          {"add",
           "<path>",
           Terminal("Register a folder as a library"),
           Terminal("Register a folder as a library. The path is resolved against the current\n"
                    "directory, and the folder's name becomes the library's name."),
           port,
           [a, o](FlagSet& fs) { return RequireArgs(fs, 1) ? a->AddFolder(*o, fs.Args()[0]) : 2; },
           {}},
          {"remove",
           "<id|name>",
           Terminal("Unregister a shared folder"),
           Terminal("Unregister a shared folder. Identify it by the id from `folders` or, when\n"
                    "it is unambiguous, by its name. The files themselves are not touched."),
           port,
           [a, o](FlagSet& fs) {
             return RequireArgs(fs, 1) ? a->RemoveFolder(*o, fs.Args()[0]) : 2;
           },
           {}},
          {"order",
           "<id|name>...",
           Terminal("Reorder the shared folders"),
           Terminal("Set the order libraries are listed in, everywhere in the app. Every folder\n"
                    "must be named: a partial list is rejected so a reorder can never lose one."),
           port,
           [a, o](FlagSet& fs) {
             // The number of folders is not known here, so only an empty list is caught, with help
             // and without contacting the server. OrderFolders compares the count once it has the
             // current state.
             if (fs.Args().empty()) {
               fs.Usage();
               return 2;
             }
             return a->OrderFolders(*o, fs.Args());
           },
           {}},
      }};
}

Command SettingsCommand(const ActionsPtr& a) {
  auto o = std::make_shared<Options>();
  auto port_json = [o](FlagSet& fs) {
    DeclarePort(fs, o.get());
    DeclareJSON(fs, o.get());
  };
  auto port = [o](FlagSet& fs) { DeclarePort(fs, o.get()); };
  auto show = [a, o](FlagSet&) { return a->ShowSettings(*o); };
  // Builds the run closure of one settings subcommand. `sub` is kept as a bare pointer, so it must
  // be a string literal or something else that lives as long as the command tree.
  auto change = [a, o](const char* sub) {
    return [a, o, sub](FlagSet& fs) {
      return RequireArgs(fs, 1) ? a->ChangeSetting(*o, sub, fs.Args()[0]) : 2;
    };
  };
  return {
      "settings",
      "[<command>]",
      Terminal("Show and change the server settings"),
      Terminal("Show and change the server settings. With no subcommand, shows them."),
      port_json,
      show,
      {
          {"show", "", Terminal("Show the current settings"), "", port_json, show, {}},
          {"name",
           "<name>",
           Terminal("Set the name clients see"),
           Terminal("Set the name this server advertises. Clients show it in their server list."),
           port,
           change("name"),
           {}},
          {"port",
           "<1-65535>",
           Terminal("Set the media port clients connect to"),
           Terminal("Set the port the media API listens on. The listener is restarted straight\n"
                    "away, so connected clients have to reconnect on the new port."),
           port,
           change("port"),
           {}},
          {"start-at-login",
           "<on|off>",
           Terminal("Start the server when you log in"),
           Terminal("Whether to start the server automatically at login."),
           port,
           change("start-at-login"),
           {}},
      }};
}

Command PasswordCommand(const ActionsPtr& a) {
  auto o = std::make_shared<Options>();
  auto port = [o](FlagSet& fs) { DeclarePort(fs, o.get()); };
  // Both flags and run are left empty: there is no sensible default between setting and clearing,
  // so a bare `password` prints its help.
  return {"password",
          "<command>",
          Terminal("Set or clear the server password"),
          Terminal("Set or clear the password clients must present. Without one, anybody who can\n"
                   "reach the media port can browse and stream the shared folders."),
          {},
          {},
          {
              {"set",
               "",
               Terminal("Set the password (read from stdin)"),
               Terminal("Set the server password. It is read from stdin rather than taken as an\n"
                        "argument, which would land it in the shell history and in `ps` output.\n"
                        "At a terminal the entry is hidden and confirmed; piped input is read as\n"
                        "given. Existing client sessions are invalidated."),
               port,
               [a, o](FlagSet&) { return a->SetPassword(*o); },
               {}},
              {"clear",
               "",
               Terminal("Remove the password"),
               Terminal("Remove the server password, leaving the server open to anyone who can\n"
                        "reach it. Existing client sessions are invalidated."),
               port,
               [a, o](FlagSet&) { return a->ClearPassword(*o); },
               {}},
          }};
}

Command CacheCommand(const ActionsPtr& a) {
  auto o = std::make_shared<Options>();
  auto port_json = [o](FlagSet& fs) {
    DeclarePort(fs, o.get());
    DeclareJSON(fs, o.get());
  };
  auto size = [a, o](FlagSet&) { return a->CacheSize(*o); };
  return {"cache",
          "[<command>]",
          Terminal("Show or clear the thumbnail cache"),
          Terminal("The server caches thumbnails and probed metadata. Clearing it frees disk at\n"
                   "the cost of regenerating them on next browse. With no subcommand, shows the "
                   "size."),
          port_json,
          size,
          {
              {"show", "", Terminal("Show the cache size"), "", port_json, size, {}},
              {"clear",
               "",
               Terminal("Delete the cached thumbnails and metadata"),
               "",
               [o](FlagSet& fs) { DeclarePort(fs, o.get()); },
               [a, o](FlagSet&) { return a->ClearCache(*o); },
               {}},
          }};
}

Command LogsCommand(const ActionsPtr& a) {
  auto o = std::make_shared<Options>();
  return {"logs",
          "[clear]",
          Terminal("Print the server log"),
          Terminal("Print the server's in-memory log (a capped ring buffer, not a file). With no\n"
                   "subcommand, prints what is buffered and exits."),
          [o](FlagSet& fs) {
            DeclarePort(fs, o.get());
            DeclareJSON(fs, o.get());
            // Declared on `logs` alone and not on `logs clear`, whose flag set binds only the
            // port; there --follow is not an option.
            fs.Bool("follow", &o->follow, false,
                    Terminal("keep printing new entries until interrupted"));
            fs.Uint64("after", &o->after, 0,
                      Terminal("only entries with a sequence number above this"));
          },
          [a, o](FlagSet&) { return a->PrintLog(*o); },
          {
              {"clear",
               "",
               Terminal("Empty the log buffer"),
               "",
               [o](FlagSet& fs) { DeclarePort(fs, o.get()); },
               [a, o](FlagSet&) { return a->ClearLog(*o); },
               {}},
          }};
}

Command UpdateCommand(const ActionsPtr& a) {
  auto o = std::make_shared<Options>();
  return {"update",
          "",
          Terminal("Update to the latest version"),
          Terminal("Check for a new version and install it if available."),
          [o](FlagSet& fs) {
            fs.Bool("check", &o->check, false,
                    Terminal("report what an update would do, without applying it"));
          },
          [a, o](FlagSet&) { return a->Update(*o); },
          {}};
}

}  // namespace

std::string Command::UsageLine(const std::string& prefix) const {
  // Trimming covers an empty prefix or an empty name, which would leave a stray space. Prefix
  // "lumadora-server folders" with name "add" and args "<path>" gives "lumadora-server folders add
  // <path>".
  std::string line(base::TrimSpace(prefix + " " + name));
  if (!args.empty()) {
    line += " " + args;
  }
  return line;
}

std::vector<Command> Commands(const Deps& deps) {
  // One Actions object for the whole tree, kept alive by the closures that capture it, so the
  // returned commands stay usable after `deps` is gone.
  auto a = std::make_shared<const Actions>(deps);
  const Output err = deps.err;
  return {
      StatusCommand(a),
      FoldersCommand(a),
      SettingsCommand(a),
      PasswordCommand(a),
      CacheCommand(a),
      LogsCommand(a),
      {"stop",
       "",
       Terminal("Stop the running server"),
       "",
       {},
       [a](FlagSet&) { return a->Stop(); },
       {}},
      {"restart",
       "",
       Terminal("Stop and start the server again"),
       "",
       {},
       [a](FlagSet&) { return a->Restart(); },
       {}},
      UpdateCommand(a),
      {"uninstall",
       "",
       Terminal("Remove the server, its settings and its cache"),
       Terminal("Remove the program, its settings, its thumbnail cache and its login item —\n"
                "and nothing else. Your video and photo files are not touched."),
       {},
       [a](FlagSet&) { return a->Uninstall(); },
       {}},
      {"help",
       "[<command>]",
       Terminal("Print help for a command"),
       "",
       {},
       [a, err](FlagSet& fs) {
         if (fs.Args().empty()) {
           PrintUsage(err);
           return 0;
         }
         // A fresh tree, so the help shows the options as declared, untouched by this run.
         const std::vector<Command> tree = Commands(a->GetDeps());
         // Find returns a pointer into `tree`, and the flag set made below keeps a reference to
         // that command, so the tree has to stay alive until the help is printed.
         std::string prefix;
         const Command* found = Find(tree, fs.Args(), &prefix);
         if (found == nullptr) {
           std::string words;
           for (const std::string& w : fs.Args()) {
             words += (words.empty() ? "" : " ") + w;
           }
           err(base::Format(Terminal("lumadora-server help: unknown command %q\n\n"), words));
           PrintUsage(err);
           return 2;
         }
         auto flags = NewFlagSet(*found, prefix, err);
         PrintHelp(err, *found, prefix, *flags);
         return 0;
       },
       {}},
  };
}

void PrintCommandList(const Output& out, const std::vector<Command>& list) {
  // Sorts pointers, because the list is const and copying commands would copy their closures and
  // subcommands as well. The order in which commands are declared thus has no effect on the help.
  std::vector<const Command*> sorted;
  for (const auto& c : list) {
    sorted.push_back(&c);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Command* a, const Command* b) { return a->name < b->name; });
  std::string text;
  for (const Command* c : sorted) {
    text += "  " + c->name + "\t" + c->short_help + "\n";
  }
  out(AlignColumns(text));
}

void PrintUsage(const Output& out) {
  out(
      Terminal("Lumadora Server — streams your videos and photos to the Lumadora app.\n\nUsage:\n"
               "  lumadora-server              start the server in the background\n"
               "  lumadora-server <command> [options]\n\nCommands:\n"));
  // Builds a tree without the caller's dependencies. That is enough here, because only names and
  // short descriptions are read and none of its closures is run.
  PrintCommandList(out, Commands());
  out(
      Terminal("\nOptions:\n"
               "  --version                    print the version and exit\n"
               "  --help                       print this message and exit\n\n"
               "Run \"lumadora-server help <command>\" for detail on one command.\n"));
}

// The result refers to `command` without owning it, so the command must outlive the flag set.
// Declaring the flags comes first, so they are in place by the time a usage text is asked for.
std::unique_ptr<FlagSet> NewFlagSet(const Command& command, const std::string& prefix,
                                    const Output& err) {
  auto fs =
      std::make_unique<FlagSet>(std::string(base::TrimSpace(prefix + " " + command.name)), err);
  if (command.flags) {
    command.flags(*fs);
  }
  // The usage closure needs the flag set it is stored in. A raw pointer avoids an ownership cycle
  // and stays valid when the unique_ptr is moved to the caller, since the object itself does not
  // move.
  FlagSet* flags = fs.get();
  fs->SetUsage([err, &command, prefix, flags] { PrintHelp(err, command, prefix, *flags); });
  return fs;
}

void PrintHelp(const Output& err, const Command& command, const std::string& prefix,
               const FlagSet& flags) {
  // A command with no long text, such as `folders list`, falls back to its short one, so the help
  // does not open with a blank paragraph.
  err((command.long_help.empty() ? command.short_help : command.long_help) + "\n\n");
  err(base::Format(Terminal("Usage:\n  %s\n"), command.UsageLine(prefix)));
  if (!command.subs.empty()) {
    err(Terminal("\nCommands:\n"));
    PrintCommandList(err, command.subs);
  }
  if (flags.HasFlags()) {
    err(Terminal("\nOptions:\n"));
    err(flags.Defaults());
  }
}

const Command* Find(const std::vector<Command>& list, const std::vector<std::string>& path,
                    std::string* prefix) {
  // Collects the words before the command found, leaving out its own name, because UsageLine adds
  // that. For the path folders, add the result is `add` with prefix "lumadora-server folders".
  std::string p = "lumadora-server";
  const std::vector<Command>* level = &list;
  const Command* found = nullptr;
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = std::find_if(level->begin(), level->end(),
                           [&](const Command& c) { return c.name == path[i]; });
    // A single unknown word fails the whole look-up and leaves *prefix untouched; there is no
    // partial match. An empty path also gives nullptr, though with the prefix set.
    if (it == level->end()) {
      return nullptr;
    }
    if (found != nullptr) {
      p += " " + found->name;
    }
    found = &*it;
    level = &it->subs;
  }
  *prefix = p;
  return found;
}

base::Result<bool> ParseOnOff(const std::string& text) {
  // Lets " ON " or "Yes" through as true. The error further down quotes the text as given, so the
  // user recognises what was typed.
  const std::string v = Lower(std::string(base::TrimSpace(text)));
  if (v == "1" || v == "on" || v == "yes" || v == "true") {
    return true;
  }
  if (v == "0" || v == "no" || v == "off" || v == "false") {
    return false;
  }
  return base::Fail(base::Error::New(base::Format(Terminal("expected on or off, got %q"), text)));
}

namespace {

int RunCommand(const Command& command, const std::string& prefix,
               const std::vector<std::string>& args, const Output& err) {
  // Must stay alive through the call to run, which reads the positional arguments from it.
  auto fs = NewFlagSet(command, prefix, err);
  switch (fs->Parse(args)) {
    // Asking for help is a success, while options that do not parse give status 2; in neither case
    // does the command run.
    case FlagSet::Outcome::kHelp:
      return 0;
    case FlagSet::Outcome::kError:
      return 2;
    case FlagSet::Outcome::kOK:
      break;
  }
  if (!command.run) {
    fs->Usage();
    return 0;
  }
  return command.run(*fs);
}

}  // namespace

int Dispatch(const std::string& program, const std::vector<Command>& list,
             const std::vector<std::string>& args, const Output& err) {
  // With no arguments the name is empty, which matches no command of the tree built above and so
  // ends in the usage text with status 2.
  const std::string name = args.empty() ? "" : args[0];
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Command& c) { return c.name == name; });
  if (it == list.end()) {
    err(base::Format(Terminal("lumadora-server: unknown command %q\n\n"), name));
    PrintUsage(err);
    return 2;
  }
  const Command& command = *it;
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (command.subs.empty()) {
    return RunCommand(command, program, rest, err);
  }
  // A first word beginning with a dash is an option of the command itself, so `folders --json`
  // runs the plain listing. An empty word is tested first, as it has no character to look at, and
  // is then reported as an unknown subcommand.
  if (!rest.empty() && (rest[0].empty() || rest[0][0] != '-')) {
    auto sub = std::find_if(command.subs.begin(), command.subs.end(),
                            [&](const Command& c) { return c.name == rest[0]; });
    if (sub != command.subs.end()) {
      // The command's name joins the prefix so that the help shows the full spelling, and the
      // subcommand's own word is dropped from the arguments. The search stops at this level:
      // subcommands of a subcommand would not be looked for.
      return RunCommand(*sub, program + " " + command.name,
                        std::vector<std::string>(rest.begin() + 1, rest.end()), err);
    }
    err(base::Format(Terminal("%s: unknown subcommand %q\n\n"), program + " " + command.name,
                     rest[0]));
    // The flag set is never parsed here; it exists so that PrintHelp can list the options of the
    // parent command after the error.
    auto fs = NewFlagSet(command, program, err);
    PrintHelp(err, command, program, *fs);
    return 2;
  }
  // Reached when no subcommand was named. A command with a default action, such as `cache`, runs
  // it; one without, such as `password`, prints its help and returns 0.
  if (command.run) {
    return RunCommand(command, program, rest, err);
  }
  auto fs = NewFlagSet(command, program, err);
  PrintHelp(err, command, program, *fs);
  return 0;
}

}  // namespace lumadora::cli
