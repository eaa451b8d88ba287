// A WebSocket of the live channel once accepted: the probe and the switch of an upgrading
// polling session, the read loop, the writer and the close.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "http/socketio/connection.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"

namespace tarvo::http::socketio {

// Does nothing during a write, since that write's completion calls write_next() again, nor before
// the accept, since on_accept() starts the writer itself.
void Connection::kick() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->open_ && !self->writing_) self->write_next();
  });
}

void Connection::shutdown() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    // Set even when nothing can be closed yet: on_accept() or the end of the current write finds
    // the flag and closes then.
    self->closing_ = true;
    if (self->open_ && !self->writing_) self->close_now();
  });
}

void Connection::read() {
  ws_.async_read(in_, beast::bind_front_handler(&Connection::on_read, shared_from_this()));
}

void Connection::on_read(error_code ec, std::size_t) {
  if (ec) {
    finish();
    return;
  }
  if (ws_.got_text()) {
    on_frame(beast::buffers_to_string(in_.data()));
  } else {
    // Binary data is an attachment of a binary event, which the channel refuses.
    core_->close(session_, "binary data");
  }
  // The loop goes on even after the session was closed; a failed read ends it through finish().
  in_.consume(in_.size());
  read();
}

void Connection::on_frame(const std::string& text) {
  bool attached = false;
  {
    // The flag is copied and the mutex let go before the packet is handled, because
    // on_engine_packet() locks the same mutex, which is not recursive.
    std::lock_guard lock(session_->mutex);
    attached = session_->websocket;
  }
  if (attached) {
    core_->on_engine_packet(session_, text);
    return;
  }
  // The upgrade of a polling session: probe, then the switch.
  if (text == "2probe") {
    own_.push_back("3probe");
    if (!writing_) write_next();
    {
      std::lock_guard lock(session_->mutex);
      session_->upgrading = true;
    }
    core_->answer_poll(session_);
  } else if (text == "5") {
    {
      std::lock_guard lock(session_->mutex);
      session_->websocket = true;
      session_->upgrading = false;
      session_->keeper.reset();
    }
    core_->answer_poll(session_);
    // Packets queued during the switch can leave now: write_next() holds the outbox back until
    // `websocket` is true.
    if (!writing_) write_next();
  }
}

// Call only with no write in flight: current_ backs the buffer of the running write and must not
// change until it completes.
void Connection::write_next() {
  if (closing_) {
    close_now();
    return;
  }
  if (!own_.empty()) {
    current_ = std::move(own_.front());
    own_.pop_front();
  } else {
    std::lock_guard lock(session_->mutex);
    // During the probe "3probe" goes out from own_, then the next call stops here and the outbox
    // stays for polling.
    if (!session_->websocket || session_->ws.get() != this || session_->outbox.empty()) return;
    current_ = std::move(session_->outbox.front());
    session_->outbox.pop_front();
  }
  writing_ = true;
  ws_.text(true);
  ws_.async_write(asio::buffer(current_), [self = shared_from_this()](error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec) {
      self->closing_ = true;
      // Closing the socket makes the pending read fail, which brings on_read() to finish().
      self->ws_.next_layer().next_layer().close();
      return;
    }
    self->write_next();
  });
}

void Connection::close_now() {
  // Both shutdown() and write_next() can get here, but the close frame goes out once.
  if (close_sent_) return;
  close_sent_ = true;
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code ec) {
    if (ec) self->ws_.next_layer().next_layer().close();
  });
}

void Connection::finish() {
  bool attached = false;
  {
    std::lock_guard lock(session_->mutex);
    attached = session_->websocket;
    if (session_->ws.get() == this) session_->ws.reset();
    // A failed upgrade gives back its claim and leaves the session open; only an attached
    // WebSocket takes the session down with it.
    if (!attached) {
      session_->ws_claimed = false;
      session_->upgrading = false;
    }
  }
  if (attached) core_->close(session_, "WebSocket closed");
  if (!close_sent_) {
    error_code ignored;
    ws_.next_layer().next_layer().tcp().socket().close(ignored);
  }
  // Pairs with connection_started() in start(); Core::stop() waits up to three seconds for this
  // count to reach zero.
  core_->connection_finished();
}

}  // namespace tarvo::http::socketio
