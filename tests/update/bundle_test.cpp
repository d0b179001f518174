/*
 * Tests how an app bundle is located, unpacked, swapped and installed, on real folders under
 * temporary directories. A bundle here is little more than a folder with a marker file, whose text
 * tells the installed copy from a new or an earlier one. The table tests that touch the disk build
 * a fresh tree for each row, make one call, then compare the exact error text and the names left
 * behind. Paths known only at run time appear in the rows as marks such as "@OUT@" and are filled
 * in just before use. The disk image test also swaps the system programs for shell scripts and
 * compares the log of their calls.
 */
#include "update/bundle.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "testutil/testutil.h"
#include "update/zip_writer.h"

namespace lumadora::update {
namespace {

using testing::DosFile;
using testing::File;
using testing::Folder;
using testing::Link;
using testing::WriteZip;
using testing::ZipEntry;

// ---- looking at folders ----

// The names in `dir`, or none when it cannot be read.
std::set<std::string> Names(const std::string& dir) {
  // A set, because readdir gives names in no fixed order. An unreadable folder and an empty one
  // look the same to the caller.
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.insert(name);
    }
  }
  ::closedir(d);
  return names;
}

// A bundle whose program folder holds a file "marker" with `marker` in it.
void MakeBundle(const std::string& bundle, const std::string& marker) {
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
  // calling test goes on.
  ASSERT_TRUE(base::MkdirAll(bundle + "/Contents/MacOS", 0755).ok());
  testutil::WriteText(bundle + "/Contents/MacOS/marker", marker);
}

std::string Marker(const std::string& bundle) {
  return testutil::ReadText(bundle + "/Contents/MacOS/marker");
}

std::string LinkText(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink does not end the text with a null byte, so the string is built from the returned
  // length.
  return n < 0 ? std::string("<not a link>") : std::string(buf, static_cast<size_t>(n));
}

// `text` with every `from` replaced by `to`.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again: "a" with "a" to "aa" gives "aa" and stops. `from` must not be empty, since an empty
  // string is found everywhere and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The mask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process: no other thread should create files meanwhile.
mode_t Umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// ---- BundleRoot ----

