/*
 * Replaces the installed program with the release named in the manifest. Apply resolves the real
 * executable path, fetches the manifest and then takes one of two routes: an application bundle
 * goes through a temporary archive and the bundle installers, while a plain executable is
 * downloaded beside itself and swapped in by renames. Both routes hash the bytes as they arrive
 * and compare the digest before the installed program is touched. The relaunch path is set only
 * after a successful swap. CleanupOld later removes the ".old" copy that the swap leaves.
 */
#include "update/install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"
#include "update/fetch.h"
#include "update/relaunch.h"

namespace lumadora::update {

namespace {

constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kHandshakeLimit{10};
constexpr std::chrono::seconds kHeaderLimit{30};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 over a stream of pieces.
class Sha256 {
 public:
  // A failed allocation or initialisation leaves ctx_ null, so callers must test ok() before the
  // first Add.
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      ctx_.reset();
    }
  }
  bool ok() const { return ctx_ != nullptr; }
  void Add(std::string_view piece) {
    (void)EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size());
  }
  // Finalising ends the digest, so call this once, after the last Add. The 32-byte array is
  // exactly the size of a SHA-256 result.
  std::array<unsigned char, 32> Sum() {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    (void)EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

base::Result<std::string> ResolvedExecutable(const std::string& given) {
  std::string exe = given;
  if (exe.empty()) {
    LM_ASSIGN_OR_RETURN(exe, base::ExecutablePath());
  }
  char resolved[PATH_MAX];
  // Resolving links makes ".new" and ".old" land beside the real file and leaves a link to it
  // intact. It also lets BundleRoot judge the program's real folder. realpath fails if the file
  // does not exist.
  if (::realpath(exe.c_str(), resolved) == nullptr) {
    return base::Fail(base::Error::Errno(errno, "resolve " + exe));
  }
  return std::string(resolved);
}

// A missing entry becomes an empty string, which VerifyChecksum turns into an error, so an
// artifact without a digest cannot be installed.
std::string DigestFor(const Manifest& m, const std::string& name) {
  auto it = m.sha256.find(name);
  return it == m.sha256.end() ? std::string() : it->second;
}

// Downloads `url` into the open file `fd`, hashing what it writes. Answers the bytes written.
base::Result<int64_t> DownloadInto(const ApplyOptions& o, const std::string& url, int fd,
                                   Sha256& hash) {
  // The total time limit stays at zero, so a large download may take as long as it needs. The
  // phase limits and the low-speed rule are what end a stalled one.
  FetchOptions get;
  get.url = url;
  get.ca_file = o.source.ca_file;
  get.connect = kConnectLimit;
  get.handshake = kHandshakeLimit;
  get.headers = kHeaderLimit;
  get.low_speed_bytes = o.low_speed_bytes;
  get.low_speed_time = o.low_speed_time;
  get.progress = o.progress;
  int64_t written = 0;
  // The digest covers the bytes received, not what reached the disk. A write error is therefore
  // returned to Get, which ends the transfer with it.
  get.body = [&](std::string_view chunk) {
    hash.Add(chunk);
    written += static_cast<int64_t>(chunk.size());
    return base::WriteAll(fd, chunk);
  };
  LM_ASSIGN_OR_RETURN(int status, Get(get));
  if (status != 200) {
    return base::Fail(base::Error::New(base::Format("download failed: HTTP %d", status)));
  }
  return written;
}

base::Error CloseChecked(base::UniqueFd& fd, const std::string& path) {
  // Release gives up ownership first, so the destructor cannot close the same descriptor again.
  // The result is checked because some file systems report a failed write only at close, which the
  // digest would not reveal.
  if (::close(fd.Release()) != 0) {
    return base::Error::Errno(errno, "close " + path);
  }
  return {};
}

// Downloads artifact `name` into a new temporary file and checks its digest; answers the
// file's path. Nothing is left behind on failure.
base::Result<std::string> DownloadArtifact(const ApplyOptions& o, const std::string& name,
                                           const std::string& digest) {
  Sha256 hash;
  if (!hash.ok()) {
    return base::Fail(base::Error::New("could not start a SHA-256 digest"));
  }
  LM_ASSIGN_OR_RETURN(base::TempFile file, base::CreateTempFile(o.tools.temp_dir, "lm-update-"));
  // Removes the file on each early return below. It captures file by reference, which works
  // because it is declared later and so destroyed first.
  base::ScopeExit remove([&] { ::unlink(file.path.c_str()); });
  LM_TRY(DownloadInto(o, o.source.download_base + name, file.fd.get(), hash));
  LM_TRY(CloseChecked(file.fd, file.path));
  LM_TRY(VerifyChecksum(name, digest, hash.Sum()));
  // From here the caller owns the file. The bundle installers remove the archive they are given,
  // whatever their outcome.
  remove.Cancel();
  return file.path;
}

base::Error ApplyBundle(const ApplyOptions& o, const std::string& bundle, const Manifest& m) {
  // The disk image is signed and checked by the system's tools; the zip has only its digest.
  if (std::string dmg_digest = DigestFor(m, kBundleDMG); !dmg_digest.empty()) {
    LM_ASSIGN_OR_RETURN(std::string dmg, DownloadArtifact(o, kBundleDMG, dmg_digest));
    return InstallBundleFromDMG(bundle, dmg, o.tools);
  }
  LM_ASSIGN_OR_RETURN(std::string zip, DownloadArtifact(o, kBundleZip, DigestFor(m, kBundleZip)));
  return InstallBundleFromZip(bundle, zip);
}

base::Error ApplyPlain(const ApplyOptions& o, const std::string& exe, const Manifest& m) {
  const std::string artifact = PlainArtifact();
  // Both names are in the executable's own folder, so the renames below do not cross file systems.
  const std::string fresh = exe + ".new";
  const std::string old = exe + ".old";
  Sha256 hash;
  if (!hash.ok()) {
    return base::Error::New("could not start a SHA-256 digest");
  }
  // O_TRUNC discards what an interrupted earlier attempt may have left under this name.
  base::UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd) {
    return base::Error::Errno(errno, "open " + fresh);
  }
  base::ScopeExit remove([&] { ::unlink(fresh.c_str()); });
  // Whatever the umask says, the new build must be runnable like the one it replaces.
  if (::fchmod(fd.get(), 0755) != 0) {
    return base::Error::Errno(errno, "chmod " + fresh);
  }
  LM_ASSIGN_OR_RETURN(int64_t size,
                      DownloadInto(o, o.source.download_base + artifact, fd.get(), hash));
  LM_TRY(CloseChecked(fd, fresh));
  // Tested before the digest so that a tiny download is reported by its size rather than as a
  // checksum mismatch.
  if (size < kMinExecutableBytes) {
    return base::Error::New(
        base::Format("downloaded binary is suspiciously small (%d bytes)", size));
  }
  LM_TRY(VerifyChecksum(artifact, DigestFor(m, artifact), hash.Sum()));

  (void)::unlink(old.c_str());
  // If this fails, the installed program is still at its path and the guard deletes the ".new"
  // file. Between this rename and the next, nothing exists at the executable's path.
  if (::rename(exe.c_str(), old.c_str()) != 0) {
    return base::Error::Errno(errno, "rename " + exe);
  }
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    base::Error err = base::Error::Errno(errno, "rename " + fresh);
    // The previous build goes back where it was, so the next start still finds a program.
    (void)::rename(old.c_str(), exe.c_str());
    return err;
  }
  remove.Cancel();
  SetRelaunchPath(exe);
  return {};
}

}  // namespace

