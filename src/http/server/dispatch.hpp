#pragma once
// Hands requests to the server's handlers: the inline handler on the socket thread, the
// admission and the handler on the bounded worker pool, and deferred answers awaited without
// holding a worker. An exception a handler throws becomes its answer.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/exec.hpp"
#include "http/server.hpp"
#include "http/server/peer_watch.hpp"

namespace tarvo::http::detail {

class Dispatch {
 public:
  Dispatch(const ServerOptions& options, Handler handler)
      : options_(options), handler_(std::move(handler)) {}

  // Starts the worker pool.
  void start();
  // Lets every queued request finish, then stops the worker pool.
  void finish();

  // The handler's answer, given on a worker thread.
  boost::asio::awaitable<Response> run_handler(std::shared_ptr<Request> request);
  // The admission's answer for a request whose body waits; nothing when the body may be read.
  boost::asio::awaitable<std::optional<Response>> run_admission(std::shared_ptr<Request> request);
  // Waits for a deferred answer on the calling coroutine's executor, holding no worker; the
  // watch ends the wait when the client closes the connection first.
  boost::asio::awaitable<Response> wait_deferred(Deferred deferred, PeerWatch& watch);
  // The inline handler's answer, given on the socket thread; nothing: a worker answers.
  std::optional<Response> answer_inline(Request& request);

 private:
  template <typename Result>
  boost::asio::awaitable<Result> on_worker(std::function<Result()> work);
  Response answer(Request& request);

  const ServerOptions& options_;
  Handler handler_;
  std::unique_ptr<exec::ThreadPool> workers_;
};

}  // namespace tarvo::http::detail
