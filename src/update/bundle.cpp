#include "update/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"

namespace lumadora::update {

namespace {

// The longest link text taken from an archive; the system refuses longer link texts anyway.
constexpr size_t kMaxLinkText = 4096;
// Links followed while resolving one name, as the kernel bounds it: a loop of links inside the
// destination ends with ELOOP instead of spinning.
constexpr int kMaxLinkFollows = 40;
constexpr mode_t kDirMode = 0755;

// The system programs get no deadline of their own in the install, and a hung hdiutil (a
// damaged image, a stuck disk daemon) would hold the update and its caller for good. Copying
// and checking a bundle of a few hundred megabytes takes far less even on a slow disk, so
// this bound only ends a program that has stopped making progress.
constexpr std::chrono::minutes kToolTimeout{5};

// Attribute bits of archives made on MS-DOS and Windows.
constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr zip_uint32_t kDosDirectory = 0x10;

base::Error EscapeError(const std::string& entry) {
  return base::Error::New("zip entry escapes destination: " + entry);
}

// ---- running the system programs ----

// Runs `name` from the tools' search path with `args`, its output thrown away. Fails when the
// program is missing, cannot start, does not finish within kToolTimeout, or exits non-zero
// ("exit status N").
base::Error RunTool(const BundleTools& tools, const std::string& name,
                    std::vector<std::string> args) {
  std::string search = tools.path;
  if (search.empty()) {
    const char* env = std::getenv("PATH");
    search = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  }
  std::string program = base::FindInPath(name, search);
  if (program.empty()) {
    return base::Error::WithCode(base::ErrorCode::kExecNotFound,
                                 "exec: \"" + name + "\": executable file not found in $PATH");
  }
  // Sent to /dev/null rather than captured: nothing reads it, and a talkative program must not
  // be killed for exceeding a capture bound.
  base::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) {
    return base::Error::Errno(errno, "open /dev/null");
  }
  base::Command cmd{program, std::move(args)};
  cmd.stdout_fd = null.get();
  cmd.stderr_fd = null.get();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kToolTimeout);
  base::ProcessResult res = base::RunProcess(ctx, cmd);
  if (res.killed) {
    return base::Error::Wrap(name + " did not finish in time", ctx.Err());
  }
  return res.error;
}

// True when `folder` holds a folder `name` with "Contents/MacOS" in it, none of the three a
// link: the staged bundle is renamed into the installed one's place, and a link renamed there
// would point wherever its text says, relative to the bundle's folder.
bool HoldsBundle(const std::string& folder, const std::string& name) {
  std::string path = folder;
  for (const std::string& element : {name, std::string("Contents"), std::string("MacOS")}) {
    path = base::JoinPath(path, element);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return false;
    }
  }
  return true;
}

// ---- unpacking ----
//
// Archives come from the network, so every name in them is resolved the way the kernel would
// resolve it, but by us, one element at a time, beneath the destination:
//
// - An entry's own name may not climb (".."), start at "/" or hold a backslash (which names a
//   folder separator on other systems).
// - Each element is looked up with fstatat(AT_SYMLINK_NOFOLLOW) in the folder before it, and a
//   folder is entered by openat(O_DIRECTORY | O_NOFOLLOW) from the descriptor of the folder
//   before it. A link met on the way is read and its text is walked in its place, so a ".."
//   that climbs above the destination is caught however many links it hides behind ("d1/up" ->
//   ".." and then "d2/l" -> "../d1/up/.."). Nothing is ever opened by a whole path.
// - A file is created with openat(O_NOFOLLOW) in its folder's descriptor, so a link that sits
//   where the file goes is refused, never written through; a link with symlinkat, which does
//   not follow anything at its own name.
// - A link's text is walked from the link's folder before the link is made. Once that walk
//   reaches a name that does not exist yet (or is not a folder), the rest is taken as names
//   only, and a ".." after it is refused: a later entry could make that name a link, and
//   "x/.." would then lead wherever that link leads. Without such a "..", whatever a later
//   entry makes of those names was itself checked when it was made, so every link stays
//   inside the destination however the archive continues.
//
// The destination is a new folder that holds only what this archive made (and no one else
// writes into it), so what the walk checked is what the kernel finds when the entry is
// created.

