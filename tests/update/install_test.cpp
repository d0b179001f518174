#include "update/install.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "testutil/testutil.h"
#include "update/https_server.h"
#include "update/relaunch.h"
#include "update/zip_writer.h"

namespace lumadora::update {
namespace {

using testing::HTTPSServer;
using testing::Route;

std::string Sha256Hex(const std::string& data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

// A build big enough to pass the size floor, different in every byte position that matters.
std::string Build(size_t size, char fill) {
  // The script text is 32 bytes long; resize pads it with fill up to size, and would cut it short
  // for a smaller size. Different fill characters give builds of the same size different digests.
  std::string data = "#!/bin/sh\necho new build\nexit 0\n";
  data.resize(size, fill);
  return data;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no set order, so the names are sorted to compare equal to a literal
  // list. Subfolders are listed by name but not entered.
  std::sort(names.begin(), names.end());
  return names;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The authority comes first because the server is built from it. A failed assertion here also
    // keeps the test body from running, so tests can use server_ without a null check.
    ca_ = testing::MakeTestCA(ca_dir_.Path());
    ASSERT_FALSE(ca_.ca_file.empty());
    server_ = std::make_unique<HTTPSServer>(ca_);
    ASSERT_TRUE(server_->ok());
    exe_ = dir_.Path() + "/lumadora-server";
    testutil::WriteText(exe_, "installed build\n", 0755);
    // A successful Apply in an earlier test leaves its path set in this process, which would spoil
    // the checks that a refused update sets none.
    SetRelaunchPath("");
  }

  ApplyOptions Options() const {
    ApplyOptions o;
    // The source gets the test authority's file, since the server's certificate is issued under
    // it. Downloads go to tmp_, apart from dir_, so leftovers in either folder can be told apart.
    o.source = SourceForHost(server_->Host(), ca_.ca_file);
    o.executable = exe_;
    o.tools.temp_dir = tmp_.Path();
    return o;
  }

  // The status applies to the artifact only, so a 404 case still gets its manifest. Calling this
  // again sets both routes anew, which the table test relies on to change cases on one running
  // server.
  void Serve(const std::string& manifest, const std::string& artifact_body, int status = 200) {
    Route m;
    m.body = manifest;
    server_->Set("/version.json", m);
    Route a;
    a.status = status;
    a.body = artifact_body;
    server_->Set("/lumadora/" + PlainArtifact(), a);
  }

  std::string Manifest(const std::string& digests) const {
    // The digests are spliced in as raw JSON, so the caller supplies braces or quotes. Passing
    // "abc" with its quotes gives "sha256":"abc", a string where an object is expected.
    return R"({"version":"1.0.14","sha256":)" + digests + "}";
  }

  // Members are destroyed in reverse order, so the server goes before the authority and the
  // folders it was set up with. Keep the folders declared first.
  testutil::TempDir ca_dir_;
  testutil::TempDir dir_;
  testutil::TempDir tmp_;
  testing::TestCA ca_;
  std::unique_ptr<HTTPSServer> server_;
  std::string exe_;
};

TEST(InstallNamesTest, PlainArtifactNamesThisBuild) {
#if defined(__x86_64__)
  EXPECT_EQ(PlainArtifact(), "lumadora-server_linux_amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(PlainArtifact(), "lumadora-server_linux_arm64");
#endif
}

TEST_F(InstallTest, SwapKeepsTheOldBuildUntilCleanup) {
  // The shift binds tighter than the OR, so this is 1048576 + 4096 = 1052672 bytes, a size that is
  // not a whole number of mebibytes.
  const std::string build = Build(1 << 20 | 4096, 'n');
  Serve(Manifest(R"({")" + PlainArtifact() + R"(":")" + Sha256Hex(build) + R"("})"), build);

  ASSERT_TRUE(Apply(Options()).ok());
  EXPECT_EQ(testutil::ReadText(exe_), build);
  EXPECT_EQ(testutil::ReadText(exe_ + ".old"), "installed build\n");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Names(dir_.Path()),
            (std::vector<std::string>{"lumadora-server", "lumadora-server.old"}));
  EXPECT_EQ(RelaunchPath(), exe_);
  EXPECT_TRUE(Names(tmp_.Path()).empty());

  // The next start removes what the install kept.
  CleanupOld(exe_);
  EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"lumadora-server"}));
  CleanupOld(exe_);  // nothing left to remove is no error
  EXPECT_EQ(testutil::ReadText(exe_), build);
}