TEST(BundleTest, BundleRoot) {
  struct Case {
    const char* name;
    const char* executable;
    const char* want;
  };
  // The answers follow from the path text alone, as the test creates none of these paths. The root
  // is what stands before Contents/MacOS and the program name, in cleaned form:
  // "/A//Lumadora.app/Contents/./MacOS/x" gives "/A/Lumadora.app". An empty result means the
  // program is not in a bundle.
  const Case cases[] = {
      {"bundle", "/Applications/Lumadora.app/Contents/MacOS/lumadora-server",
       "/Applications/Lumadora.app"},
      {"relative", "Lumadora.app/Contents/MacOS/lumadora-server", "Lumadora.app"},
      {"unclean", "/A//Lumadora.app/Contents/./MacOS/x", "/A/Lumadora.app"},
      {"plain executable", "/usr/local/bin/lumadora-server", ""},
      {"folder without .app", "/opt/Lumadora/Contents/MacOS/x", ""},
      {"no Contents", "/A/Lumadora.app/MacOS/x", ""},
      {"other folder in Contents", "/A/Lumadora.app/Contents/Resources/x", ""},
      {"names are exact", "/A/Lumadora.app/Contents/macos/x", ""},
      {"too short", "MacOS/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BundleRoot(c.executable), c.want);
  }
}

// ---- Unzip ----

// Each row's archive tries to put something outside the destination. "@OUT@" stands for the
// absolute path of the destination's sibling folder "outside".
TEST(BundleTest, UnzipRefusesEntriesThatEscape) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* refused;        // the entry named in the error
    const char* pre_link = "";  // a link "l" already in the destination, with this text
  };
  // "a/../x" is refused although it would end up inside. Where a link leads out, the error names
  // the link, not the file behind it. In the row with an earlier link, "d1/up" leads to the
  // destination itself, so "../d1/up/.." seen from "d2" is the destination's parent, though as
  // plain text it reads as "d1".
  const Case cases[] = {
      {"climbs", {File("../outside/x", "x")}, "../outside/x"},
      {"climbs from a folder",
       {File("a/b", "b"), File("a/../../outside/x", "x")},
       "a/../../outside/x"},
      {"climbs and comes back", {File("a/../x", "x")}, "a/../x"},
      {"absolute name", {File("@OUT@/x", "x")}, "@OUT@/x"},
      {"backslashes", {File("a\\..\\..\\outside\\x", "x")}, "a\\..\\..\\outside\\x"},
      {"link out", {Link("l", "../outside"), File("l/x", "x")}, "l"},
      {"absolute link", {Link("l", "@OUT@"), File("l/x", "x")}, "l"},
      {"link out through an earlier link",
       {Link("d1/up", ".."), Link("d2/l", "../d1/up/.."), File("d2/l/outside/x", "x")},
       "d2/l"},
      // Lexically inside, but once "a/x" -> ".." exists "a/l" would lead to the parent.
      {"link through a name a later entry could make a link",
       {Link("a/l", "x/.."), Link("a/x", ".."), File("a/l/outside/x", "x")},
       "a/l"},
      // A link placed beforehand stands for one that got past the link check: the folder walk
      // of each entry must refuse it on its own.
      {"file through a link that leads out", {File("l/x", "x")}, "l/x", "../outside"},
      {"folder through a link that leads out", {Folder("l/sub")}, "l/sub/", "../outside"},
      {"link through a link that leads out", {Link("l/y", "z")}, "l/y", "../outside"},
      {"file through an absolute link", {File("l/x", "x")}, "l/x", "@OUT@"},
  };
  testutil::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a numbered folder of its own, so what one row leaves cannot affect the next.
    const std::string dir = tmp.Join(std::to_string(n++));
    const std::string dest = dir + "/dest";
    const std::string outside = dir + "/outside";
    ASSERT_TRUE(base::MkdirAll(dest, 0755).ok());
    ASSERT_TRUE(base::MkdirAll(outside, 0755).ok());
    auto expand = [&outside](const std::string& s) { return Replace(s, "@OUT@", outside); };
    if (*c.pre_link != '\0') {
      ASSERT_EQ(::symlink(expand(c.pre_link).c_str(), (dest + "/l").c_str()), 0);
    }
    // The table is const and the absolute path is known only now, so a copy is filled in. Both
    // fields need it: "@OUT@" occurs as an entry's name and as a link's text.
    std::vector<ZipEntry> entries = c.entries;
    for (auto& e : entries) {
      e.name = expand(e.name);
      e.data = expand(e.data);
    }
    const std::string archive = dir + "/update.zip";
    WriteZip(archive, entries);

    base::Error err = Unzip(archive, dest);

    EXPECT_EQ(err.Message(), "zip entry escapes destination: " + expand(c.refused));
    EXPECT_EQ(Names(outside), std::set<std::string>{});
    // Catches an entry that landed beside the destination instead of in "outside". It also shows
    // that "outside" still exists, which the empty set above could not tell from a missing folder.
    EXPECT_EQ(Names(dir), (std::set<std::string>{"dest", "outside", "update.zip"}));
  }
}

