#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace lumadora::http {

// A ResponseWriter that keeps the answer in memory instead of sending it, for testing
// handlers and stages without a socket. Status, header and body are what a client
// would have seen, except that nothing is dropped for HEAD. SendFile copies the file
// with positioned reads. Not synchronised.
class ResponseRecorder final : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int code) override;
  [[nodiscard]] base::Result<size_t> Write(std::string_view data) override;
  [[nodiscard]] base::Result<uint64_t> SendFile(int fd, uint64_t offset, uint64_t length) override;
  [[nodiscard]] base::Error Flush() override;
  bool HeaderSent() const override { return sent_; }
  int Status() const override { return status_; }
  uint64_t Written() const override { return body_.size(); }

  // The status as sent: 200 when a body was written without one, 0 when nothing was.
  int Code() const { return status_; }
  // The header as it was when the status was sent (the live one before that).
  const HeaderMap& SentHeader() const { return sent_ ? snapshot_ : header_; }
  const std::string& Body() const { return body_; }

 private:
  HeaderMap header_;
  HeaderMap snapshot_;
  int status_ = 0;
  bool sent_ = false;
  std::string body_;
};

}  // namespace lumadora::http