TEST_F(InstallTest, LinkedExecutableIsReplacedWhereItLies) {
  const std::string build = Build(1 << 20, 'l');
  Serve(Manifest(R"({")" + PlainArtifact() + R"(":")" + Sha256Hex(build) + R"("})"), build);
  testutil::TempDir links;
  // The link sits in a different folder from the program. The new build, the .old copy and the
  // relaunch path must all follow the link's target, not the link.
  const std::string link = links.Path() + "/lumadora-server";
  ASSERT_EQ(::symlink(exe_.c_str(), link.c_str()), 0);
  ApplyOptions o = Options();
  o.executable = link;
  ASSERT_TRUE(Apply(o).ok());
  EXPECT_EQ(testutil::ReadText(exe_), build);
  EXPECT_TRUE(base::Exists(exe_ + ".old"));
  EXPECT_EQ(RelaunchPath(), exe_);
}

TEST_F(InstallTest, RefusedDownloadsLeaveTheInstalledBuild) {
  const std::string artifact = PlainArtifact();
  const std::string good = Build(1 << 20, 'g');
  // Its digest in the manifest is correct, so only the size check can refuse it.
  const std::string small = Build(800000, 's');
  struct Case {
    const char* name;
    std::string manifest;
    std::string body;
    int status;
    std::string error;
    // Whether Apply gets as far as asking for the artifact. A malformed manifest stops it after
    // one request; a missing digest is reported only after the second.
    bool downloads;
  };
  const Case cases[] = {
      {"too small", Manifest(R"({")" + artifact + R"(":")" + Sha256Hex(small) + R"("})"), small,
       200, "downloaded binary is suspiciously small (800000 bytes)", true},
      {"digest mismatch", Manifest(R"({")" + artifact + R"(":")" + Sha256Hex("other") + R"("})"),
       good, 200, "checksum mismatch for " + artifact + " — download corrupted?", true},
      {"no digests", R"({"version":"1.0.14"})", good, 200, "no checksum for " + artifact, true},
      {"digest for another artifact",
       Manifest(R"({"lumadora-server_darwin_arm64":")" + Sha256Hex(good) + R"("})"), good, 200,
       "no checksum for " + artifact, true},
      {"digests not an object", Manifest(R"("abc")"), good, 200, "invalid update manifest", false},
      {"download missing", Manifest(R"({")" + artifact + R"(":")" + Sha256Hex(good) + R"("})"),
       "gone", 404, "download failed: HTTP 404", true},
  };
  // The cases share one fixture and one installed file, so each refusal must leave the folder as
  // it found it or the following cases fail too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.manifest, c.body, c.status);
    // The request log keeps growing over the cases, so only the difference from this count belongs
    // to the current one.
    const size_t before = server_->Requests().size();
    base::Error err = Apply(Options());
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    EXPECT_EQ(testutil::ReadText(exe_), "installed build\n");
    EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"lumadora-server"}));
    EXPECT_EQ(RelaunchPath(), "");
    const std::vector<std::string> requests = server_->Requests();
    EXPECT_EQ(requests.size() - before, c.downloads ? 2u : 1u);
  }
}

TEST_F(InstallTest, FailedRenameLeavesTheInstalledBuild) {
  const std::string build = Build(1 << 20, 'r');
  Serve(Manifest(R"({")" + PlainArtifact() + R"(":")" + Sha256Hex(build) + R"("})"), build);
  // A folder with content where the old build would go cannot be removed or renamed over.
  ASSERT_TRUE(base::MkdirAll(exe_ + ".old/inside", 0755).ok());
  base::Error err = Apply(Options());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(testutil::ReadText(exe_), "installed build\n");
  // The failure comes after the download was accepted, so the staged copy beside the executable
  // has to be removed as well.
  EXPECT_FALSE(base::Exists(exe_ + ".new"));
  EXPECT_EQ(RelaunchPath(), "");
}

