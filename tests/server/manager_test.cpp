#include "server/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/unique_fd.h"
#include "http/http_testing.h"
#include "logbuf/logbuf.h"
#include "mdnsx/fake_responder.h"
#include "server/api_fixture.h"
#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using namespace std::chrono_literals;

// Holds 127.0.0.1:port bound and listening, so that the manager must look elsewhere.
base::UniqueFd Occupy(int port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 1) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// A free loopback port with the next ten free as well, as far as one can tell.
int FreePortRange() { return testutil::FreeLoopbackPortRange(kPortFallbacks + 1); }

// The manager over the shared settings, logger and counted sleep keeper (the fixture's own
// media API is not used: the manager makes its own).
class ManagerTest : public testing::MediaAPIFixture {
 protected:
  std::unique_ptr<Manager> MakeManager() {
    Manager::Deps d = ManagerDeps();
    d.stop_sessions = [this] { ++sessions_stopped_; };
    d.login_delay = [this](const base::Context& ctx) {
      in_delay_ = true;
      ctx.WaitFor(30s);
    };
    return std::make_unique<Manager>(std::move(d));
  }

  void SetPort(int port) {
    ASSERT_TRUE(store_->Update([&](config::Config& c) { c.media_port = port; }).ok());
  }

  std::atomic<int> sessions_stopped_{0};
  std::atomic<bool> in_delay_{false};
};

TEST_F(ManagerTest, ServesOnTheConfiguredPortAndStops) {
  const int port = FreePortRange();
  SetPort(port);
  auto m = MakeManager();
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(m->Port(), 0);
  ASSERT_TRUE(m->Start().ok());
  EXPECT_TRUE(m->Running());
  EXPECT_EQ(m->Port(), port);
  EXPECT_TRUE(Logged("media server started"));
  EXPECT_TRUE(Logged("bonjour advertisement started"));
  EXPECT_FALSE(Logged(base::Format("port %d is in use; serving on %d instead", port, port + 1)));

  auto ping =
      http::testing::RoundTrip(static_cast<uint16_t>(port), http::testing::Req("GET", "/lm/ping"));
  EXPECT_EQ(ping.status, 200);

  // A second Start changes nothing.
  ASSERT_TRUE(m->Start().ok());
  EXPECT_EQ(m->Port(), port);
  EXPECT_EQ(responder_.Entries().size(), 1u);
  ASSERT_EQ(responder_.Live().size(), 1u);
  EXPECT_EQ(responder_.Live()[0].port, port);

  // Touch the keeper so there is a hold to give back.
  keeper_->Touch();
  m->Stop();
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(m->Port(), 0);
  EXPECT_FALSE(m->Status().running);
  EXPECT_EQ(m->Status().uptime.count(), 0);
  // Before the connections are waited for, and once more after them.
  EXPECT_EQ(sessions_stopped_.load(), 2);
  EXPECT_EQ(released_.load(), acquired_.load());
  EXPECT_TRUE(responder_.Live().empty());
  EXPECT_TRUE(Logged("media server stopped"));
  EXPECT_FALSE(testutil::AcceptsOnLoopback(port));

  // Restart of a stopped manager starts nothing.
  ASSERT_TRUE(m->Restart().ok());
  EXPECT_FALSE(m->Running());
}

TEST_F(ManagerTest, FallsBackToTheNextFreePort) {
  const int port = FreePortRange();
  SetPort(port);
  auto held = Occupy(port);
  ASSERT_TRUE(held.valid());
  auto m = MakeManager();
  ASSERT_TRUE(m->Start().ok());
  EXPECT_EQ(m->Port(), port + 1);
  EXPECT_TRUE(Logged(base::Format("port %d is in use; serving on %d instead", port, port + 1)));
  EXPECT_EQ(store_->Get().media_port, port);  // the settings keep the configured port
  EXPECT_EQ(responder_.Live().at(0).port, port + 1);

  // Restart binds afresh and keeps serving.
  ASSERT_TRUE(m->Restart().ok());
  EXPECT_TRUE(m->Running());
  EXPECT_EQ(m->Port(), port + 1);
}

