#pragma once
// The connection of a request whose response took it over (WebSocket): the socket stream and
// the bytes already read past the request. Only a protocol layer that takes connections over
// includes this header; it owns the stream from then on and runs on the stream's executor.
#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "http/response.hpp"

namespace tarvo::http {

// The stream of a taken-over connection, plain TCP or TLS over TCP, as one asynchronous
// stream (what Beast's websocket::stream and asio::async_write take).
class UpgradedStream {
 public:
  using Plain = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = Plain::executor_type;

  explicit UpgradedStream(Plain stream) : stream_(std::in_place_type<Plain>, std::move(stream)) {}
  explicit UpgradedStream(Tls stream) : stream_(std::in_place_type<Tls>, std::move(stream)) {}
  UpgradedStream(UpgradedStream&&) = default;
  UpgradedStream& operator=(UpgradedStream&&) = default;

  executor_type get_executor() { return tcp().get_executor(); }
  bool secure() const { return std::holds_alternative<Tls>(stream_); }
  // The TCP stream at the bottom (time-outs, closing).
  Plain& tcp() {
    if (auto* tls = std::get_if<Tls>(&stream_)) return tls->next_layer();
    return std::get<Plain>(stream_);
  }
  // Closes the socket at once (no TLS close notification).
  void close() { tcp().close(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  // The WebSocket closing of the layer below: TLS close notification, then the TCP shutdown.
  friend void teardown(boost::beast::role_type role, UpgradedStream& stream,
                       boost::system::error_code& ec) {
    std::visit(
        [&](auto& s) {
          using boost::beast::websocket::teardown;
          teardown(role, s, ec);
        },
        stream.stream_);
  }
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, UpgradedStream& stream,
                             Handler&& handler) {
    std::visit(
        [&](auto& s) {
          using boost::beast::websocket::async_teardown;
          async_teardown(role, s, std::forward<Handler>(handler));
        },
        stream.stream_);
  }
  friend void beast_close_socket(UpgradedStream& stream) { stream.close(); }

 private:
  std::variant<Plain, Tls> stream_;
};

struct Upgraded {
  UpgradedStream stream;
  boost::beast::flat_buffer buffer;
};

}  // namespace tarvo::http
