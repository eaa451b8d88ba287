#pragma once
// The stream under a WebSocket of the live channel: the connection the HTTP server handed over
// after its 101 answer.
#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "http/upgraded.hpp"

namespace tarvo::http::socketio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// The taken-over stream under the WebSocket layer. Reads first hand out the bytes that the
// HTTP server had already read past the request. Writes are dropped while the WebSocket layer
// "answers" the handshake: the HTTP server has sent the real 101 answer already.
class TakenStream {
 public:
  using executor_type = UpgradedStream::executor_type;

  explicit TakenStream(Upgraded&& upgraded)
      : stream_(std::move(upgraded.stream)), pending_(std::move(upgraded.buffer)) {}

  executor_type get_executor() { return stream_.get_executor(); }
  UpgradedStream& next_layer() { return stream_; }
  bool discard_writes = false;

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (pending_.size() == 0) {
            stream_.async_read_some(b, std::move(handler));
            return;
          }
          std::size_t n = asio::buffer_copy(b, pending_.data());
          pending_.consume(n);
          asio::post(get_executor(),
                     beast::bind_front_handler(std::move(handler), error_code{}, n));
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!discard_writes) {
            stream_.async_write_some(b, std::move(handler));
            return;
          }
          std::size_t n = asio::buffer_size(b);
          asio::post(get_executor(),
                     beast::bind_front_handler(std::move(handler), error_code{}, n));
        },
        token, buffers);
  }

  friend void teardown(beast::role_type role, TakenStream& stream, error_code& ec) {
    teardown(role, stream.stream_, ec);
  }
  template <typename Handler>
  friend void async_teardown(beast::role_type role, TakenStream& stream, Handler&& handler) {
    async_teardown(role, stream.stream_, std::forward<Handler>(handler));
  }

 private:
  UpgradedStream stream_;
  beast::flat_buffer pending_;
};

}  // namespace tarvo::http::socketio