TEST(BundleTest, UnzipUnpacksBundle) {
  testutil::TempDir tmp;
  const std::string dest = tmp.Join("dest");
  ASSERT_TRUE(base::MkdirAll(dest, 0755).ok());
  const std::string fw = "App.app/Contents/Frameworks/F.framework/";
  // The order of entries matters: the link "Versions/Current" must be in place before the file
  // "Versions/Current/Resources/r", which is then expected under "Versions/A/Resources".
  WriteZip(tmp.Join("update.zip"),
           {
               Folder("App.app/"),
               Folder("App.app/Contents/"),
               File("App.app/Contents/Info.plist", "<plist/>", 0644),
               // No folder entry: its folders are made on the way.
               File("App.app/Contents/MacOS/app", "#!/bin/sh\n", 0755),
               File(fw + "Versions/A/F", "library", 0755),
               Link(fw + "Versions/Current", "A"),
               Link(fw + "F", "Versions/Current/F"),
               // Written through the inside link, into Versions/A.
               File(fw + "Versions/Current/Resources/r", "resource", 0600),
               Link("App.app/Contents/Resources/bin", "../MacOS"),
               DosFile("App.app/Contents/Resources/readme.txt", "read me", 0x20),
               DosFile("App.app/Contents/Resources/locked.txt", "locked", 0x01),
           });

  base::Error err = Unzip(tmp.Join("update.zip"), dest);
  ASSERT_TRUE(err.ok()) << err.Message();

  // The modes in the table are those before the process's mask is applied. With a mask of 022, the
  // 0666 of readme.txt becomes 0644 on disk, while the 0444 of locked.txt stays as it is.
  const mode_t mask = Umask();
  struct Want {
    std::string path;
    mode_t type;
    mode_t mode;       // for files and folders
    std::string data;  // a file's content or a link's text
  };
  const Want wants[] = {
      {"App.app", S_IFDIR, 0755, ""},
      {"App.app/Contents/MacOS", S_IFDIR, 0755, ""},
      {"App.app/Contents/Info.plist", S_IFREG, 0644, "<plist/>"},
      {"App.app/Contents/MacOS/app", S_IFREG, 0755, "#!/bin/sh\n"},
      {fw + "Versions/A/F", S_IFREG, 0755, "library"},
      {fw + "Versions/Current", S_IFLNK, 0, "A"},
      {fw + "F", S_IFLNK, 0, "Versions/Current/F"},
      {fw + "Versions/A/Resources/r", S_IFREG, 0600, "resource"},
      {"App.app/Contents/Resources/bin", S_IFLNK, 0, "../MacOS"},
      {"App.app/Contents/Resources/readme.txt", S_IFREG, 0666, "read me"},
      {"App.app/Contents/Resources/locked.txt", S_IFREG, 0444, "locked"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    const std::string path = dest + "/" + w.path;
    struct stat st {};
    // lstat looks at a link itself; stat would follow it and report the type of its target.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, w.type);
    if (w.type == S_IFLNK) {
      EXPECT_EQ(LinkText(path), w.data);
      // Permission bits of links differ between systems, so the 0 in the link rows is never
      // compared.
      continue;
    }
    EXPECT_EQ(st.st_mode & 07777, w.mode & ~mask);
    if (w.type == S_IFREG) {
      EXPECT_EQ(testutil::ReadText(path), w.data);
    }
  }
  // The links lead where a framework's links lead.
  EXPECT_EQ(testutil::ReadText(dest + "/" + fw + "F"), "library");
  // "bin" is a link, so this holds only if "../MacOS", taken from Resources, reaches the folder
  // Contents/MacOS.
  EXPECT_TRUE(base::IsDir(dest + "/App.app/Contents/Resources/bin"));
}

TEST(BundleTest, UnzipFailures) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;  // none: the archive is not a zip file
    std::string want;               // "@D@" stands for the destination, "@A@" the archive
  };
  // "l" and "./l" are different names in the archive but the same path on disk, so the second
  // entry runs into what the first one made. The wanted texts are the system's own; "Too many
  // levels of symbolic links" is what open reports for a link when told not to follow it.
  const Case cases[] = {
      {"not a zip archive", {}, "open zip @A@: Not a zip archive"},
      {"folder where a file is",
       {File("a", "a"), File("a/b", "b")},
       "mkdir @D@/a: Not a directory"},
      // The file is not written through the link to "t".
      {"file where a link is",
       {Link("l", "t"), File("./l", "data")},
       "open @D@/l: Too many levels of symbolic links"},
      {"link where a file is", {File("x", "x"), Link("./x", "y")}, "symlink y @D@/x: File exists"},
  };
  testutil::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.Join(std::to_string(n++));
    const std::string dest = dir + "/dest";
    ASSERT_TRUE(base::MkdirAll(dest, 0755).ok());
    const std::string archive = dir + "/update.zip";
    if (c.entries.empty()) {
      testutil::WriteText(archive, "not a zip archive");
    } else {
      WriteZip(archive, c.entries);
    }

    base::Error err = Unzip(archive, dest);

    EXPECT_EQ(err.Message(), Replace(Replace(c.want, "@D@", dest), "@A@", archive));
    // Had the data been written through the link "l", a file "t" would have appeared here.
    EXPECT_FALSE(base::Exists(dest + "/t"));
  }
  // The text is "No such file", shorter than the system's "No such file or directory" that the
  // SwapBundle rows expect.
  EXPECT_EQ(Unzip(tmp.Join("missing.zip"), tmp.Path()).Message(),
            "open zip " + tmp.Join("missing.zip") + ": No such file");
}