TEST_F(ManagerTest, NoPortInRange) {
  const int port = FreePortRange();
  SetPort(port);
  std::vector<base::UniqueFd> held;
  for (int p = port; p <= port + kPortFallbacks; ++p) {
    held.push_back(Occupy(p));
    ASSERT_TRUE(held.back().valid()) << p;
  }
  auto m = MakeManager();
  base::Error err = m->Start();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind(base::Format("ports %d-%d unavailable: ", port, port + 9), 0), 0u)
      << err.Message();
  EXPECT_EQ(logbuf::ErrorKind(err), "address-in-use");
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(m->Port(), 0);
}

TEST_F(ManagerTest, RangeIsCutAt65535) {
  // Only 65531..65535 exist above 65531; the message still names the configured port plus 9.
  std::vector<base::UniqueFd> held;
  for (int p = 65531; p <= 65535; ++p) {
    held.push_back(Occupy(p));
  }
  for (const auto& h : held) {
    if (!h.valid()) {
      GTEST_SKIP() << "another program holds a port of 65531-65535";
    }
  }
  SetPort(65531);
  auto m = MakeManager();
  base::Error err = m->Start();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("ports 65531-65540 unavailable: ", 0), 0u) << err.Message();
}

TEST_F(ManagerTest, StopCutsALongRequestAfterHalfASecond) {
  const int port = FreePortRange();
  SetPort(port);
  auto h = BcryptHash("secret", 4);
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(store_->Update([&](config::Config& c) { c.password_hash = *h; }).ok());
  auto m = MakeManager();
  ASSERT_TRUE(m->Start().ok());

  // A wrong password parks the request in the login delay, which here lasts until the request
  // ends: a stand-in for a long download.
  http::testing::Conn conn(static_cast<uint16_t>(port));
  std::string body = R"({"password":"wrong"})";
  ASSERT_TRUE(
      conn.Send(http::testing::Req("POST", "/lm/login",
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                body));
  ASSERT_TRUE(testutil::WaitUntil([&] { return in_delay_.load(); }, 5s));
  auto start = std::chrono::steady_clock::now();
  m->Stop();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(conn.WaitClosed(3s));
  EXPECT_FALSE(m->Running());
}

TEST_F(ManagerTest, ReadvertiseAndAdvertisementFailure) {
  const int port = FreePortRange();
  SetPort(port);
  auto m = MakeManager();
  m->Readvertise();  // stopped: nothing
  EXPECT_TRUE(responder_.Entries().empty());
  ASSERT_TRUE(m->Start().ok());
  auto txt = responder_.Live().at(0).txt;
  EXPECT_NE(std::find(txt.begin(), txt.end(), "auth=false"), txt.end());

  ASSERT_TRUE(store_->Update([](config::Config& c) { c.password_hash = "$2b$10$x"; }).ok());
  m->Readvertise();
  ASSERT_EQ(responder_.Live().size(), 1u);
  txt = responder_.Live()[0].txt;
  EXPECT_NE(std::find(txt.begin(), txt.end(), "auth=true"), txt.end());
  EXPECT_EQ(responder_.Entries().size(), 2u);
  EXPECT_TRUE(m->Running());

  // A responder that refuses is logged and serving goes on.
  responder_.FailWith(base::Error::New("avahi: Daemon not running"));
  m->Readvertise();
  EXPECT_TRUE(responder_.Live().empty());
  EXPECT_TRUE(m->Running());
  bool warned = false;
  for (const auto& e : log_->After(0)) {
    warned |= e.level == "warn" && e.msg.rfind("bonjour advertisement failed [cause=", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

TEST_F(ManagerTest, TokensSurviveRestartButNotInvalidate) {
  const int port = FreePortRange();
  SetPort(port);
  auto m = MakeManager();
  ASSERT_TRUE(m->Start().ok());
  std::string token = tokens_.Issue();
  ASSERT_TRUE(m->Restart().ok());
  EXPECT_TRUE(tokens_.valid(token));
  m->InvalidateTokens();
  EXPECT_FALSE(tokens_.valid(token));
}

}  // namespace
}  // namespace lumadora::server
