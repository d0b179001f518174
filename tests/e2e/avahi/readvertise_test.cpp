// The built server's advertisement on the LAN, seen from outside with avahi-browse while its
// settings change through the settings API.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "e2e/e2e.h"
#include "mdnsx/avahi_fixture.h"
#include "testutil/testutil.h"

namespace lumadora {
namespace {

using namespace std::chrono_literals;
namespace avahitest = mdnsx::avahitest;

// Other tests' servers come and go on the same daemon meanwhile; a browse that hangs on one of
// them is killed after 15 s and tried again.
constexpr auto kBrowseDeadline = 90s;

class AvahiTest : public avahitest::DaemonTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(e2e::Binary().empty()) << "LUMADORA_BINARY is not set";
    DaemonTest::SetUp();
  }

  // The ports avahi-browse resolves for instance `name` (empty when it is not seen), or
  // nothing when avahi-browse failed (why is kept in last_failure_).
  std::optional<std::vector<int>> PortsOf(const std::string& name) {
    std::string failure;
    std::vector<int> ports;
    for (const auto& s : avahitest::Browse("_lumadora._tcp", &failure)) {
      if (s.name == name) {
        ports.push_back(s.port);
      }
    }
    if (!failure.empty()) {
      last_failure_ = failure;
      return std::nullopt;
    }
    return ports;
  }
  bool Seen(const std::string& name) {
    auto ports = PortsOf(name);
    return ports && !ports->empty();
  }
  bool Gone(const std::string& name) {
    auto ports = PortsOf(name);
    return ports && ports->empty();
  }

  std::string last_failure_;
};

TEST_F(AvahiTest, SettingsNameChangeRenewsTheAdvertisement) {
  testutil::TempDir tmp;
  const std::string config_dir = tmp.Path() + "/config";
  ASSERT_TRUE(base::MkdirAll(config_dir, 0755).ok());
  auto hex = base::RandomHex(4);
  ASSERT_TRUE(hex.has_value());
  const std::string before = "lumadora e2e " + *hex;
  const std::string after = "lumadora renamed " + *hex;
  e2e::LoopbackPort media;
  media.Release();
  testutil::WriteText(
      config_dir + "/config.json",
      "{\"serverName\": \"" + before + "\", \"mediaPort\": " + std::to_string(media.port) + "}");
  e2e::LoopbackPort control;
  control.Release();
  auto child = base::Child::Start(
      base::Context::Background(),
      e2e::ServerCommand({"--foreground", "--control-port", std::to_string(control.port)},
                         config_dir, tmp.Path() + "/cache", e2e::SystemBus::kReachable));
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  std::optional<base::Child> server(std::move(*child));
  auto stop = [&] {
    server->Signal(SIGTERM);
    (void)server->Wait();
  };

  ASSERT_TRUE(testutil::WaitUntil([&] { return Seen(before); }, kBrowseDeadline)) << last_failure_;
  auto patch = base::RunProcess(
      base::Context::Background(),
      {.path = "curl",
       .args = {"-s", "-X", "PATCH", "-H", "X-Lumadora-UI: 1", "--data",
                "{\"serverName\":\"  " + after + "  \"}", "-w", "\n%{http_code}",
                "http://127.0.0.1:" + std::to_string(control.port) + "/api/settings"}});
  ASSERT_TRUE(patch.error.ok()) << patch.err;
  EXPECT_EQ(patch.out.substr(patch.out.rfind('\n') + 1), "200") << patch.out;

  // The new name appears on the same port and the old one goes.
  std::vector<int> ports;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        ports = PortsOf(after).value_or(std::vector<int>{});
        return !ports.empty();
      },
      kBrowseDeadline))
      << last_failure_;
  for (int p : ports) {
    EXPECT_EQ(p, media.port);
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return Gone(before); }, kBrowseDeadline)) << last_failure_;
  stop();
}

}  // namespace
}  // namespace lumadora
