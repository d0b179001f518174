// Guessing the media API's password over many connections at once, against the built binary:
// one address gets ten tries a minute, however it spreads them.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "e2e/e2e.h"
#include "testutil/testutil.h"

namespace lumadora {
namespace {

using namespace std::chrono_literals;

// bcrypt of "right horse" at cost 4, so that the comparisons cost the test little.
constexpr char kPasswordHash[] = "$2b$04$lGysGwtrUxo19WHWl05qm.FYfxVHD6w2M9/HrnZo1rhfxMJFzmUWS";

struct Reply {
  std::string status;
  std::string header;
  std::string body;
};

// POST /lm/login with `password` on its own connection; the status, header block and body.
Reply Login(int port, const std::string& password) {
  testutil::TempDir dir;
  const std::string header_file = dir.Join("header");
  auto res =
      base::RunProcess(base::Context::Background(),
                       {.path = "curl",
                        .args = {"-s", "-D", header_file, "-w", "\n%{http_code}", "-X", "POST",
                                 "-H", "Content-Type: application/json", "--data-binary",
                                 nlohmann::json{{"password", password}}.dump(),
                                 "http://127.0.0.1:" + std::to_string(port) + "/lm/login"}});
  EXPECT_TRUE(res.error.ok()) << res.err;
  Reply r;
  const size_t nl = res.out.rfind('\n');
  if (nl != std::string::npos) {
    r.body = res.out.substr(0, nl);
    r.status = res.out.substr(nl + 1);
  }
  if (auto h = base::ReadFile(header_file)) {
    r.header = *h;
  }
  return r;
}

TEST(LoginThrottle, ParallelGuessesFromOneAddressAreCountedAndThenRefused) {
  ASSERT_FALSE(e2e::Binary().empty()) << "LUMADORA_BINARY is not set";
  testutil::TempDir tmp;
  const std::string config_dir = tmp.Join("config");
  ASSERT_TRUE(base::MkdirAll(config_dir, 0755).ok());
  // Both held while chosen, so that they differ.
  e2e::LoopbackPort media;
  e2e::LoopbackPort control;
  media.Release();
  control.Release();
  const int media_port = media.port;
  testutil::WriteText(
      config_dir + "/config.json",
      nlohmann::json{{"mediaPort", media_port}, {"passwordHash", kPasswordHash}}.dump());
  auto child = base::Child::Start(
      base::Context::Background(),
      e2e::ServerCommand({"--foreground", "--control-port", std::to_string(control.port)},
                         config_dir, tmp.Join("cache")));
  ASSERT_TRUE(child.has_value()) << child.error().Message();

  auto ping =
      base::RunProcess(base::Context::Background(),
                       {.path = "curl",
                        .args = {"-s", "--retry", "40", "--retry-connrefused", "--retry-delay", "0",
                                 "--retry-max-time", "20",
                                 "http://127.0.0.1:" + std::to_string(media_port) + "/lm/ping"}});
  ASSERT_TRUE(ping.error.ok()) << ping.err;
  EXPECT_EQ(nlohmann::json::parse(ping.out)["auth"], true);

  // Eleven wrong passwords at once, each on its own connection: ten are compared and refused,
  // the eleventh is not compared at all.
  std::vector<Reply> guesses(11);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < guesses.size(); ++i) {
      threads.emplace_back(
          [&, i] { guesses[i] = Login(media_port, "wrong horse " + std::to_string(i)); });
    }
  }
  std::map<std::string, int> statuses;
  for (const auto& g : guesses) {
    ++statuses[g.status];
  }
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"403", 10}, {"429", 1}}));

  // Now even the right password is refused, without a comparison, for a minute.
  Reply right = Login(media_port, "right horse");
  EXPECT_EQ(right.status, "429");
  EXPECT_EQ(right.body,
            "{\"code\":\"loginThrottled\",\"error\":\"Too many sign-in attempts. Try again in a "
            "minute.\"}\n");
  EXPECT_TRUE(RE2::PartialMatch(right.header, "(?i)\r\nretry-after: 60\r\n")) << right.header;

  child->Signal(SIGTERM);
  auto res = child->Wait();
  EXPECT_TRUE(res.error.ok()) << res.err;
  size_t failed = 0;
  for (size_t at = res.err.find("[warn] client login failed\n"); at != std::string::npos;
       at = res.err.find("[warn] client login failed\n", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 10u) << res.err;
  EXPECT_EQ(res.err.find("client logged in"), std::string::npos) << res.err;
}

}  // namespace
}  // namespace lumadora
