#pragma once
// The connection of a request whose response took it over (WebSocket): the socket stream and
// the bytes already read past the request. Only a protocol layer that takes connections over
// includes this header; it owns the stream from then on and runs on the stream's executor.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/response.hpp"

namespace tarvo::http {

struct Upgraded {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
};

}  // namespace tarvo::http
