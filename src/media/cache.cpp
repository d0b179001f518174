// The engine's result cache: content-derived keys, the size budget of the generated-media
// part, clearing and measuring.

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "base/scope_exit.h"
#include "media/engine_internal.h"

namespace lumadora::media {

namespace fs = std::filesystem;

// Follows links: the key holds the path as given but the size and time of the file it leads to, so
// a change to a link's target changes the key.
base::Result<std::string> EngineCore::CacheKey(const std::string& path,
                                               const std::string& variant) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Error::Errno(errno, "stat " + path));
  }
  return CacheKey(path, st, variant);
}

// The key is the SHA-1 in hex, 40 digits, of path, size, modification time and variant. A file
// whose size or time changes gets another key, so entries for its older version are simply no
// longer looked up.
base::Result<std::string> EngineCore::CacheKey(const std::string& path, const struct stat& st,
                                               const std::string& variant) {
  int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::string text =
      base::Format("%s|%d|%d|%s", path, static_cast<int64_t>(st.st_size), mtime_ns, variant);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    return base::Fail(base::Error::New("cache key: SHA-1 unavailable"));
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string EngineCore::CachePath(const char* sub, const std::string& key,
                                  const char* suffix) const {
  return cache_dir_ + "/" + sub + "/" + key + suffix;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds the
// earlier file or the whole new one. Returns the bytes written, or 0 on failure, which empty data
// gives too.
int64_t EngineCore::WriteCacheEntry(const std::string& path, std::string_view data) {
  auto suffix = base::RandomHex(6);
  std::string tmp = path + "." + (suffix ? *suffix : std::to_string(::getpid())) + ".tmp";
  if (!base::WriteFile(tmp, data, 0644).ok()) {
    ::unlink(tmp.c_str());
    return 0;
  }
  struct stat old {};
  // Read before the rename, after which the replaced file's size is out of reach. Writing 300
  // bytes over a 500-byte entry moves the meter by -200.
  const int64_t replaced = ::lstat(path.c_str(), &old) == 0 ? old.st_size : 0;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  const auto written = static_cast<int64_t>(data.size());
  meter_.Add(written - replaced);
  return written;
}

// Both paths must lie on one file system, as a rename cannot cross to another. When the rename
// fails, the temporary file is left to the caller and the meter is not moved.
base::Result<int64_t> EngineCore::RenameIntoCache(const std::string& tmp, const std::string& path) {
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0) {
    return base::Fail(base::Error::Errno(errno, "stat " + tmp));
  }
  struct stat old {};
  const int64_t replaced = ::lstat(path.c_str(), &old) == 0 ? old.st_size : 0;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(base::Error::Errno(errno, "rename " + tmp + " " + path));
  }
  meter_.Add(static_cast<int64_t>(st.st_size) - replaced);
  return static_cast<int64_t>(st.st_size);
}

// Null times set the modification time to now, which puts the entry last in EnforceCacheBudget's
// order of eviction. False when the entry is missing, so the call can serve as the test for a hit.
bool EngineCore::TouchCacheEntry(const std::string& path) {
  return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0;
}

void EngineCore::NoteCacheWrite(int64_t bytes) {
  if (bytes < 1) {
    return;
  }
  {
    // The lock covers the counter alone and is released before the sweep, which reads directories.
    // Zeroing the counter first keeps a second writer from starting a sweep for the same bytes.
    std::lock_guard lock(mu_);
    cache_unswept_ += bytes;
    if (cache_unswept_ < kCacheSweepEvery) {
      return;
    }
    cache_unswept_ = 0;
  }
  int64_t removed = EnforceCacheBudget();
  if (removed >= 1) {
    info_(base::Format(
        "generated-media cache over budget; evicted %d MiB of least-recently-used entries",
        removed / 1048576));
  }
}

int64_t EngineCore::EnforceCacheBudget() {
  struct Entry {
    std::string path;
    int64_t size;
    struct timespec mtime;
  };
  std::vector<Entry> entries;
  int64_t total = 0;
  for (const char* sub : {kThumbDir, kSubtitleDir}) {
    std::error_code ec;
    fs::directory_iterator it(base::JoinPath(cache_dir_, sub), ec);
    if (ec) {
      continue;  // unreadable or missing: nothing of it can be swept
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        break;
      }
      std::string p = it->path().string();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        continue;
      }
      entries.push_back({p, static_cast<int64_t>(st.st_size), st.st_mtim});
      total += st.st_size;
    }
  }
  if (total <= cache_budget_) {
    return 0;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) {
      return a.mtime.tv_sec < b.mtime.tv_sec;
    }
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  int64_t removed = 0;
  // With a budget of 100 and files of 20, 20 and 90 bytes, oldest first, the total of 130 falls to
  // 110 and then 90, and the newest file stays. A file that cannot be deleted adds nothing to the
  // sum, so the loop goes on to newer ones.
  for (const auto& e : entries) {
    if (total - removed <= cache_budget_) {
      break;
    }
    if (::unlink(e.path.c_str()) == 0) {
      removed += e.size;
    }
  }
  meter_.Add(-removed);
  return removed;
}

base::Result<int64_t> EngineCore::ClearCache() {
  // Listing fields go with the files, also when a removal fails part way; a listing that read
  // a file before its removal cannot put its fields back afterwards.
  auto forget = base::ScopeExit([this] {
    {
      std::lock_guard lock(listing_mu_);
      listing_.clear();
      ++listing_generation_;
    }
    std::lock_guard lock(seek_mu_);
    seeks_.clear();
  });
  // Measured before anything is deleted. From here on both guards run on every return, the recount
  // first because it is declared last.
  int64_t size = CacheSize(cache_dir_);
  // What is left ("hls", and whatever a failed removal kept) is counted afresh.
  auto recount = base::ScopeExit([this] { meter_.Recount(); });
  for (const char* sub : {kMetaDir, kThumbDir, kSubtitleDir}) {
    std::string dir = base::JoinPath(cache_dir_, sub);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
      return base::Fail(base::Error::Errno(ec.value(), "remove " + dir));
    }
    (void)base::MkdirAll(dir, 0755);
  }
  return size;
}

namespace {

// Adds up the sizes of the entries below the open directory `dfd`; links are not followed.
int64_t SizeBelow(int dfd) {
  // The stream takes over the descriptor and closedir closes it; after a failure it is still ours
  // to close.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  int64_t total = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // vanished or unreadable: skipped
    }
    if (!S_ISDIR(st.st_mode)) {
      total += st.st_size;
      continue;
    }
    // O_NOFOLLOW refuses an entry that was swapped for a link since the stat.
    int sub = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      total += SizeBelow(sub);
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

// The starting directory itself may be a link; links are left unfollowed below it.
int64_t CacheSize(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  return SizeBelow(fd);
}

}  // namespace lumadora::media
