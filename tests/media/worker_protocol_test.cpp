/*
 * Checks the framing between a server and a worker process over a Unix socket pair, with both ends
 * held by the test. Good frames go through WriteWorkerFrame, while broken ones are written as raw
 * bytes, and ReadWorkerFrame must return the content or a specific error. HeaderFlag is checked on
 * JSON values alone.
 */
#include "media/worker_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace lumadora::media {
namespace {

struct Pair {
  base::UniqueFd ours, theirs;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = base::UniqueFd(fds[0]);
    theirs = base::UniqueFd(fds[1]);
  }
  // Sends raw bytes as a worker gone wrong might, then closes its end.
  void SendRawAndClose(uint32_t header_len, uint32_t body_len, const std::string& rest) {
    // A frame starts with two 4-byte lengths in host byte order, header first, then body.
    std::string bytes(reinterpret_cast<const char*>(&header_len), 4);
    bytes.append(reinterpret_cast<const char*>(&body_len), 4);
    bytes += rest;
    ASSERT_EQ(::write(theirs.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    // Bytes already written stay readable after the close; a frame cut short then ends in EOF
    // instead of a wait.
    theirs.Reset();
  }
};

TEST(WorkerProtocolTest, AFrameArrivesWhole) {
  Pair p;
  // The explicit length 4 keeps the zero byte and the x after it.
  ASSERT_TRUE(WriteWorkerFrame(p.theirs.get(), {{"ok", true}}, std::string("\xFF\xD8\0x", 4)).ok());
  auto got = ReadWorkerFrame(p.ours.get(), base::Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->header, nlohmann::json({{"ok", true}}));
  EXPECT_EQ(got->body, std::string("\xFF\xD8\0x", 4));
}

TEST(WorkerProtocolTest, WhatAWorkerGoneWrongSendsIsRefused) {
  struct Case {
    const char* name;
    uint32_t header_len, body_len;
    std::string rest;
    const char* want;  // the error's text; "EOF" for an end of input
  };
  // The oversized cases send less than they announce, so the refusal must come from the lengths
  // alone. In the last case "{}" fills the header and 3 of 100 body bytes follow.
  const Case cases[] = {
      {"header past the bound", uint32_t{5} << 20, 0, "", "worker frame too large"},
      {"body past the bound", 2, uint32_t{33} << 20, "{}", "worker frame too large"},
      {"header not JSON", 3, 0, "{{{", "worker frame header: not a JSON object"},
      {"header not an object", 2, 0, "[]", "worker frame header: not a JSON object"},
      {"ends inside the header", 10, 0, "{\"a\"", "EOF"},
      {"ends inside the body", 2, 100, "{}abc", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.SendRawAndClose(c.header_len, c.body_len, c.rest);
    auto got = ReadWorkerFrame(p.ours.get(), base::Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    if (std::string(c.want) == "EOF") {
      EXPECT_TRUE(got.error().Has(base::ErrorCode::kEOF));
    }
  }
}

TEST(WorkerProtocolTest, AWaitForAnAnswerEndsWithItsContext) {
  Pair p;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The other end stays open and silent, so only the cancellation can end the read.
  cancel();
  auto got = ReadWorkerFrame(p.ours.get(), ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Has(base::ErrorCode::kCancelled));
}

TEST(WorkerProtocolTest, OnlyTrueIsAFlag) {
  // The final {} is a null JSON value, not an object.
  const nlohmann::json headers[] = {
      {{"frame", "yes"}}, {{"frame", 1}}, {{"frame", nullptr}}, {{"frame", false}}, {}};
  for (const auto& h : headers) {
    EXPECT_FALSE(HeaderFlag(h, "frame")) << h.dump();
  }
  EXPECT_TRUE(HeaderFlag({{"frame", true}}, "frame"));
}

}  // namespace
}  // namespace lumadora::media
