#pragma once

// The Beast and Asio headers the connection units use, gathered in one place because
// g++ 12 with sanitizers reports a false "may be used uninitialized" inside Beast's parser
// (an empty boost::optional), which is silenced around them only; they are otherwise
// warning-clean. Internal to src/http.

#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#pragma GCC diagnostic pop
