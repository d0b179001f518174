/*
 * Performs one blocking HTTP exchange per call out of asynchronous steps. Fetch checks the address
 * and builds the request, then chains connect, write and read on a private io_context, each
 * started from the previous one's handler. A shared error code and step label carry the outcome
 * out of the chain, and FromCode turns a failure into the returned error.
 */
#include "http/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>

#include "http/beast_headers.h"

namespace lumadora::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

base::Error FromCode(const error_code& ec, const std::string& op) {
  // Tested first because Beast's timeout has its own category and no errno to keep.
  if (ec == beast::error::timeout) {
    return base::Error::WithCode(base::ErrorCode::kNetworkTimeout, op + ": i/o timeout");
  }
  if (ec.category() == boost::system::system_category()) {
    return base::Error::Errno(ec.value(), op);
  }
  return base::Error::New(op + ": " + ec.message());
}

}  // namespace

base::Result<ClientResponse> Fetch(const ClientRequest& request,
                                   std::chrono::milliseconds timeout) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(request.host, ec);
  // Only literal addresses parse; a name such as "localhost" fails here, with no lookup.
  if (ec) {
    return base::Fail(base::Error::New("invalid address \"" + request.host + "\""));
  }
  const std::string where = request.host + ":" + std::to_string(request.port);
  asio::io_context io;
  beast::tcp_stream stream(io);
  // One deadline for the whole exchange: the stream's expiry stays set for every operation
  // that follows, so a server that accepts and then says nothing cannot hold us.
  stream.expires_after(timeout);

  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(request.method), request.target, 11};
  if (req.method() == bhttp::verb::unknown) {
    req.method_string(request.method);
  }
  req.set(bhttp::field::host, where);
  req.set(bhttp::field::connection, "close");
  // set replaces a field of the same name, so a caller's header overrides Host or Connection
  // above.
  for (const auto& [name, value] : request.headers) {
    req.set(name, value);
  }
  if (!request.body.empty()) {
    req.body() = request.body;
  }
  // Must follow the body assignment, since it derives the framing headers from the body's size.
  req.prepare_payload();

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kClientBodyLimit);
  error_code result;
  std::string step = "dial tcp " + where;
  // The stream's expiry governs asynchronous operations only, hence handlers in a blocking
  // function. They capture locals by reference, which holds because run() returns only after the
  // last handler.
  stream.async_connect(asio::ip::tcp::endpoint(address, request.port), [&](error_code c) {
    if (c) {
      result = c;
      return;
    }
    step = "write " + where;
    bhttp::async_write(stream, req, [&](error_code w, size_t) {
      if (w) {
        result = w;
        return;
      }
      step = "read " + where;
      bhttp::async_read(stream, buffer, parser, [&](error_code r, size_t) { result = r; });
    });
  });
  io.run();
  stream.close();
  if (result) {
    return base::Fail(FromCode(result, step));
  }
  const auto& res = parser.get();
  ClientResponse out;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  out.body = res.body();
  return out;
}

}  // namespace lumadora::http