// Where a walk beneath the destination has got to.
struct Beneath {
  int root = -1;                     // the destination, owned by the caller
  std::vector<base::UniqueFd> dirs;  // the folders entered below it, outermost first
  std::vector<std::string> names;    // their names, and past `missing` further names
  bool missing = false;              // a name was reached that is not an existing folder

  int Fd() const { return dirs.empty() ? root : dirs.back().get(); }
};

// What a walk does with a name that does not exist yet.
enum class WalkMode {
  kCreate,  // makes it a folder: the walk leads to where an entry goes
  kCheck,   // notes it and goes on by name: the walk checks a link's text
};

// The path of `name` in `at`'s folder, for messages.
std::string Shown(const std::string& destination, const Beneath& at, const std::string& name) {
  std::string path = destination;
  for (const auto& n : at.names) {
    path = base::JoinPath(path, n);
  }
  return base::JoinPath(path, name);
}

base::Result<std::string> ReadLinkAt(int dir, const std::string& name, const std::string& shown) {
  char buf[kMaxLinkText + 1];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) {
    return base::Fail(base::Error::Errno(errno, "readlink " + shown));
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Walks `elements` from `at`, following links as described above. Fails with the escape error
// for `entry` when the walk climbs out of the destination, or with the system's error.
base::Error Walk(Beneath& at, std::vector<std::string> elements, WalkMode mode,
                 const std::string& entry, const std::string& destination) {
  std::reverse(elements.begin(), elements.end());  // the next element is at the back
  int follows = 0;
  while (!elements.empty()) {
    std::string name = std::move(elements.back());
    elements.pop_back();
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      if (at.missing || at.dirs.empty()) {
        return EscapeError(entry);
      }
      at.dirs.pop_back();
      at.names.pop_back();
      continue;
    }
    if (at.missing) {
      at.names.push_back(std::move(name));
      continue;
    }
    const std::string shown = Shown(destination, at, name);
    struct stat st {};
    if (::fstatat(at.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        return base::Error::Errno(errno, "lstat " + shown);
      }
      if (mode == WalkMode::kCheck) {
        at.missing = true;
        at.names.push_back(std::move(name));
        continue;
      }
      if (::mkdirat(at.Fd(), name.c_str(), kDirMode) != 0) {
        return base::Error::Errno(errno, "mkdir " + shown);
      }
      st.st_mode = S_IFDIR;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++follows > kMaxLinkFollows) {
        return base::Error::Errno(ELOOP, "open " + shown);
      }
      LM_ASSIGN_OR_RETURN(std::string text, ReadLinkAt(at.Fd(), name, shown));
      if (base::IsAbs(text)) {
        return EscapeError(entry);
      }
      std::vector<std::string> link_elements = base::PathElements(text);
      elements.insert(elements.end(), link_elements.rbegin(), link_elements.rend());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (mode == WalkMode::kCreate) {
        return base::Error::Errno(ENOTDIR, "mkdir " + shown);
      }
      at.missing = true;
      at.names.push_back(std::move(name));
      continue;
    }
    base::UniqueFd fd(
        ::openat(at.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      return base::Error::Errno(errno, "open " + shown);
    }
    at.dirs.push_back(std::move(fd));
    at.names.push_back(std::move(name));
  }
  return {};
}

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// What kind of entry an archive holds, and the mode a regular file gets.
struct EntryKind {
  bool dir = false;
  bool link = false;
  mode_t mode = 0;
};

EntryKind KindOf(zip_t* archive, zip_uint64_t index, const std::string& name) {
  EntryKind kind;
  zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    opsys = ZIP_OPSYS_DOS;
    attributes = 0;
  }
  kind.dir = !name.empty() && name.back() == '/';
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    const auto unix_mode = static_cast<mode_t>(attributes >> 16);
    kind.dir = kind.dir || S_ISDIR(unix_mode);
    kind.link = !kind.dir && S_ISLNK(unix_mode);
    kind.mode = unix_mode & 0777;
    return kind;
  }
  kind.dir = kind.dir || (attributes & kDosDirectory) != 0;
  kind.mode = (attributes & kDosReadOnly) != 0 ? 0444 : 0666;
  return kind;
}

base::Result<ZipFile> OpenEntry(zip_t* archive, zip_uint64_t index, const std::string& name) {
  ZipFile file(zip_fopen_index(archive, index, 0));
  if (!file) {
    return base::Fail(base::Error::New("open zip entry " + name + ": " + zip_strerror(archive)));
  }
  return file;
}

