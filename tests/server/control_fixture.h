#pragma once

// What the settings API tests share: the media API fixture's store, logger and keeper, a media
// server manager over them that advertises to a fake responder, and the settings API served on
// loopback the first time a test calls it.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/http_testing.h"
#include "mdnsx/fake_responder.h"
#include "server/api_fixture.h"
#include "server/control.h"
#include "server/manager.h"

namespace lumadora::server::testing {

class ControlFixture : public MediaAPIFixture {
 protected:
  void SetUp() override {
    MediaAPIFixture::SetUp();
    mgr_ = std::make_unique<Manager>(ManagerDeps());

    deps_.cfg = store_.get();
    deps_.mgr = mgr_.get();
    deps_.log = log_;
    deps_.cache_dir = dir_.Join("cache");
    deps_.version = "1.0.13";
    deps_.lan_ips = [] { return std::vector<std::string>{"192.0.2.10", "198.51.100.7"}; };
    deps_.home_dir = [this] { return dir_.Join("home"); };
    deps_.mount_roots = [this] { return std::vector<std::string>{dir_.Join("media")}; };
  }

  void TearDown() override {
    ctl_server_.reset();
    mgr_.reset();
    MediaAPIFixture::TearDown();
  }

  // The settings API over deps_, served on first use so that a test can change deps_ before.
  Control& Ctl() {
    if (!control_) {
      control_ = std::make_unique<Control>(deps_);
      ctl_server_ = std::make_unique<http::testing::TestServer>(control_->Handler());
    }
    return *control_;
  }
  uint16_t CtlPort() {
    Ctl();
    return ctl_server_->Port();
  }

  // One request as the settings page sends it: Host 127.0.0.1 with the port and the
  // "X-Lumadora-UI" header, a JSON body when `body` is not empty.
  http::testing::Response Call(const std::string& method, const std::string& target,
                               const std::string& body = "") {
    std::string extra = "X-Lumadora-UI: 1\r\n";
    if (!body.empty()) {
      extra += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    }
    return Raw(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(CtlPort()) +
               "\r\n" + extra + "\r\n" + body);
  }
  // Sends the bytes of one request as they are and reads the answer.
  http::testing::Response Raw(const std::string& request) {
    return http::testing::RoundTrip(CtlPort(), request);
  }

  // The answer's body as JSON; a failure of the test when it is not JSON.
  static nlohmann::json Body(const http::testing::Response& resp) {
    auto j = nlohmann::json::parse(resp.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << resp.body;
    return j;
  }

  // The error answer's code and text, "code: text".
  static std::string ErrorOf(const http::testing::Response& resp) {
    auto j = Body(resp);
    if (!j.is_object() || !j.contains("code") || !j.contains("error")) {
      return "not an error answer: " + resp.body;
    }
    return j["code"].get<std::string>() + ": " + j["error"].get<std::string>();
  }

  std::unique_ptr<Manager> mgr_;
  Control::Deps deps_;
  std::unique_ptr<Control> control_;
  std::unique_ptr<http::testing::TestServer> ctl_server_;
};

}  // namespace lumadora::server::testing
