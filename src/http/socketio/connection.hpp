#pragma once
// A WebSocket of the live channel.
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/socketio/taken_stream.hpp"
#include "http/upgraded.hpp"

namespace tarvo::http::socketio {

struct Core;
struct Session;

// A WebSocket of a session: the read loop, and one writer that sends its own packets first
// (the open packet, the probe answer), then the session's queue once the WebSocket is the
// session's transport. Lives on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Core> core, std::shared_ptr<Session> session, Upgraded&& upgraded)
      : core_(std::move(core)), session_(std::move(session)), ws_(std::move(upgraded)) {}

  // On the strand (the server's takeover call).
  void start(std::shared_ptr<bhttp::request<bhttp::empty_body>> request);

  // Any thread: the session has packets for the client.
  void kick();

  // Any thread: closes the WebSocket (after the packet being written).
  void shutdown();

 private:
  void on_accept(error_code ec);
  void read();
  void on_read(error_code ec, std::size_t);
  void on_frame(const std::string& text);
  void write_next();
  void close_now();
  // The read loop has ended: the session loses its transport.
  void finish();

  std::shared_ptr<Core> core_;
  std::shared_ptr<Session> session_;
  websocket::stream<TakenStream> ws_;
  std::shared_ptr<bhttp::request<bhttp::empty_body>> request_;
  beast::flat_buffer in_;
  std::deque<std::string> own_;  // packets of the connection itself, sent first
  std::string current_;          // the packet being written
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
};

}  // namespace tarvo::http::socketio
