#include "autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/path.h"

namespace lumadora::autostart {

namespace {

// Throw-away builds (the build system's try-compile projects) live below this folder; a
// program started from there is gone soon after and must not be left to start at every login.
constexpr std::string_view kScratchBuildMarker = "/CMakeFiles/";

// The entry file is read by every user of the session; its folder is an ordinary config folder.
constexpr mode_t kEntryMode = 0644;
constexpr mode_t kEntryDirMode = 0755;

// `s` as a string value of a desktop entry: the format's own escapes for the characters a
// line cannot hold, and a leading blank kept from the parser's trimming around "=".
std::string EscapeDesktopString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// `s` as XML character data or attribute text. Tab and line breaks become references too, so
// that the one-line layout of the property list holds for any path.
std::string EscapeXml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The path with every link resolved, or nothing when it cannot be (missing, unreadable).
std::optional<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return std::nullopt;
  }
  return std::string(buf);
}

// Removes the entry file; one that is already gone is what the caller wanted. Only a file or a
// link is removed: a folder of that name is not ours, and the error says so.
base::Error RemoveEntryAt(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::Errno(errno, "remove " + path);
  }
  return {};
}

base::Error RemoveEntry(const Options& options) {
  LM_ASSIGN_OR_RETURN(std::string path, options.entry_path());
  return RemoveEntryAt(path);
}

bool HasService(const Options& options) {
  return options.service != nullptr && options.service->Available();
}

// $TMPDIR as the options' environment gives it; "" when unset.
std::string TempDir(const Options& options) {
  const char* dir = options.getenv ? options.getenv("TMPDIR") : nullptr;
  return dir != nullptr ? std::string(dir) : std::string();
}

}  // namespace

LoginItem::LoginItem(Options options) : options_(std::move(options)) {}

bool LoginItem::Enabled() {
  if (HasService(options_)) {
    return options_.service->Enabled();
  }
  auto path = options_.entry_path();
  if (!path) {
    return false;
  }
  // stat, not lstat: a link to an entry kept elsewhere (a dotfiles folder) still starts us.
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Error LoginItem::Enable() {
  if (HasService(options_)) {
    // An item already registered is left alone, so enabling twice asks the system once.
    if (!options_.service->Enabled()) {
      LM_TRY(options_.service->Set(true));
    }
    return RemoveEntry(options_);
  }
  LM_ASSIGN_OR_RETURN(std::string executable, options_.executable());
  if (TemporaryBuild(executable, TempDir(options_))) {
    return base::Error::New("cannot register a temporary build to open at login");
  }
  // The session starts the entry with no working directory of ours, so a relative path would
  // name some other file or none.
  if (!base::IsAbs(executable)) {
    return base::Error::New("login item executable must be an absolute path");
  }
  LM_ASSIGN_OR_RETURN(std::string path, options_.entry_path());
  LM_TRY(base::MkdirAll(base::Dir(path), kEntryDirMode));
  // Written beside its final name and renamed, so the session never reads half an entry.
  return base::WriteFileAtomic(path, options_.entry_content(executable), kEntryMode);
}

base::Error LoginItem::Disable() {
  if (HasService(options_) && options_.service->Enabled()) {
    LM_TRY(options_.service->Set(false));
  }
  return RemoveEntry(options_);
}

base::Error LoginItem::Sync(bool start_at_login) {
  LM_ASSIGN_OR_RETURN(std::string path, options_.entry_path());
  // lstat: a dangling link left from before is an entry file to retire as well.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return {};
  }
  if (!start_at_login) {
    return RemoveEntryAt(path);
  }
  if (!HasService(options_)) {
    // The entry file is the login item here, and it is already in place.
    return {};
  }
  LM_ASSIGN_OR_RETURN(std::string executable, options_.executable());
  if (TemporaryBuild(executable, TempDir(options_))) {
    return {};
  }
  return Enable();
}

base::Result<std::string> AutostartEntryPath(
    const std::function<const char*(const char* name)>& getenv) {
  const std::string file = std::string(kLabel) + ".desktop";
  const char* config = getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules ask.
  if (config != nullptr && base::IsAbs(config)) {
    return base::JoinPath(base::JoinPath(config, "autostart"), file);
  }
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Fail(base::Error::New("cannot determine the home directory: $HOME is not set"));
  }
  if (!base::IsAbs(home)) {
    return base::Fail(
        base::Error::New("cannot determine the home directory: $HOME is not an absolute path"));
  }
  return base::JoinPath(base::JoinPath(home, ".config/autostart"), file);
}

std::string DesktopExecArgument(std::string_view arg) {
  // First the Exec key's own quoting rules, then the string escaping every value gets; a
  // backslash in the path thus ends up as four.
  std::string quoted = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        // "%" starts a field code even inside quotes.
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return EscapeDesktopString(quoted);
}

std::string DesktopEntry(std::string_view name, std::string_view executable) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += EscapeDesktopString(name);
  out += "\nExec=";
  out += DesktopExecArgument(executable);
  out += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

std::string LaunchAgentPlist(std::string_view label, std::string_view executable) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  out += "  <key>Label</key><string>" + EscapeXml(label) + "</string>\n";
  out += "  <key>ProgramArguments</key><array><string>" + EscapeXml(executable) +
         "</string></array>\n";
  out += "  <key>RunAtLoad</key><true/>\n";
  out += "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

bool TemporaryBuild(const std::string& executable, const std::string& tmpdir) {
  if (executable.find(kScratchBuildMarker) != std::string::npos) {
    return true;
  }
  // Both sides resolved: the temporary folder is often reached through a link (/tmp or /var
  // pointing elsewhere), and the executable may be named by either spelling.
  auto dir = Resolve(tmpdir.empty() ? std::string("/tmp") : tmpdir);
  auto exe = Resolve(executable);
  if (!dir || !exe) {
    return false;
  }
  const std::string prefix = *dir + "/";
  return exe->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace lumadora::autostart
