#include "http/server/peer_watch.hpp"

#include <poll.h>

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace tarvo::http::detail {

namespace {

// How soon a connection that has unread bytes is looked at again: a client's next request,
// or a TLS client's close alert a moment before its close.
constexpr std::chrono::milliseconds kRecheck{200};

}  // namespace

struct PeerWatch::State : std::enable_shared_from_this<State> {
  State(tcp::socket& s, std::function<void()> a)
      : socket(s), timer(s.get_executor()), abandoned(std::move(a)) {}
  tcp::socket& socket;
  asio::steady_timer timer;
  std::function<void()> abandoned;
  std::function<void()> end;
  bool watching = false;
  bool gone = false;

  void wait() {
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (!self->watching || ec == asio::error::operation_aborted) return;
      self->look(ec);
    });
  }
  void look_later() {
    timer.expires_after(kRecheck);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!self->watching || ec) return;
      self->look({});
    });
  }
  // The client closed its side (or the connection failed), whatever bytes it sent before.
  void look(error_code ec) {
    pollfd peer{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    const bool closed = ec || ::poll(&peer, 1, 0) < 0 ||
                        (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (closed) {
      watching = false;
      gone = true;
      abandoned();
      end();
    } else if (peer.revents & POLLIN) {
      look_later();
    } else {
      wait();
    }
  }
};

PeerWatch::PeerWatch(tcp::socket& socket, std::function<void()> abandoned) {
  if (abandoned) state_ = std::make_shared<State>(socket, std::move(abandoned));
}

PeerWatch::~PeerWatch() {
  stop();
}

void PeerWatch::start(std::function<void()> end) {
  if (!state_) return;
  state_->end = std::move(end);
  state_->watching = true;
  state_->wait();
}

void PeerWatch::stop() {
  if (!state_ || !state_->watching) return;
  state_->watching = false;
  error_code ignored;
  state_->socket.cancel(ignored);
  state_->timer.cancel();
}

bool PeerWatch::gone() const {
  return state_ && state_->gone;
}

}  // namespace tarvo::http::detail
