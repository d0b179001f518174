#pragma once

// What the tests of the browsing endpoints share: a shared folder with a folder next to it that
// must never be reached, and helpers to make files and links and to read answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "config/config.h"
#include "http/http_testing.h"
#include "media/engine.h"
#include "server/api_fixture.h"
#include "testutil/testutil.h"

namespace lumadora::server::testing {

inline constexpr const char* kShareID = "0a1b2c3d";

inline void Mkdirs(const std::string& path) {
  ASSERT_TRUE(base::MkdirAll(path, 0755).ok()) << path;
}
inline void SymlinkTo(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// The names of a listing or search answer's entries, in answer order.
inline std::vector<std::string> Names(const nlohmann::json& body) {
  std::vector<std::string> out;
  for (const auto& e : body.at("entries")) {
    out.push_back(e.at("name").get<std::string>());
  }
  return out;
}
inline std::vector<std::string> Paths(const nlohmann::json& body) {
  std::vector<std::string> out;
  for (const auto& e : body.at("entries")) {
    out.push_back(e.at("path").get<std::string>());
  }
  return out;
}

// A share with a folder next to it that must never be reached, settings that name the share,
// and an engine with its own cache behind the media API.
class ShareFixture : public MediaAPIFixture {
 protected:
  void SetUp() override {
    MediaAPIFixture::SetUp();
    share_ = dir_.Join("share");
    outside_ = dir_.Join("outside");
    Mkdirs(share_);
    Mkdirs(outside_);
    testutil::WriteText(outside_ + "/secret.mkv", "outside-secret-bytes");
    testutil::WriteText(dir_.Join("secret-top.mkv"), "outside-secret-bytes");
    SetShare(share_);
    engine_ = media::NewEngine(
        dir_.Join("cache"), [](std::string_view) {}, [](std::string_view, const base::Error&) {});
    api_->eng = engine_.get();
  }

  void SetShare(const std::string& path) {
    ASSERT_TRUE(store_
                    ->Update([&](config::Config& c) {
                      c.folders = std::vector<config::Folder>{{kShareID, "Films", path, ""}};
                    })
                    .ok());
  }

  void File(const std::string& rel, const std::string& text = "data") {
    Mkdirs(base::Dir(share_ + "/" + rel));
    testutil::WriteText(share_ + "/" + rel, text);
  }

  // GET `route` with the share and the already-encoded `query` on a real connection.
  http::testing::Response get(const std::string& route, const std::string& query) {
    return http::testing::RoundTrip(
        Server().Port(), http::testing::Req("GET", route + "?share=" + kShareID +
                                                       (query.empty() ? "" : "&") + query));
  }
  // The answer's JSON; fails the test when it is not 200 JSON.
  nlohmann::json GetJSON(const std::string& route, const std::string& query) {
    auto res = get(route, query);
    EXPECT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 200) << res.body;
    nlohmann::json j = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << res.body;
    return j;
  }
  static std::string ErrorOf(const http::testing::Response& res) {
    nlohmann::json j = nlohmann::json::parse(res.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>()
                                                : "<" + res.body + ">";
  }

  // From now on the media API uses an engine whose prober is a stand-in: it appends the file
  // it is given to a list, one a line, and answers `answer` (the prober's JSON).
  void UseRecordingProber(const std::string& answer) {
    runs_ = dir_.Join("prober-runs");
    testutil::WriteText(runs_, "");
    const std::string prober =
        testutil::WriteScript(dir_.Join("ffprobe"), "for last; do :; done\necho \"$last\" >> '" +
                                                        runs_ + "'\necho '" + answer + "'\n");
    media::EngineOptions opts;
    opts.ffprobe = prober;
    opts.ffmpeg = "";
    stand_in_ = media::NewEngine(
        dir_.Join("cache2"), [](std::string_view) {}, [](std::string_view, const base::Error&) {},
        opts);
    api_->eng = stand_in_.get();
  }
  // The files the stand-in prober was given so far, one a line.
  std::string ProberRuns() const { return testutil::ReadText(runs_); }

  // The share's folder with every link resolved, as the server sees it.
  std::string RealShare() const {
    char buf[PATH_MAX];
    return ::realpath(share_.c_str(), buf) != nullptr ? std::string(buf) : std::string();
  }

  std::string share_;
  std::string outside_;
  std::unique_ptr<media::Engine> engine_;
  std::string runs_;
  std::unique_ptr<media::Engine> stand_in_;
};

}  // namespace lumadora::server::testing

namespace lumadora::server {
// The helpers by their short names in the tests that use this fixture.
using testing::kShareID;
using testing::Mkdirs;
using testing::Names;
using testing::Paths;
using testing::SymlinkTo;
}  // namespace lumadora::server
