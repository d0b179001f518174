#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace lumadora::http {

// Answers one request. Called on the connection's thread; may block, and should watch
// the request's Context in long waits. A handler that throws is caught by the server
// (logged, answered 500 when nothing was sent, connection closed), but handlers are
// expected to report failures through the response instead.
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

}  // namespace lumadora::http
