// The accept of a WebSocket of the live channel on the connection the HTTP server handed over,
// and its attaching to the session. Apart from the rest of the connection: the accept's
// templates are the costliest to compile.
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/beast/core/bind_handler.hpp>

#include "http/socketio/connection.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"

namespace tarvo::http::socketio {

void Connection::start(std::shared_ptr<bhttp::request<bhttp::empty_body>> request) {
  core_->connection_started();
  request_ = std::move(request);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = std::chrono::seconds(5);  // bounds the closing handshake
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws_.set_option(timeout);
  ws_.read_message_max(core_->options.max_payload);
  ws_.next_layer().discard_writes = true;
  ws_.async_accept(*request_,
                   beast::bind_front_handler(&Connection::on_accept, shared_from_this()));
}

void Connection::on_accept(error_code ec) {
  ws_.next_layer().discard_writes = false;
  request_.reset();
  if (ec) {
    finish();
    return;
  }
  open_ = true;
  bool opened_here = false;
  {
    std::lock_guard lock(session_->mutex);
    if (session_->closed) {
      closing_ = true;
    } else {
      session_->ws = shared_from_this();
      opened_here = session_->websocket;
    }
  }
  if (closing_) {
    close_now();
  } else {
    if (opened_here) own_.push_back(core_->handshake(*session_));
    write_next();
  }
  read();
}

}  // namespace tarvo::http::socketio