TEST_F(InstallTest, StalledDownloadEnds) {
  Route stalled;
  stalled.body = Build(2 << 20, 'x');
  stalled.stall = true;
  // The stall is set at 1000 bytes of a 2097152-byte body. The digest matches the full body, so
  // the timeout is the only reason to fail.
  stalled.stall_after = 1000;
  Route m;
  m.body = Manifest(R"({")" + PlainArtifact() + R"(":")" + Sha256Hex(stalled.body) + R"("})");
  server_->Set("/version.json", m);
  server_->Set("/lumadora/" + PlainArtifact(), stalled);
  ApplyOptions o = Options();
  // A one-second limit keeps the test short.
  o.low_speed_time = std::chrono::seconds(1);
  base::Error err = Apply(o);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Has(base::ErrorCode::kNetworkTimeout)) << err.Message();
  EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"lumadora-server"}));
}

TEST_F(InstallTest, BundleTakesTheZipWhenTheImageCannotBeChecked) {
  const std::string bundle = dir_.Path() + "/Lumadora Server.app";
  const std::string inner = bundle + "/Contents/MacOS/lumadora-server";
  ASSERT_TRUE(base::MkdirAll(bundle + "/Contents/MacOS", 0755).ok());
  testutil::WriteText(inner, "installed bundle\n", 0755);
  // The archive is built in ca_dir_ because tmp_ is later required to be empty and dir_ holds the
  // installed bundle.
  const std::string zip_path = ca_dir_.Path() + "/bundle.zip";
  testing::WriteZip(
      zip_path,
      {testing::Folder("Lumadora Server.app/"), testing::Folder("Lumadora Server.app/Contents/"),
       testing::Folder("Lumadora Server.app/Contents/MacOS/"),
       testing::File("Lumadora Server.app/Contents/MacOS/lumadora-server", "new bundle\n", 0755)});
  const std::string zip = testutil::ReadText(zip_path);
  Route archive;
  archive.body = zip;
  server_->Set(std::string("/lumadora/") + kBundleZip, archive);
  Route image;
  image.body = "not really a disk image";
  server_->Set(std::string("/lumadora/") + kBundleDMG, image);
  testutil::TempDir no_tools;
  ApplyOptions o = Options();
  o.executable = inner;
  // An empty folder as the tool path means no external program is found there, which is what makes
  // the image's signature check fail.
  o.tools.path = no_tools.Path();

  struct Case {
    const char* name;
    std::string digests;
    std::string error;  // empty: installs
  };
  // The installing case has to stay last, because the refused ones expect the original bundle and
  // no .old copy. In the image case the zip's digest is correct too, yet the update fails: a
  // refused image does not fall back to the zip. With no digests at all, the zip is the one named
  // in the error.
  const Case cases[] = {
      {"no digest for either", R"({})", std::string("no checksum for ") + kBundleZip},
      // The image is preferred when the manifest vouches for it; here its signature check
      // cannot run.
      {"image preferred",
       R"({")" + std::string(kBundleDMG) + R"(":")" + Sha256Hex(image.body) + R"(",")" +
           kBundleZip + R"(":")" + Sha256Hex(zip) + R"("})",
       "update DMG signature is invalid"},
      {"zip", R"({")" + std::string(kBundleZip) + R"(":")" + Sha256Hex(zip) + R"("})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route m;
    m.body = Manifest(c.digests);
    server_->Set("/version.json", m);
    base::Error err = Apply(o);
    EXPECT_TRUE(Names(tmp_.Path()).empty()) << "downloads are removed";
    if (!c.error.empty()) {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      EXPECT_EQ(testutil::ReadText(inner), "installed bundle\n");
      EXPECT_FALSE(base::Exists(bundle + ".old"));
      EXPECT_EQ(RelaunchPath(), "");
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(testutil::ReadText(inner), "new bundle\n");
    // The whole bundle is moved aside, not just the program inside it, so the old program is found
    // at the same inner path under the .old folder.
    EXPECT_EQ(testutil::ReadText(bundle + ".old/Contents/MacOS/lumadora-server"),
              "installed bundle\n");
    EXPECT_EQ(RelaunchPath(), inner);
  }
  // Cleanup is given the inner program's path and must work out that the kept copy lies beside the
  // bundle.
  CleanupOld(inner);
  EXPECT_FALSE(base::Exists(bundle + ".old"));
  EXPECT_TRUE(base::Exists(inner));
}

TEST_F(InstallTest, UnknownExecutableFails) {
  ApplyOptions o = Options();
  o.executable = dir_.Path() + "/missing";
  EXPECT_FALSE(Apply(o).ok());
  // The executable is resolved before anything is fetched, so a bad path costs no request.
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace lumadora::update
