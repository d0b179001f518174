/*
 * Tests how the server is registered to open at login: through a system service when there is one,
 * otherwise through a desktop entry in the autostart folder. The fixture builds a LoginItem from
 * callbacks that read its own fields, so a test sets paths, errors or environment and then calls
 * Enable, Disable, Sync or Enabled on a fresh item. Results are checked on the file system and in
 * the fake service's call list. The text formats, the entry path and the temporary-build check are
 * tested on their own with tables of cases. The last test leaves the fakes behind and runs the
 * real login item with redirected environment variables.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "testutil/testutil.h"

namespace lumadora::autostart {
namespace {

// A login-item service that remembers what it was told.
class FakeService : public LoginItemService {
 public:
  bool Available() override { return available; }
  bool Enabled() override { return enabled; }
  // Records the call before it can fail, so calls also counts failed attempts. A failure leaves
  // enabled as it was, which lets a test tell a refused change from one that took effect.
  base::Error Set(bool enable) override {
    calls.push_back(enable);
    if (!fail_with.empty()) {
      return base::Error::New(fail_with);
    }
    enabled = enable;
    return {};
  }

  bool available = true;
  bool enabled = false;
  std::string fail_with;    // Set fails with this text when not empty
  std::vector<bool> calls;  // every Set, in order
};

// The Exec value of a desktop entry back to the one argument it holds: the string escapes of
// the file format undone first, then the Exec key's quoting. Written from the format's rules,
// not from the writer; anything the rules do not allow fails the test and gives nothing.
std::optional<std::string> ParseExecArgument(const std::string& value) {
  // First pass, string escapes. The value text "/a\\"b" (two backslashes) becomes "/a\"b" here,
  // and the second pass then turns the remaining \" into a plain quote, giving /a"b.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) {
      ADD_FAILURE() << "string value ends in a backslash: " << value;
      return std::nullopt;
    }
    static const std::map<char, char> kStringEscapes = {
        {'s', ' '}, {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'\\', '\\'}};
    auto it = kStringEscapes.find(value[i]);
    if (it == kStringEscapes.end()) {
      // Not a string escape: left for the quoting rules below.
      unescaped += '\\';
      // The backslash is kept along with its character, so \" and \\" both come out of this pass
      // as \". The parser accepts either; the tests that compare the exact text are what tell them
      // apart.
      unescaped += value[i];
      continue;
    }
    unescaped += it->second;
  }
  // The size check comes first because front and back need a non-empty string, and because a lone
  // quote would otherwise count as both the opening and the closing one.
  if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') {
    ADD_FAILURE() << "Exec argument is not one quoted argument: " << unescaped;
    return std::nullopt;
  }
  std::string arg;
  // Second pass, quoting. The bounds leave out the two outer quotes, and since the closing one
  // still follows, reading one character ahead inside the loop stays within the string.
  for (size_t i = 1; i + 1 < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (c == '\\') {
      char next = unescaped[++i];
      if (next != '"' && next != '`' && next != '$' && next != '\\') {
        ADD_FAILURE() << "backslash before '" << next << "' inside quotes: " << unescaped;
        return std::nullopt;
      }
      arg += next;
    } else if (c == '%') {
      // A percent sign has to come in pairs: 100%% gives 100%. A single one right before the
      // closing quote fails as well, since the character read is then the quote.
      if (unescaped[++i] != '%') {
        ADD_FAILURE() << "field code in a fixed argument: " << unescaped;
        return std::nullopt;
      }
      arg += '%';
    } else if (c == '"' || c == '`' || c == '$') {
      ADD_FAILURE() << "reserved character '" << c << "' left unescaped: " << unescaped;
      return std::nullopt;
    } else {
      arg += c;
    }
  }
  return arg;
}

// A line feed ends a line rather than separating two, so "a\nb\n" gives a and b with no empty
// third line, while an empty line in the middle is kept. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Follows links, and drops the file type bits so the result compares directly with a value such as
// 0644. A failed stat is reported but does not stop the calling test.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The new-file mode after the process's umask, which mkdir applies and tests cannot assume.
mode_t AfterUmask(mode_t mode) {
  // The mask can only be read by setting it, so it is put back at once. With a mask of 027, a
  // wanted 0755 comes out as 0750.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

// A login item whose every outside part points into a temporary folder: the entry below
// "config", the program below "app", $TMPDIR a folder "tmp" of its own.
class LoginItemTest : public ::testing::Test {
 protected:
  // The program sits beside the temporary folder, not in it, so Enable does not take it for a
  // temporary build. TMPDIR has to be set for that: an empty one counts as /tmp, where the test's
  // own folder may well lie.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(tmp_, 0755).ok());
    ASSERT_TRUE(base::MkdirAll(base::Dir(exe_), 0755).ok());
    testutil::WriteText(exe_, "#!/bin/sh\n", 0755);
    env_["TMPDIR"] = tmp_;
  }

  // The callbacks read the fixture's fields when they are called, so changing entry_, exe_, an
  // error or env_ also affects an item built earlier. The service is handed over here, so
  // UseService has to come before Item. An item must not outlive the fixture, because the
  // callbacks hold this.
  LoginItem Item() {
    Options options;
    options.service = service_;
    options.entry_path = [this]() -> base::Result<std::string> {
      if (!entry_error_.empty()) {
        return base::Fail(base::Error::New(entry_error_));
      }
      return entry_;
    };
    options.entry_content = [](const std::string& executable) {
      return DesktopEntry(kDisplayName, executable);
    };
    options.executable = [this]() -> base::Result<std::string> {
      if (!exe_error_.empty()) {
        return base::Fail(base::Error::New(exe_error_));
      }
      return exe_;
    };
    options.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      // Null stands for an unset variable, as with the real getenv. The pointer leads into env_
      // and holds until that variable is changed.
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    return LoginItem(std::move(options));
  }

  // Each call starts over with a new fake: not enabled and no calls recorded. The fixture and the
  // test share it, so the test can set its fields and read its calls afterwards.
  std::shared_ptr<FakeService> UseService() {
    service_ = std::make_shared<FakeService>();
    return service_;
  }

  // Has to stay the first field: the paths below are initialized from it, and fields are
  // initialized in the order they are declared.
  testutil::TempDir dir_;
  std::string tmp_ = dir_.Join("tmp");
  std::string entry_ = dir_.Join("config/autostart/com.lumadora.server.desktop");
  std::string exe_ = dir_.Join("app/lumadora-server");
  std::string entry_error_;  // entry_path fails with this when not empty
  std::string exe_error_;    // executable fails with this when not empty
  std::map<std::string, std::string> env_;
  std::shared_ptr<FakeService> service_;
};

TEST_F(LoginItemTest, EntryRoundTripsAPathWithReservedCharacters) {
  // A raw string, so \s is a backslash followed by an s. If the writer did not escape it, a reader
  // of the entry would take it for a blank.
  exe_ = dir_.Join(R"(app "q" 100% $x `b` \s/lumadora-server)");
  ASSERT_TRUE(base::MkdirAll(base::Dir(exe_), 0755).ok());
  testutil::WriteText(exe_, "#!/bin/sh\n", 0755);

  LoginItem item = Item();
  ASSERT_FALSE(item.Enabled());
  base::Error err = item.Enable();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(item.Enabled());

  std::vector<std::string> lines = Lines(testutil::ReadText(entry_));
  // Two layers of escaping show here. Quoting turns " into \" and the string format then doubles
  // that backslash, giving \\". A backslash first becomes two and then four. The folder's own path
  // is inserted unchanged, so it must hold no reserved characters.
  const std::string exec_value =
      "\"" + dir_.Path() + R"(/app \\"q\\" 100%% \\$x \\`b\\` \\\\s/lumadora-server")";
  std::vector<std::string> want = {
      "[Desktop Entry]",    "Type=Application", "Name=Lumadora Server",
      "Exec=" + exec_value, "Terminal=false",   "X-GNOME-Autostart-enabled=true",
  };
  EXPECT_EQ(lines, want);

  // The comparison above reports a difference but lets the test go on, so the size is asserted
  // before a line is picked by index.
  ASSERT_EQ(lines.size(), want.size());
  ASSERT_EQ(lines[3].rfind("Exec=", 0), 0u);
  EXPECT_EQ(ParseExecArgument(lines[3].substr(5)), exe_);
  // The file must have exactly 0644 whatever the umask, while the two folders made on the way get
  // 0755 less the umask.
  EXPECT_EQ(ModeOf(entry_), 0644u);
  EXPECT_EQ(ModeOf(base::Dir(entry_)), AfterUmask(0755));
  EXPECT_EQ(ModeOf(base::Dir(base::Dir(entry_))), AfterUmask(0755));
  // The name used while writing must be gone once the entry is in place.
  EXPECT_FALSE(base::Exists(entry_ + ".tmp"));
}

// Checks the writer against an outside reading of the format, with a real tab added to the
// reserved characters. It is skipped where the tool is absent, so passing elsewhere does not prove
// this part.
TEST_F(LoginItemTest, EntryPassesTheDesktopFileValidator) {
  const std::string validator = "/usr/bin/desktop-file-validate";
  if (::access(validator.c_str(), X_OK) != 0) {
    GTEST_SKIP() << validator << " is not installed (package desktop-file-utils)";
  }
  exe_ = dir_.Join("app \"q\" 100% $x `b` \\s\ttab/lumadora-server");
  ASSERT_TRUE(base::MkdirAll(base::Dir(exe_), 0755).ok());
  testutil::WriteText(exe_, "#!/bin/sh\n", 0755);
  base::Error err = Item().Enable();
  ASSERT_TRUE(err.ok()) << err.Message();

  // The time limit keeps a validator that hangs from blocking the whole test run.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::Command cmd;
  cmd.path = validator;
  cmd.args = {entry_};
  base::ProcessResult res = base::RunProcess(ctx, cmd);
  cancel();
  EXPECT_TRUE(res.error.ok()) << res.error.Message() << "\n" << res.out << res.err;
  // The validator exits 0 on warnings too; it must have had nothing to say.
  EXPECT_EQ(res.out + res.err, "");
}

TEST_F(LoginItemTest, EnableReplacesAnOlderEntry) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(entry_), 0700).ok());
  // Both the text and the mode differ from what Enable writes, so leaving the old file or keeping
  // its 0600 would show.
  testutil::WriteText(entry_, "[Desktop Entry]\nExec=/old/place/lumadora-server\n", 0600);

  base::Error err = Item().Enable();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(testutil::ReadText(entry_), DesktopEntry(kDisplayName, exe_));
  EXPECT_EQ(ModeOf(entry_), 0644u);
  // A folder that was there is the user's; its mode stays.
  EXPECT_EQ(ModeOf(base::Dir(entry_)), 0700u);
}

TEST_F(LoginItemTest, EnableRefusesAndWritesNothing) {
  // $TMPDIR through a link to the real folder, the program named by its real path; and a real
  // $TMPDIR with the program named through a link to it.
  const std::string real_tmp = dir_.Join("real-tmp");
  const std::string linked_tmp = dir_.Join("linked-tmp");
  ASSERT_TRUE(base::MkdirAll(real_tmp, 0755).ok());
  ASSERT_EQ(::symlink(real_tmp.c_str(), linked_tmp.c_str()), 0);
  testutil::WriteText(real_tmp + "/lumadora-server", "#!/bin/sh\n", 0755);

  struct Case {
    std::string name;
    std::string tmpdir;
    std::string executable;
    std::string exe_error;
    std::string want;
  };
  // One text covers both ways of being temporary: lying below $TMPDIR and carrying the
  // scratch-build marker in the path.
  const std::string temporary = "cannot register a temporary build to open at login";
  // In the first two cases the paths share no prefix as text, so they are refused only if links
  // are resolved on both sides. The scratch build does not exist on disk and is known by its path
  // alone. The lookup error must come through word for word.
  const std::vector<Case> cases = {
      {"linked tmpdir", linked_tmp, real_tmp + "/lumadora-server", "", temporary},
      {"linked executable", real_tmp, linked_tmp + "/lumadora-server", "", temporary},
      {"scratch build", tmp_, "/src/build/CMakeFiles/CMakeScratch/TryCompile-x/a.out", "",
       temporary},
      {"relative path", tmp_, "bin/lumadora-server", "",
       "login item executable must be an absolute path"},
      {"lookup failure", tmp_, "", "cannot find executable path: readlink: No such file",
       "cannot find executable path: readlink: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_["TMPDIR"] = c.tmpdir;
    exe_ = c.executable;
    exe_error_ = c.exe_error;
    LoginItem item = Item();
    EXPECT_EQ(item.Enable().Message(), c.want);
    // Checks the folder and not just the file: a refusal has to come before any folder is made.
    // Nothing is cleaned between cases, so a folder left by one would fail the later ones too.
    EXPECT_FALSE(base::Exists(base::Dir(entry_)));
    EXPECT_FALSE(item.Enabled());
  }
}

TEST_F(LoginItemTest, EnableReturnsWriteFailures) {
  // A regular file where the entry's folder would be: no folder can be made below it.
  testutil::WriteText(dir_.Join("config"), "not a folder\n");
  base::Error err = Item().Enable();
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.Message().find(dir_.Join("config")), std::string::npos) << err.Message();

  // The entry path itself taken by a folder: the rename cannot replace it.
  entry_ = dir_.Join("other/com.lumadora.server.desktop");
  ASSERT_TRUE(base::MkdirAll(entry_ + "/inside", 0755).ok());
  err = Item().Enable();
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(base::IsDir(entry_ + "/inside"));
  // A failed rename must not leave the half-finished file behind.
  EXPECT_FALSE(base::Exists(entry_ + ".tmp"));

  entry_error_ = "cannot determine the home directory: $HOME is not set";
  EXPECT_EQ(Item().Enable().Message(), entry_error_);
}

// The steps build on each other at one path: the folder has to be removed before the link can be
// made in its place.
TEST_F(LoginItemTest, EnabledOnlyForARegularFile) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(entry_), 0755).ok());
  EXPECT_FALSE(Item().Enabled()) << "missing";

  ASSERT_TRUE(base::MkdirAll(entry_, 0755).ok());
  EXPECT_FALSE(Item().Enabled()) << "a folder with the entry's name";
  ASSERT_TRUE(base::RemoveAll(entry_).ok());

  const std::string elsewhere = dir_.Join("dotfiles.desktop");
  testutil::WriteText(elsewhere, "[Desktop Entry]\n");
  ASSERT_EQ(::symlink(elsewhere.c_str(), entry_.c_str()), 0);
  EXPECT_TRUE(Item().Enabled()) << "a link to a file";

  entry_error_ = "cannot determine the home directory: $HOME is not set";
  EXPECT_FALSE(Item().Enabled()) << "no path";
}

TEST_F(LoginItemTest, DisableRemovesTheEntry) {
  // Turning off what was never on counts as success, so a caller need not ask Enabled first.
  base::Error err = Item().Disable();
  EXPECT_TRUE(err.ok()) << "nothing there: " << err.Message();

  ASSERT_TRUE(Item().Enable().ok());
  ASSERT_TRUE(base::Exists(entry_));
  err = Item().Disable();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_FALSE(base::Exists(entry_));
  EXPECT_FALSE(Item().Enabled());

  // Not ours to delete, and not silently left in place either.
  ASSERT_TRUE(base::MkdirAll(entry_, 0755).ok());
  // The folder is empty, so a plain remove() would delete it. Disable has to notice that it is no
  // file, report an error and leave it alone.
  EXPECT_FALSE(Item().Disable().ok());
  EXPECT_TRUE(base::IsDir(entry_));
}

// Sync follows the setting in one direction here: off removes an entry, but on never creates one.
// That is left to Enable.
TEST_F(LoginItemTest, SyncWithoutServiceOnlyRetiresAnEntryWhenOff) {
  // No entry: nothing is created whatever the setting.
  for (bool setting : {true, false}) {
    base::Error err = Item().Sync(setting);
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_FALSE(base::Exists(base::Dir(entry_)));
  }

  // The entry is the login item here: setting on leaves it exactly as it is, even one the
  // user edited or that names an older place of the program.
  ASSERT_TRUE(base::MkdirAll(base::Dir(entry_), 0755).ok());
  // Names a program other than exe_, so an entry rewritten by Sync would differ from this text.
  const std::string edited = DesktopEntry(kDisplayName, "/old/place/lumadora-server");
  testutil::WriteText(entry_, edited);
  base::Error err = Item().Sync(true);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(testutil::ReadText(entry_), edited);

  err = Item().Sync(false);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_FALSE(base::Exists(entry_));

  entry_error_ = "cannot determine the home directory: $HOME is not set";
  // The path error is not swallowed: without a path, Sync cannot tell whether there is an entry to
  // remove.
  EXPECT_EQ(Item().Sync(false).Message(), entry_error_);
}

TEST_F(LoginItemTest, ServiceEnableRegistersOnceAndRetiresTheEntry) {
  // Built while service_ is still null, so this Enable writes the file.
  ASSERT_TRUE(Item().Enable().ok());  // an entry from before the service was there
  auto service = UseService();

  LoginItem item = Item();
  EXPECT_FALSE(item.Enabled()) << "the service answers, not the file";
  // The second round finds the item already registered and must not call Set again, yet it still
  // succeeds.
  for (int i = 0; i < 2; ++i) {
    base::Error err = item.Enable();
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_FALSE(base::Exists(entry_));
  }
  // The braces make a list with the single value true, meaning one call to turn it on.
  EXPECT_EQ(service->calls, std::vector<bool>{true});
  EXPECT_TRUE(item.Enabled());
}

// The order matters: the service is asked first and the entry removed after. The other way round,
// a failing service would leave the user with no login item at all.
TEST_F(LoginItemTest, ServiceFailureIsReturnedAndChangesNothing) {
  ASSERT_TRUE(Item().Enable().ok());
  auto service = UseService();
  service->fail_with = "The operation couldn't be completed.";

  EXPECT_EQ(Item().Enable().Message(), service->fail_with);
  EXPECT_TRUE(base::Exists(entry_)) << "the entry goes only once the service has the item";

  // Set directly because Disable skips the service when nothing is registered, as ServiceDisable
  // shows, and the failure would then never come up.
  service->enabled = true;
  EXPECT_EQ(Item().Disable().Message(), service->fail_with);
  EXPECT_TRUE(base::Exists(entry_));
}

TEST_F(LoginItemTest, ServiceDisable) {
  auto service = UseService();
  base::Error err = Item().Disable();
  EXPECT_TRUE(err.ok()) << "nothing registered, no entry: " << err.Message();
  // With nothing registered the service must not even be asked.
  EXPECT_TRUE(service->calls.empty());

  service->enabled = true;
  ASSERT_TRUE(base::MkdirAll(base::Dir(entry_), 0755).ok());
  testutil::WriteText(entry_, DesktopEntry(kDisplayName, exe_));
  err = Item().Disable();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(service->calls, std::vector<bool>{false});
  EXPECT_FALSE(base::Exists(entry_));
}

// With a service, an old entry together with the setting on is what makes Sync register. Without
// an entry it makes no call, even when the setting is on and the service says not enabled.
TEST_F(LoginItemTest, ServiceSync) {
  struct Case {
    std::string name;
    bool entry;
    bool setting;
    bool temporary_build;
    std::vector<bool> want_calls;
    bool want_entry;
  };
  // In the last case the program lies below $TMPDIR. Enable would return an error for it, but Sync
  // reports success, makes no call and keeps the entry.
  const std::vector<Case> cases = {
      {"entry, on: replaced by the service", true, true, false, {true}, false},
      {"entry, off: only removed", true, false, false, {}, false},
      {"no entry, on", false, true, false, {}, false},
      {"no entry, off", false, false, false, {}, false},
      {"entry, on, temporary build: left", true, true, true, {}, true},
  };
  const std::string installed = exe_;
  const std::string temporary = tmp_ + "/lumadora-server";
  testutil::WriteText(temporary, "#!/bin/sh\n", 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so calls holds just what this case caused.
    auto service = UseService();
    exe_ = c.temporary_build ? temporary : installed;
    // Clears what the case before left. In the first case the folder does not exist yet, so
    // removing a missing folder has to succeed.
    ASSERT_TRUE(base::RemoveAll(base::Dir(entry_)).ok());
    if (c.entry) {
      ASSERT_TRUE(base::MkdirAll(base::Dir(entry_), 0755).ok());
      testutil::WriteText(entry_, DesktopEntry(kDisplayName, exe_));
    }
    base::Error err = Item().Sync(c.setting);
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(service->calls, c.want_calls);
    EXPECT_EQ(base::Exists(entry_), c.want_entry);
  }
}

TEST(AutostartEntryPathTest, FollowsTheXdgRules) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;  // the path, or the error text
    bool ok;
  };
  // A relative or empty XDG_CONFIG_HOME is treated as unset and falls back to .config below HOME.
  // HOME is needed just for that fallback, so it may be missing when XDG_CONFIG_HOME is absolute.
  // The slash at the end of /cfg/ must not be doubled in the result.
  const std::vector<Case> cases = {
      {"absolute XDG_CONFIG_HOME",
       {{"XDG_CONFIG_HOME", "/cfg/"}, {"HOME", "/home/u"}},
       "/cfg/autostart/com.lumadora.server.desktop",
       true},
      {"relative XDG_CONFIG_HOME ignored",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}},
       "/home/u/.config/autostart/com.lumadora.server.desktop",
       true},
      {"empty XDG_CONFIG_HOME ignored",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.config/autostart/com.lumadora.server.desktop",
       true},
      {"XDG_CONFIG_HOME unset",
       {{"HOME", "/home/u"}},
       "/home/u/.config/autostart/com.lumadora.server.desktop",
       true},
      {"XDG_CONFIG_HOME without HOME",
       {{"XDG_CONFIG_HOME", "/cfg"}},
       "/cfg/autostart/com.lumadora.server.desktop",
       true},
      {"neither", {}, "cannot determine the home directory: $HOME is not set", false},
      {"relative XDG_CONFIG_HOME, no HOME",
       {{"XDG_CONFIG_HOME", "cfg"}},
       "cannot determine the home directory: $HOME is not set",
       false},
      {"empty HOME",
       {{"HOME", ""}},
       "cannot determine the home directory: $HOME is not set",
       false},
      {"relative HOME",
       {{"HOME", "home/u"}},
       "cannot determine the home directory: $HOME is not an absolute path",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset gives null and empty gives "", so the table can tell the two apart. The pointers lead
    // into the case itself, which outlives the call.
    auto got = AutostartEntryPath([&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(DesktopExecArgumentTest, QuotesAndEscapes) {
  struct Case {
    std::string name;
    std::string arg;
    std::string want;
  };
  // The expected texts are raw strings, so each backslash shown is one in the file. Characters
  // reserved by the quoting get a backslash that is then doubled; a real line feed, tab or
  // carriage return belongs to the string format alone and becomes a single \n, \t or \r. Quotes
  // around the whole cover blanks, ' and ; without further escapes.
  const std::vector<Case> cases = {
      {"plain", "/usr/bin/lumadora-server", R"("/usr/bin/lumadora-server")"},
      {"space", "/a b/c", R"("/a b/c")"},
      {"double quote", R"(/a"b)", R"("/a\\"b")"},
      {"backtick", "/a`b", R"("/a\\`b")"},
      {"dollar", "/a$HOME", R"("/a\\$HOME")"},
      {"backslash", R"(/a\b)", R"("/a\\\\b")"},
      {"percent", "/100%/%f", R"("/100%%/%%f")"},
      {"line feed", "/a\nb", R"("/a\nb")"},
      {"tab", "/a\tb", R"("/a\tb")"},
      {"carriage return", "/a\rb", R"("/a\rb")"},
      {"single quote and semicolon", "/a'b;c&d", R"("/a'b;c&d")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DesktopExecArgument(c.arg), c.want);
    // Reading the text back with the separate parser guards against a mistake made both in the
    // writer and in the expected text.
    EXPECT_EQ(ParseExecArgument(DesktopExecArgument(c.arg)), c.arg);
  }
}

TEST(DesktopEntryTest, EscapesTheName) {
  // A leading blank would be trimmed away with the blanks around "=" unless escaped.
  EXPECT_EQ(DesktopEntry(" Lumadora\\Server\n", "/opt/lm"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=\\sLumadora\\\\Server\\n\n"
            "Exec=\"/opt/lm\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(LaunchAgentPlistTest, Layout) {
  // Compares the whole text. The blank in the path needs no quoting, since each program argument
  // is a string element of its own.
  EXPECT_EQ(LaunchAgentPlist(kLabel, "/Applications/Lumadora Server.app/Contents/MacOS/lm"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.lumadora.server</string>\n"
            "  <key>ProgramArguments</key><array><string>"
            "/Applications/Lumadora Server.app/Contents/MacOS/lm</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LaunchAgentPlistTest, EscapesThePathAsXmlText) {
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  // Tab, line feed and carriage return become numeric references because an XML reader may change
  // them when they stand raw; a carriage return, for one, is read as a line feed. An & is escaped
  // even where it begins a reference, so that /a&amp;b is read back as exactly that name.
  const std::vector<Case> cases = {
      {"ampersand", "/a&b", "/a&amp;b"},
      {"less than", "/a<b", "/a&lt;b"},
      {"greater than", "/a>b", "/a&gt;b"},
      {"double quote", "/a\"b", "/a&#34;b"},
      {"single quote", "/a'b", "/a&#39;b"},
      {"tab", "/a\tb", "/a&#x9;b"},
      {"line feed", "/a\nb", "/a&#xA;b"},
      {"carriage return", "/a\rb", "/a&#xD;b"},
      {"an existing reference stays text", "/a&amp;b", "/a&amp;amp;b"},
      {"other characters as they are", "/ä $`\\%b", "/ä $`\\%b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Searches with the tags on both sides, so the path has to fill the string element completely
    // and extra text around it would fail.
    EXPECT_NE(LaunchAgentPlist(kLabel, c.path)
                  .find("\n  <key>ProgramArguments</key><array><string>" + c.want +
                        "</string></array>\n"),
              std::string::npos)
        << LaunchAgentPlist(kLabel, c.path);
  }
}

TEST(TemporaryBuildTest, ResolvesLinksOnBothSides) {
  testutil::TempDir dir;
  const std::string tmp = dir.Join("tmp");
  const std::string linked_tmp = dir.Join("linked-tmp");
  // Begins with the same characters as tmp. It catches a check that compares prefixes without
  // looking for the slash after the folder's name.
  const std::string sibling = dir.Join("tmp-sibling");
  ASSERT_TRUE(base::MkdirAll(tmp + "/sub", 0755).ok());
  ASSERT_TRUE(base::MkdirAll(sibling, 0755).ok());
  ASSERT_EQ(::symlink(tmp.c_str(), linked_tmp.c_str()), 0);
  testutil::WriteText(tmp + "/sub/lm", "");
  testutil::WriteText(sibling + "/lm", "");
  testutil::WriteText(dir.Join("lm"), "");
  // A link outside the temporary folder to a program inside it, and the other way round.
  ASSERT_EQ(::symlink((tmp + "/sub/lm").c_str(), dir.Join("link-in").c_str()), 0);
  // Here the link's target decides, not the place of the link: link-in counts as temporary,
  // link-out does not.
  ASSERT_EQ(::symlink(dir.Join("lm").c_str(), (tmp + "/link-out").c_str()), 0);

  // With no TMPDIR, the system's /tmp counts.
  auto in_system_tmp = base::MakeTempDir("/tmp", "lumadora-autostart-");
  ASSERT_TRUE(in_system_tmp.has_value());
  testutil::WriteText(*in_system_tmp + "/lm", "");

  struct Case {
    std::string name;
    std::string executable;
    std::string tmpdir;
    bool want;
  };
  // A path that does not exist, on either side, counts as not temporary, and so does the folder
  // itself. The scratch-build marker needs no file on disk, as the text of the path is enough.
  const std::vector<Case> cases = {
      {"below", tmp + "/sub/lm", tmp, true},
      {"below, tmpdir with a trailing slash", tmp + "/sub/lm", tmp + "/", true},
      {"below a linked tmpdir", tmp + "/sub/lm", linked_tmp, true},
      {"named through a linked tmpdir", linked_tmp + "/sub/lm", tmp, true},
      {"a link to a program inside", dir.Join("link-in"), tmp, true},
      {"a link inside to a program outside", tmp + "/link-out", tmp, false},
      {"outside", dir.Join("lm"), tmp, false},
      {"a sibling sharing the prefix", sibling + "/lm", tmp, false},
      {"the folder itself", tmp, tmp, false},
      {"missing executable", tmp + "/sub/gone", tmp, false},
      {"missing tmpdir", tmp + "/sub/lm", dir.Join("gone"), false},
      {"scratch-build marker", "/home/u/b/CMakeFiles/CMakeScratch/TryCompile-1/a.out", tmp, true},
      {"empty tmpdir is /tmp", *in_system_tmp + "/lm", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TemporaryBuild(c.executable, c.tmpdir), c.want);
  }
  // Made outside the TempDir, so it is removed by hand. The loop uses EXPECT, so a failing case
  // still gets here.
  EXPECT_TRUE(base::RemoveAll(*in_system_tmp).ok());
}

TEST(SystemLoginItemTest, LinuxHasNoServiceAndUsesTheAutostartFolder) {
  auto service = NewSystemLoginItemService();
  EXPECT_FALSE(service->Available());
  EXPECT_FALSE(service->Enabled());
  EXPECT_EQ(service->Set(true).Message(), "requires macOS 13 or later");

  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  // The real environment, pointed at folders of this test's own: the settings, and a temporary
  // folder that does not hold this test program wherever the checkout lies (/tmp included).
  // Each test runs in a process of its own, so nothing else reads the variables meanwhile.
  testutil::TempDir dir;
  const std::string tmp = dir.Join("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp, 0755).ok());
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied before setenv runs, because changing the variable may invalidate the pointer that
  // getenv returned. An empty optional records that it was unset, which is not the same as empty.
  const std::optional<std::string> saved_tmp =
      old_tmp != nullptr ? std::optional<std::string>(old_tmp) : std::nullopt;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1), 0);
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  // Declared after dir, so it runs before the folder is deleted, and it also runs when a failed
  // ASSERT leaves the test early.
  base::ScopeExit unset([&] {
    ::unsetenv("XDG_CONFIG_HOME");
    if (saved_tmp) {
      ::setenv("TMPDIR", saved_tmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  });
  // A precondition for the rest: if the test program itself counted as a temporary build, Enable
  // below would refuse it.
  ASSERT_FALSE(TemporaryBuild(*exe, base::TempDirectory())) << *exe;
  // XDG_CONFIG_HOME is the folder itself, so autostart lies directly below it.
  const std::string entry = dir.Join("autostart/com.lumadora.server.desktop");

  LoginItem item = NewLoginItem();
  EXPECT_FALSE(item.Enabled());
  base::Error err = item.Enable();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(item.Enabled());
  EXPECT_EQ(testutil::ReadText(entry), DesktopEntry(kDisplayName, *exe));
  err = item.Disable();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_FALSE(base::Exists(entry));
}

}  // namespace
}  // namespace lumadora::autostart
