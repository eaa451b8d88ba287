#pragma once
// The watch on a connection whose answer waits (a deferred answer): it tells when the client
// closes the connection meanwhile, so that whoever would answer can let go at once. Internal to
// the server: only src/http/server* includes it.
#include <functional>
#include <memory>

#include "http/server/connection.hpp"

namespace tarvo::http::detail {

class PeerWatch {
 public:
  // `abandoned` is told when the client closed the connection (nothing: no watch).
  PeerWatch(tcp::socket& socket, std::function<void()> abandoned);
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Watches until stop(); when the client closes the connection first, `abandoned` and then
  // `end` (which ends the wait for the answer) run once, on the connection's socket thread.
  void start(std::function<void()> end);
  // Ends the watch; the connection's socket thread only.
  void stop();
  // The client closed the connection while the answer waited.
  bool gone() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::http::detail