// The link text an entry holds: its first kMaxLinkText bytes.
base::Result<std::string> ReadLinkText(zip_file_t* file, const std::string& entry) {
  std::string text(kMaxLinkText, '\0');
  size_t got = 0;
  while (got < text.size()) {
    zip_int64_t n = zip_fread(file, text.data() + got, text.size() - got);
    if (n < 0) {
      return base::Fail(
          base::Error::New("read zip entry " + entry + ": " + zip_file_strerror(file)));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// Copies the entry's content to `fd`.
base::Error CopyEntry(zip_file_t* file, const std::string& entry, int fd,
                      const std::string& shown) {
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      return base::Error::New("read zip entry " + entry + ": " + zip_file_strerror(file));
    }
    if (n == 0) {
      return {};
    }
    LM_TRY(base::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n))), "unpack " + shown);
  }
}

base::Error UnpackEntry(zip_t* archive, zip_uint64_t index, int root,
                        const std::string& destination) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
    return base::Error::New("read zip entry " + std::to_string(index) + ": " +
                            zip_strerror(archive));
  }
  const std::string entry = st.name;
  std::vector<std::string> elements = base::PathElements(entry);
  if (entry.find('\\') != std::string::npos || base::IsAbs(entry) ||
      std::find(elements.begin(), elements.end(), "..") != elements.end()) {
    return EscapeError(entry);
  }
  elements.erase(std::remove(elements.begin(), elements.end(), "."), elements.end());
  if (elements.empty()) {
    // Names the destination itself: nothing an archive should be writing.
    return EscapeError(entry);
  }
  const EntryKind kind = KindOf(archive, index, entry);

  Beneath at{root};
  if (kind.dir) {
    return Walk(at, std::move(elements), WalkMode::kCreate, entry, destination);
  }
  const std::string leaf = elements.back();
  elements.pop_back();
  LM_TRY(Walk(at, elements, WalkMode::kCreate, entry, destination));
  const std::string shown = Shown(destination, at, leaf);
  LM_ASSIGN_OR_RETURN(ZipFile file, OpenEntry(archive, index, entry));

  if (kind.link) {
    LM_ASSIGN_OR_RETURN(std::string text, ReadLinkText(file.get(), entry));
    if (base::IsAbs(text)) {
      return EscapeError(entry);
    }
    if (text.find('\0') != std::string::npos) {
      // The system would make a link to the text before the NUL, not to what was checked.
      return base::Error::Errno(EINVAL, "symlink " + shown);
    }
    // The text is walked from the link's own folder, reached again from the destination.
    std::vector<std::string> target = at.names;
    std::vector<std::string> text_elements = base::PathElements(text);
    target.insert(target.end(), text_elements.begin(), text_elements.end());
    Beneath check{root};
    LM_TRY(Walk(check, std::move(target), WalkMode::kCheck, entry, destination));
    int rc = 0;
    do {
      rc = ::symlinkat(text.c_str(), at.Fd(), leaf.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return base::Error::Errno(errno, "symlink " + text + " " + shown);
    }
    return {};
  }

  base::UniqueFd out(::openat(at.Fd(), leaf.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kind.mode));
  if (!out) {
    return base::Error::Errno(errno, "open " + shown);
  }
  LM_TRY(CopyEntry(file.get(), entry, out.get(), shown));
  if (::close(out.Release()) != 0) {
    return base::Error::Errno(errno, "close " + shown);
  }
  // Closing checks the entry's checksum, which only the end of its data can confirm.
  if (int code = zip_fclose(file.release()); code != 0) {
    return base::Error::New("read zip entry " + entry + ": " + ZipErrorText(code));
  }
  return {};
}

}  // namespace

std::string BundleRoot(std::string_view executable) {
  const std::string macos = base::Dir(executable);
  if (base::BaseName(macos) != "MacOS") {
    return {};
  }
  const std::string contents = base::Dir(macos);
  if (base::BaseName(contents) != "Contents") {
    return {};
  }
  std::string app = base::Dir(contents);
  if (!base::BaseName(app).ends_with(".app")) {
    return {};
  }
  return app;
}