// ---- SwapBundle ----

TEST(BundleTest, SwapBundle) {
  struct Case {
    const char* name;
    bool installed;  // the bundle exists
    bool staged;     // the staged bundle exists
    // A ".old" bundle is left from an earlier swap and must not block this one.
    bool earlier_old;
    std::string want;  // "@B@" the bundle, "@S@" the staged bundle
    // Empty when no bundle is expected in place, so there is no marker to read.
    const char* want_marker;
    std::set<std::string> want_names;  // of the bundle's folder
  };
  // The errors show the order of the renames: the bundle goes to ".old" first, then the staged one
  // takes its place. So when the staged bundle is missing, the installed one has already been
  // moved and must be put back, which is why no "Name.app.old" is wanted in that row.
  const Case cases[] = {
      {"swaps and keeps the previous bundle",
       true,
       true,
       true,
       "",
       "new",
       {"Name.app", "Name.app.old", "staging"}},
      {"staged bundle missing",
       true,
       false,
       false,
       "rename @S@ @B@: No such file or directory",
       "installed",
       {"Name.app", "staging"}},
      {"no bundle installed",
       false,
       true,
       false,
       "rename @B@ @B@.old: No such file or directory",
       "",
       {"staging"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string bundle = tmp.Join("Name.app");
    // Staged under the same temporary folder as the bundle, because rename does not work across
    // file systems.
    const std::string staged = tmp.Join("staging/Name.app");
    ASSERT_TRUE(base::MkdirAll(tmp.Join("staging"), 0755).ok());
    if (c.installed) {
      MakeBundle(bundle, "installed");
    }
    if (c.staged) {
      MakeBundle(staged, "new");
    }
    if (c.earlier_old) {
      MakeBundle(bundle + ".old", "earlier");
    }

    base::Error err = SwapBundle(bundle, staged);

    EXPECT_EQ(err.Message(), Replace(Replace(c.want, "@S@", staged), "@B@", bundle));
    EXPECT_EQ(Names(tmp.Path()), c.want_names);
    if (*c.want_marker != '\0') {
      EXPECT_EQ(Marker(bundle), c.want_marker);
    }
    if (err.ok()) {
      // The marker must not read "earlier": the old copy is the bundle just replaced, not the one
      // from the swap before.
      EXPECT_EQ(Marker(bundle + ".old"), "installed");
      EXPECT_FALSE(base::Exists(staged));
    }
    // A failed swap leaves the staged bundle whole where it was.
    if (c.staged && !err.ok()) {
      EXPECT_EQ(Marker(staged), "new");
    }
  }
}

// ---- InstallBundleFromZip ----

TEST(BundleTest, InstallBundleFromZip) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string want;
  };
  // Having an entry under Name.app is not enough: without its Contents/MacOS folder the archive is
  // refused with the same error as one holding another app.
  const Case cases[] = {
      {"installs",
       {File("Name.app/Contents/MacOS/marker", "new"), File("Name.app/Contents/Info.plist", "")},
       ""},
      {"another app",
       {File("Other.app/Contents/MacOS/marker", "new")},
       "update zip does not contain Name.app"},
      {"no program folder",
       {File("Name.app/Contents/Info.plist", "")},
       "update zip does not contain Name.app"},
      // Renamed into place, the link would point at "real" beside the installed bundle.
      {"bundle is a link",
       {File("real/Contents/MacOS/marker", "new"), Link("Name.app", "real")},
       "update zip does not contain Name.app"},
      {"entry escapes",
       {File("Name.app/Contents/MacOS/marker", "new"), File("../x", "x")},
       "zip entry escapes destination: ../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string apps = tmp.Join("Applications");
    const std::string bundle = apps + "/Name.app";
    MakeBundle(bundle, "installed");
    ASSERT_TRUE(base::MkdirAll(tmp.Join("downloads"), 0755).ok());
    const std::string archive = tmp.Join("downloads/lm-update-zip");
    WriteZip(archive, c.entries);

    base::Error err = InstallBundleFromZip(bundle, archive);

    EXPECT_EQ(err.Message(), c.want);
    // The archive is used up whatever the outcome, also when it was refused.
    EXPECT_FALSE(base::Exists(archive));
    if (err.ok()) {
      EXPECT_EQ(Names(apps), (std::set<std::string>{"Name.app", "Name.app.old"}));
      EXPECT_EQ(Marker(bundle), "new");
      EXPECT_EQ(Marker(bundle + ".old"), "installed");
    } else {
      // After a failure there may be neither an ".old" copy nor a leftover staging folder beside
      // the bundle.
      EXPECT_EQ(Names(apps), std::set<std::string>{"Name.app"});
      EXPECT_EQ(Marker(bundle), "installed");
    }
    EXPECT_EQ(Names(tmp.Path()), (std::set<std::string>{"Applications", "downloads"}));
  }
}

// ---- InstallBundleFromDMG ----

// Stand-ins for the system programs: each records its call in a log; "hdiutil attach" copies
// a prepared folder to the mount point, "hdiutil detach" empties it (and notes what was still
// there at that moment), "ditto" copies with cp -a. Each exits with the row's status.
TEST(BundleTest, InstallBundleFromDMG) {
  struct Case {
    const char* name;
    bool tools = true;  // the stand-ins exist
    const char* image_app = "Name.app";
    int image_codesign = 0, attach = 0, ditto = 0, app_codesign = 0, spctl = 0;
    std::string want;
    std::vector<std::string> calls;  // "D" the image, "M" the mount point, "S" the staging folder
  };
  // The lists below grow one call at a time, each being the log of a run that got that far. A row
  // picks the list that ends with its failing step.
  const std::string detach = "hdiutil detach M";
  const std::string at_detach = "at detach: staging gone, image there";
  const std::vector<std::string> before_attach = {"codesign --verify --strict D"};
  std::vector<std::string> attached = before_attach;
  attached.push_back("hdiutil attach -readonly -nobrowse -noverify -mountpoint M D");
  std::vector<std::string> staged = attached;
  staged.push_back("ditto M/Name.app S/Name.app");
  std::vector<std::string> signed_app = staged;
  signed_app.push_back("codesign --verify --deep --strict S/Name.app");
  std::vector<std::string> assessed = signed_app;
  assessed.push_back("spctl --assess --type execute S/Name.app");
  auto then = [&](std::vector<std::string> calls) {
    calls.push_back(detach);
    calls.push_back(at_detach);
    return calls;
  };

  std::vector<Case> cases;
  cases.push_back({.name = "no programs",
                   .tools = false,
                   .want = "update DMG signature is invalid: exec: \"codesign\": executable file "
                           "not found in $PATH"});
  cases.push_back({.name = "installs", .calls = then(assessed)});
  // Nothing has been mounted yet, so this row expects no detach.
  cases.push_back({.name = "image signature",
                   .image_codesign = 1,
                   .want = "update DMG signature is invalid: exit status 1",
                   .calls = before_attach});
  cases.push_back({.name = "mount fails",
                   .attach = 1,
                   .want = "could not mount update DMG: exit status 1",
                   .calls = then(attached)});
  cases.push_back({.name = "another app",
                   .image_app = "Other.app",
                   .want = "update DMG does not contain Name.app",
                   .calls = then(attached)});
  cases.push_back({.name = "copy fails",
                   .ditto = 3,
                   .want = "could not stage app from update DMG: exit status 3",
                   .calls = then(staged)});
  cases.push_back({.name = "app signature",
                   .app_codesign = 1,
                   .want = "updated app signature is invalid: exit status 1",
                   .calls = then(signed_app)});
  cases.push_back({.name = "assessment",
                   .spctl = 1,
                   .want = "updated app failed Gatekeeper assessment: exit status 1",
                   .calls = then(assessed)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string apps = tmp.Join("Applications");
    const std::string bundle = apps + "/Name.app";
    MakeBundle(bundle, "installed");
    // This folder plays the content of the image: attach copies it to the mount point.
    MakeBundle(tmp.Join("image/") + c.image_app, "new");
    BundleTools tools{tmp.Join("bin"), tmp.Join("mounts")};
    ASSERT_TRUE(base::MkdirAll(tools.path, 0755).ok());
    ASSERT_TRUE(base::MkdirAll(tools.temp_dir, 0755).ok());
    const std::string dmg = tmp.Join("lm-update-dmg");
    testutil::WriteText(dmg, "disk image");
    const std::string log = tmp.Join("calls");
    // Without the scripts, the folder searched for programs stays empty.
    if (c.tools) {
      // Each stand-in records its call first; @...@ are filled in below.
      const std::vector<std::pair<std::string, std::string>> scripts = {
          {"codesign", R"(case "$*" in *--deep*) exit @APP_CODESIGN@;; esac
exit @IMAGE_CODESIGN@)"},
          {"hdiutil", R"(if [ "$1" = detach ]; then
  s=gone; ls -d @APPS@/lm-update-* >/dev/null 2>&1 && s=left
  i=gone; [ -e @DMG@ ] && i=there
  echo "at detach: staging $s, image $i" >> @LOG@
  find "$2" -mindepth 1 -delete
  exit 0
fi
[ @ATTACH@ = 0 ] || exit @ATTACH@
while [ $# -gt 0 ]; do [ "$1" = -mountpoint ] && mp=$2; shift; done
cp -a @IMAGE@/. "$mp"/)"},
          {"ditto", R"(cp -a "$1" "$2"
exit @DITTO@)"},
          {"spctl", "exit @SPCTL@"},
      };
      // The closing @ is part of each mark, so "@IMAGE@" does not match inside "@IMAGE_CODESIGN@"
      // and the order of the fills does not matter.
      const std::pair<std::string, std::string> fills[] = {
          {"@APPS@", apps},
          {"@DMG@", dmg},
          {"@LOG@", log},
          {"@IMAGE@", tmp.Join("image")},
          {"@IMAGE_CODESIGN@", std::to_string(c.image_codesign)},
          {"@ATTACH@", std::to_string(c.attach)},
          {"@DITTO@", std::to_string(c.ditto)},
          {"@APP_CODESIGN@", std::to_string(c.app_codesign)},
          {"@SPCTL@", std::to_string(c.spctl)},
      };
      for (const auto& [program, body] : scripts) {
        // The call is logged before the body runs, so one that then fails is recorded too. In the
        // codesign body, "--deep" tells the check of the app from that of the image.
        std::string text = "echo \"$(basename \"$0\") $*\" >> @LOG@\n" + body;
        for (const auto& [from, to] : fills) {
          text = Replace(text, from, to);
        }
        testutil::WriteScript(tools.path + "/" + program, text);
      }
    }

    base::Error err = InstallBundleFromDMG(bundle, dmg, tools);

    EXPECT_EQ(err.Message(), c.want);
    std::string text = base::Exists(log) ? testutil::ReadText(log) : "";
    text = Replace(text, dmg, "D");
    // Mount and staging folders end in six characters that change from run to run, so each path is
    // cut down to one letter: "hdiutil detach" with a folder ending in "lm-update-mount-a1B2c3"
    // becomes "hdiutil detach M".
    text = std::regex_replace(text, std::regex(tools.temp_dir + "/lm-update-mount-[A-Za-z0-9]{6}"),
                              "M");
    // The pattern expects the staging folder beside the installed bundle, on the same file system,
    // where a rename can put the new app in place.
    text = std::regex_replace(text, std::regex(apps + "/lm-update-[A-Za-z0-9]{6}"), "S");
    std::string want_calls;
    for (const auto& call : c.calls) {
      want_calls += call + "\n";
    }
    // The whole log is compared, so a missing, extra or reordered call fails the row.
    EXPECT_EQ(text, want_calls);
    EXPECT_FALSE(base::Exists(dmg));
    // The mount folder must be gone in every row, also when the mount failed or never happened.
    EXPECT_EQ(Names(tools.temp_dir), std::set<std::string>{});
    if (err.ok()) {
      EXPECT_EQ(Names(apps), (std::set<std::string>{"Name.app", "Name.app.old"}));
      EXPECT_EQ(Marker(bundle), "new");
      EXPECT_EQ(Marker(bundle + ".old"), "installed");
    } else {
      EXPECT_EQ(Names(apps), std::set<std::string>{"Name.app"});
      EXPECT_EQ(Marker(bundle), "installed");
    }
  }
}

}  // namespace
}  // namespace lumadora::update