// The result is both the key looked up in the manifest and the last part of the download URL, so
// the two must use the same spelling. A 64-bit x86 Linux build gives
// "lumadora-server_linux_amd64".
std::string PlainArtifact() {
#if defined(__x86_64__)
  constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "arm64";
#elif defined(__i386__)
  constexpr const char* kArch = "386";
#elif defined(__arm__)
  constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr const char* kArch = "riscv64";
#else
#error "no update artifact name for this processor"
#endif
#if defined(__APPLE__)
  constexpr const char* kOS = "darwin";
#else
  constexpr const char* kOS = "linux";
#endif
  return base::Format("lumadora-server_%s_%s", kOS, kArch);
}

base::Error Apply(const ApplyOptions& o) {
  LM_ASSIGN_OR_RETURN(std::string exe, ResolvedExecutable(o.executable));
  LM_ASSIGN_OR_RETURN(Manifest m, FetchManifest(o.source));
  if (std::string bundle = BundleRoot(exe); !bundle.empty()) {
    LM_TRY(ApplyBundle(o, bundle, m));
    // The new bundle must hold a program with the same file name as the current one, since this
    // path is built from the old name.
    SetRelaunchPath(base::JoinPath(base::JoinPath(bundle, "Contents/MacOS"), base::BaseName(exe)));
    return {};
  }
  return ApplyPlain(o, exe, m);
}

void CleanupOld(const std::string& executable) {
  std::string exe = executable;
  if (exe.empty()) {
    auto running = base::ExecutablePath();
    if (!running) {
      return;
    }
    exe = *running;
  }
  // If the path cannot be resolved, the unresolved one is used, so cleanup is still attempted.
  if (char resolved[PATH_MAX]; ::realpath(exe.c_str(), resolved) != nullptr) {
    exe = resolved;
  }
  // A bundle's previous copy is a folder and needs recursive removal, while a plain executable's
  // is one file. Failures are ignored in both cases.
  if (std::string bundle = BundleRoot(exe); !bundle.empty()) {
    (void)base::RemoveAll(bundle + ".old");
    return;
  }
  (void)::unlink((exe + ".old").c_str());
}

}  // namespace lumadora::update