base::Error Unzip(const std::string& archive, const std::string& destination) {
  int code = 0;
  ZipArchive zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    return base::Error::New("open zip " + archive + ": " + ZipErrorText(code));
  }
  base::UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    return base::Error::Errno(errno, "open " + destination);
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) {
    return base::Error::New("read zip " + archive + ": " + zip_strerror(zip.get()));
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    LM_TRY(UnpackEntry(zip.get(), static_cast<zip_uint64_t>(i), root.get(), destination));
  }
  return {};
}

base::Error SwapBundle(const std::string& bundle, const std::string& staged) {
  const std::string path = base::CleanPath(bundle);
  const std::string old = path + ".old";
  // A previous bundle kept from an earlier update, which its start did not get to remove.
  (void)base::RemoveAll(old);
  if (::rename(path.c_str(), old.c_str()) != 0) {
    return base::Error::Errno(errno, "rename " + path + " " + old);
  }
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    base::Error err = base::Error::Errno(errno, "rename " + staged + " " + path);
    if (::rename(old.c_str(), path.c_str()) != 0) {
      base::Error back = base::Error::Errno(errno, "rename " + old + " " + path);
      return base::Error::Wrap("", err,
                               "; the previous bundle was not put back: " + back.Message());
    }
    return err;
  }
  return {};
}

base::Error InstallBundleFromDMG(const std::string& bundle, const std::string& dmg,
                                 const BundleTools& tools) {
  const std::string path = base::CleanPath(bundle);
  const std::string name = base::BaseName(path);
  std::string mount;
  bool attach_ran = false;
  std::string staging;
  auto release = base::ScopeExit([&] {
    if (!staging.empty()) {
      (void)base::RemoveAll(staging);
    }
    if (attach_ran) {
      // Also after a failed attach: it may have mounted the image before it failed or was
      // stopped, and a detach of nothing just fails.
      (void)RunTool(tools, "hdiutil", {"detach", mount});
    }
    if (!mount.empty()) {
      // rmdir rather than a removal of the tree: when the detach failed the image is still
      // mounted here, and a removal would walk into it.
      ::rmdir(mount.c_str());
    }
    ::unlink(dmg.c_str());
  });

  LM_TRY(RunTool(tools, "codesign", {"--verify", "--strict", dmg}),
         "update DMG signature is invalid");
  LM_ASSIGN_OR_RETURN(mount, base::MakeTempDir(tools.temp_dir, "lm-update-mount-"));
  attach_ran = true;
  LM_TRY(RunTool(tools, "hdiutil",
                 {"attach", "-readonly", "-nobrowse", "-noverify", "-mountpoint", mount, dmg}),
         "could not mount update DMG");
  // Beside the bundle, on its volume, so that the swap is a rename.
  LM_ASSIGN_OR_RETURN(staging, base::MakeTempDir(base::Dir(path), "lm-update-"));
  if (!HoldsBundle(mount, name)) {
    return base::Error::New("update DMG does not contain " + name);
  }
  const std::string staged = base::JoinPath(staging, name);
  LM_TRY(RunTool(tools, "ditto", {base::JoinPath(mount, name), staged}),
         "could not stage app from update DMG");
  LM_TRY(RunTool(tools, "codesign", {"--verify", "--deep", "--strict", staged}),
         "updated app signature is invalid");
  LM_TRY(RunTool(tools, "spctl", {"--assess", "--type", "execute", staged}),
         "updated app failed Gatekeeper assessment");
  return SwapBundle(path, staged);
}

base::Error InstallBundleFromZip(const std::string& bundle, const std::string& archive) {
  const std::string path = base::CleanPath(bundle);
  const std::string name = base::BaseName(path);
  std::string staging;
  auto release = base::ScopeExit([&] {
    if (!staging.empty()) {
      (void)base::RemoveAll(staging);
    }
    ::unlink(archive.c_str());
  });
  // Beside the bundle, on its volume, so that the swap is a rename.
  LM_ASSIGN_OR_RETURN(staging, base::MakeTempDir(base::Dir(path), "lm-update-"));
  LM_TRY(Unzip(archive, staging));
  if (!HoldsBundle(staging, name)) {
    return base::Error::New("update zip does not contain " + name);
  }
  return SwapBundle(path, base::JoinPath(staging, name));
}

}  // namespace lumadora::update
