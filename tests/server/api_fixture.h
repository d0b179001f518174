#pragma once

// What the media API tests share: a settings store in a temporary directory, a logger kept in
// memory, a sleep keeper whose lock is counted, and the media API over them, served on
// loopback the first time a test asks for the server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/time_source.h"
#include "config/config.h"
#include "http/http_testing.h"
#include "logbuf/logbuf.h"
#include "mdnsx/fake_responder.h"
#include "power/keeper.h"
#include "server/manager.h"
#include "server/media_api.h"
#include "server/tokens.h"
#include "testutil/testutil.h"

namespace lumadora::server::testing {

class MediaAPIFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(dir_.Join("config"), 0755).ok());
    auto store = config::Store::Load(dir_.Join("config"));
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = std::move(*store);
    log_ = logbuf::Logger::NewAsyncWithWriter(nullptr);
    api_ = std::make_shared<MediaAPI>();
    api_->cfg = store_.get();
    api_->log = log_;
    api_->tokens = &tokens_;
    api_->version = "1.0.13";
    api_->wol_macs = [] { return std::vector<std::string>{}; };
    UseKeeper(std::chrono::hours(1));
  }

  // A media server manager's parts over the fixture's store, log, tokens and keeper, serving
  // on loopback only and advertising to responder_.
  Manager::Deps ManagerDeps() {
    Manager::Deps d;
    d.cfg = store_.get();
    d.log = log_;
    d.tokens = &tokens_;
    d.keep = keeper_.get();
    d.version = "1.0.13";
    d.host = "127.0.0.1";
    d.advertise = [this](const std::string& name, int port, const std::string& version, bool auth,
                         const std::string& id, const std::vector<std::string>& wol) {
      return mdnsx::Advertise(responder_, name, port, version, auth, id, wol);
    };
    d.wol_macs = [] { return std::vector<std::string>{}; };
    return d;
  }

  // The server goes first, before any part a derived fixture owns can go from under it.
  void TearDown() override { server_.reset(); }

  // A new sleep keeper holding for `ttl` of keeper_time_ after the last touch, its lock
  // counted.
  void UseKeeper(std::chrono::milliseconds ttl) {
    keeper_ = std::make_unique<power::Keeper>(
        ttl, [](std::string_view) {}, [](std::string_view, const base::Error&) {},
        [this] {
          ++acquired_;
          return base::Error();
        },
        [this] { ++released_; }, keeper_time_);
    api_->keep = keeper_.get();
  }

  // The media API served on loopback; started on first use, so that a test can change the
  // API's parts before.
  http::testing::TestServer& Server() {
    if (!server_) {
      server_ = std::make_unique<http::testing::TestServer>(NewMediaHandler(api_));
    }
    return *server_;
  }

  // The "media request" lines logged so far.
  std::vector<std::string> RequestLines() const {
    std::vector<std::string> out;
    for (const auto& e : log_->After(0)) {
      if (e.msg.rfind("media request [", 0) == 0) {
        out.push_back(e.msg);
      }
    }
    return out;
  }

  // The n-th "media request" line (from 1), waiting for it: the line is written once the
  // handler has returned, which may be after the client has its answer.
  std::string RequestLine(size_t n) const {
    std::vector<std::string> lines;
    testutil::WaitUntil([&] {
      lines = RequestLines();
      return lines.size() >= n;
    });
    if (lines.size() < n) {
      ADD_FAILURE() << "no request line " << n;
      return "";
    }
    return lines[n - 1];
  }

  // True when an entry with exactly this message was logged.
  bool Logged(std::string_view msg) const {
    for (const auto& e : log_->After(0)) {
      if (e.msg == msg) {
        return true;
      }
    }
    return false;
  }

  testutil::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  std::shared_ptr<logbuf::Logger> log_;
  TokenStore tokens_;
  std::atomic<int> acquired_{0};
  std::atomic<int> released_{0};
  base::SimulatedTime keeper_time_;
  std::unique_ptr<power::Keeper> keeper_;
  mdnsx::FakeResponder responder_;
  std::shared_ptr<MediaAPI> api_;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace lumadora::server::testing
