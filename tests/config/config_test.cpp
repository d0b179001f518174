/*
 * Exercises the settings store against real files in temporary directories: creating, loading,
 * repairing and saving config.json, and rolling back when a save fails. Most checks compare the
 * file's text with the copy that Get returns, since memory and disk may differ on purpose after a
 * load. The later tests cover folder names, random IDs and the choice of config and cache
 * directories, which depends on environment variables that a guard object restores.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "base/files.h"
#include "base/path.h"
#include "testutil/testutil.h"

namespace lumadora::config {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

std::string LocalHostName() {
  // The buffer is zeroed and gethostname is told it is one byte shorter, so the name stays
  // terminated even if it is cut off.
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  return host[0] != '\0' ? host : "Lumadora Server";
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions along with the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

TEST(Load, FirstRunCreatesTheFile) {
  TempDir dir;
  auto store = Store::Load(dir.Path());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_TRUE((*store)->FirstRun());
  std::string path = dir.Path() + "/config.json";
  std::string text = ReadText(path);
  auto cfg = (*store)->Get();
  ASSERT_TRUE(RE2::FullMatch(cfg.server_id, RE2("[0-9a-f]{32}"))) << cfg.server_id;
  // The whole text is pinned: key order, two-space indent, no final line feed, and null for
  // folders that were never set. An unset autoUpdate is left out.
  std::string want = "{\n  \"serverID\": \"" + cfg.server_id + "\",\n  \"serverName\": \"" +
                     LocalHostName() +
                     "\",\n  \"mediaPort\": 9777,\n  \"startAtLogin\": false,\n"
                     "  \"passwordHash\": \"\",\n  \"folders\": null\n}";
  EXPECT_EQ(text, want);
  // The file holds the password hash, so only its owner may read it.
  EXPECT_EQ(FileMode(path), 0600u);

  // A second load reads it back and is no first run.
  auto again = Store::Load(dir.Path());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)->FirstRun());
  EXPECT_EQ((*again)->Get().server_id, cfg.server_id);
  EXPECT_EQ(ReadText(path), text);
}

// Some repairs stay in memory and some reach the disk. A port of 0 or 70000 becomes 9777 in the
// loaded settings while the file keeps its text, but a missing server ID is generated and saved,
// as it must be the same on the next start. A folder named ".." is renamed to "/" and saved when
// its path is "/..". With "/srv/a/..", which cleans to "/srv", the name stays, as does a chosen
// name such as "Films".
TEST(Load, RepairsAndRejections) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string file;
    bool ok;
    int port;                 // expected in memory
    bool rewritten;           // the file changed at load
    std::string folder_name;  // expected name of the first folder, if any
  } cases[] = {
      {"port zero", R"({"serverID":")" + id + R"(","mediaPort":0})", true, 9777, false, ""},
      {"port too high", R"({"serverID":")" + id + R"(","mediaPort":70000})", true, 9777, false, ""},
      {"missing server id", R"({"mediaPort":9000})", true, 9000, true, ""},
      {"unknown keys ignored", R"({"serverID":")" + id + R"(","mediaPort":8000,"x":[1]})", true,
       8000, false, ""},
      {"ordinary folder left alone",
       R"({"serverID":")" + id +
           R"(","folders":[{"id":"a1b2c3d4","name":"Movies","path":"/srv/Movies"}]})",
       true, 9777, false, "Movies"},
      {"folder that cleans to the root",
       R"({"serverID":")" + id +
           R"(","folders":[{"id":"a1b2c3d4","name":"..","path":"/srv/a/.."}]})",
       true, 9777, false, ".."},
      {"folder at the root by dot-dot",
       R"({"serverID":")" + id + R"(","folders":[{"id":"a1b2c3d4","name":"..","path":"/.."}]})",
       true, 9777, true, "/"},
      {"renamed folder kept",
       R"({"serverID":")" + id + R"(","folders":[{"id":"a1b2c3d4","name":"Films","path":"/.."}]})",
       true, 9777, false, "Films"},
      {"malformed json", R"({"serverID": )", false, 0, false, ""},
      {"wrong type", R"({"mediaPort":"9777"})", false, 0, false, ""},
      {"fractional port", R"({"mediaPort":9777.5})", false, 0, false, ""},
      {"number beyond a double", R"({"mediaPort":1e400})", false, 0, false, ""},
      {"folders not a list", R"({"folders":{}})", false, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Path() + "/config.json";
    WriteText(path, c.file);
    auto store = Store::Load(dir.Path());
    // Stops here on a mismatch, because the store is dereferenced below when loading succeeds.
    ASSERT_EQ(store.has_value(), c.ok);
    if (!c.ok) {
      // A broken file is never overwritten.
      EXPECT_EQ(ReadText(path), c.file);
      continue;
    }
    auto cfg = (*store)->Get();
    // A file was already there, so this is no first run even where the server ID had to be made
    // up.
    EXPECT_FALSE((*store)->FirstRun());
    EXPECT_EQ(cfg.media_port, c.port);
    EXPECT_EQ(cfg.server_id.size(), 32u);
    EXPECT_EQ(ReadText(path) != c.file, c.rewritten);
    if (!c.folder_name.empty()) {
      ASSERT_TRUE(cfg.folders.has_value());
      EXPECT_EQ(cfg.folders->at(0).name, c.folder_name);
    }
  }
}

TEST(Load, UnreadableFileIsAnError) {
  TempDir dir;
  // Reading a directory fails for every user, whereas removed permissions would not stop root.
  ASSERT_TRUE(base::MkdirAll(dir.Path() + "/config.json", 0755).ok());  // a directory
  EXPECT_FALSE(Store::Load(dir.Path()).has_value());
}

TEST(Update, SavesAndRollsBack) {
  TempDir dir;
  auto loaded = Store::Load(dir.Path());
  ASSERT_TRUE(loaded.has_value());
  // The store belongs to loaded, so this reference is valid only while loaded lives.
  Store& store = **loaded;
  std::string path = dir.Path() + "/config.json";

  ASSERT_TRUE(store
                  .Update([](Config& c) {
                    c.media_port = 9100;
                    c.folders = std::vector<Folder>{{"a1b2c3d4", "Movies", "/srv/Movies", ""},
                                                    {"e5f6a7b8", "Kids", "/srv/Kids", "$2b$10$x"}};
                    c.auto_update = false;
                  })
                  .ok());
  std::string text = ReadText(path);
  EXPECT_NE(text.find("\"mediaPort\": 9100"), std::string::npos);
  EXPECT_NE(text.find("\"autoUpdate\": false"), std::string::npos);
  // pinHash appears only where there is one.
  EXPECT_EQ(text.find("pinHash"), text.rfind("pinHash"));
  // Only the second folder has a hash. The first one's is empty, so its key is left out rather
  // than written as an empty string.
  EXPECT_NE(text.find("\"pinHash\": \"$2b$10$x\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(FileMode(path), 0600u);

  // Read back through a fresh load: autoUpdate false stays off.
  auto reread = Store::Load(dir.Path());
  ASSERT_TRUE(reread.has_value());
  EXPECT_FALSE((*reread)->Get().AutoUpdateEnabled());
  EXPECT_EQ((*reread)->Get().folders->size(), 2u);

  // A save that fails, for root too: the temporary name is taken by a directory.
  ASSERT_TRUE(base::MkdirAll(path + ".tmp/block", 0755).ok());
  // The callback changes the port and empties the folder list before the save fails, so both must
  // be undone in memory. The directory at the temporary name is not empty, so it can't simply be
  // removed or replaced by a file.
  base::Error err = store.Update([](Config& c) {
    c.media_port = 9200;
    c.folders->clear();
  });
  EXPECT_FALSE(err.ok());
  auto cfg = store.Get();
  EXPECT_EQ(cfg.media_port, 9100);
  EXPECT_EQ(cfg.folders->size(), 2u);
  EXPECT_EQ(ReadText(path), text);
}

TEST(Get, ReturnsACopy) {
  TempDir dir;
  auto loaded = Store::Load(dir.Path());
  ASSERT_TRUE(loaded.has_value());
  Store& store = **loaded;
  ASSERT_TRUE(store.Update([](Config& c) {
                     c.folders = std::vector<Folder>{{"a", "A", "/a", ""}};
                   })
                  .ok());
  // The copy must be deep: adding to its folder list and renaming an entry may not reach the list
  // in the store.
  auto copy = store.Get();
  copy.folders->push_back({"b", "B", "/b", ""});
  (*copy.folders)[0].name = "changed";
  auto fresh = store.Get();
  ASSERT_EQ(fresh.folders->size(), 1u);
  EXPECT_EQ((*fresh.folders)[0].name, "A");
}

TEST(AutoUpdate, AbsentMeansOn) {
  Config cfg;
  EXPECT_TRUE(cfg.AutoUpdateEnabled());
  EXPECT_EQ(Encode(cfg).find("autoUpdate"), std::string::npos);
  // Decode fills the object it is given. An explicit true means the same as no value, yet it is
  // kept as set and written out again, while the unset value above produced no key.
  ASSERT_TRUE(Decode(R"({"autoUpdate": true})", cfg).ok());
  EXPECT_TRUE(cfg.auto_update.has_value());
  EXPECT_NE(Encode(cfg).find("\"autoUpdate\": true"), std::string::npos);
}

// A path that cleans to the root is named "/"; otherwise the last element as written counts. So
// "/srv/.." gives "/", but "/srv/a/.." cleans to "/srv", which is not the root, and gives "..".
// Trailing slashes are ignored, and an empty path gives ".".
TEST(FolderName, Cases) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/srv/Movies", "Movies"},
      {"/srv/Movies/", "Movies"},
      {"/", "/"},
      {"///", "/"},
      {"/..", "/"},
      {"/srv/a/..", ".."},
      {"/srv/..", "/"},
      {"", "."},
      {"a/b", "b"},
      {"/srv/./x/", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FolderName(c.path), c.want);
  }
}

TEST(NewIDs, LengthsAndAlphabet) {
  auto id = NewID();
  auto sid = NewServerID();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(sid.has_value());
  EXPECT_TRUE(RE2::FullMatch(*id, RE2("[0-9a-f]{8}")));
  EXPECT_TRUE(RE2::FullMatch(*sid, RE2("[0-9a-f]{32}")));
  // Only the long ID is compared for uniqueness: with 32 hex digits a chance repeat is out of the
  // question in practice.
  EXPECT_NE(*NewServerID(), *sid);
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // A null value removes the variable, while an empty string sets it to empty.
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    // The old value is copied into a string, since the pointer from getenv may not survive the
    // setenv below. The flag tells an unset variable from one that was empty.
    saved_.push_back({name, old != nullptr, old ? old : ""});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Goes backwards so that a variable set twice ends with its oldest value: after A to B to C,
    // it restores B first and then A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// The override wins and is used as it is, while the XDG and home directories get a "lumadora"
// subdirectory. An empty override counts as unset. A relative XDG path is an error even though
// HOME is usable, and so is an empty HOME when nothing else is set.
TEST(Dirs, OverridesXDGAndHome) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* override_dir;
    const char* xdg;
    const char* home;
    std::string want_config;  // empty: an error
    std::string want_cache;
  } cases[] = {
      {"override creates parents", "/ov/a/b", nullptr, "/home", "/ov/a/b", "/ov/a/b"},
      {"xdg", "", "/xdg", "/home", "/xdg/lumadora", "/xdg/lumadora"},
      {"home", nullptr, nullptr, "/home", "/home/.config/lumadora", "/home/.cache/lumadora"},
      {"relative xdg", nullptr, "rel", "/home", "", ""},
      {"no home", nullptr, nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves absolute paths under the temporary directory so that nothing is created in the real
    // root. Null, empty and relative values pass through unchanged, since they are the cases being
    // tested.
    auto in = [&](const char* p) -> const char* {
      // The returned pointer refers to one of eight static strings used in turn, so it stays valid
      // until eight more absolute paths have been converted. Each is used up at once, because
      // setenv copies its value.
      static std::string buf[8];
      static int n = 0;
      if (p == nullptr || *p != '/') {
        return p;
      }
      buf[n % 8] = tmp.Path() + p;
      return buf[n++ % 8].c_str();
    };
    // Made anew for each case, so the variables are back to their old values before the next one
    // starts.
    EnvGuard env;
    env.Set("LUMADORA_CONFIG_DIR", in(c.override_dir));
    env.Set("LUMADORA_CACHE_DIR", in(c.override_dir));
    env.Set("XDG_CONFIG_HOME", in(c.xdg));
    env.Set("XDG_CACHE_HOME", in(c.xdg));
    env.Set("HOME", in(c.home));
    auto cfg_dir = Dir();
    auto cache_dir = CacheDir();
    if (c.want_config.empty()) {
      EXPECT_FALSE(cfg_dir.has_value());
      EXPECT_FALSE(cache_dir.has_value());
      continue;
    }
    ASSERT_TRUE(cfg_dir.has_value()) << cfg_dir.error().Message();
    ASSERT_TRUE(cache_dir.has_value());
    EXPECT_EQ(*cfg_dir, tmp.Path() + c.want_config);
    EXPECT_EQ(*cache_dir, tmp.Path() + c.want_cache);
    struct stat st {};
    ASSERT_EQ(stat(cfg_dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

TEST(Dirs, UncreatableDirectoryIsAnError) {
  TempDir tmp;
  // A regular file stands where a parent directory is needed, so creating "sub" below it fails for
  // root too.
  WriteText(tmp.Path() + "/file", "x");
  EnvGuard env;
  env.Set("LUMADORA_CONFIG_DIR", (tmp.Path() + "/file/sub").c_str());
  EXPECT_FALSE(Dir().has_value());
}

}  // namespace
}  // namespace lumadora::config
