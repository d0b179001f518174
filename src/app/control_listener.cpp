#include "app/control_listener.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace lumadora::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct ControlListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

void serveConnection(tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    bhttp::read(socket, buffer, parser, ec);
    if (ec) {
      return;  // the client left or sent something we do not take
    }
    auto& req = parser.get();
    bhttp::response<bhttp::string_body> res{bhttp::status::service_unavailable, req.version()};
    res.set(bhttp::field::content_type, "application/json");
    res.set(bhttp::field::cache_control, "no-store");
    if (req.method() != bhttp::verb::head) {
      res.body() = "{\"error\":\"the settings API is not available in this build yet\"}\n";
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    bhttp::write(socket, res, ec);
    if (ec || !res.keep_alive()) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<ControlListener>> ControlListener::Listen(int port) {
  auto impl = std::make_shared<Impl>();
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) {
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    impl->acceptor.bind(ep, ec);
  }
  if (!ec) {
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return base::Fail(base::Error::Errno(ec.value(), "listen tcp 127.0.0.1:" + std::to_string(port)));
  }
  return std::unique_ptr<ControlListener>(new ControlListener(std::move(impl)));
}

ControlListener::~ControlListener() = default;

int ControlListener::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void ControlListener::ServeUnavailable() {
  std::thread([impl = impl_] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
          return;
        }
        // Out of descriptors and the like: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::thread(serveConnection, std::move(socket)).detach();
    }
  }).detach();
}

}  // namespace lumadora::app
