/*
 * Carries a request to handler code and brings the result back to the coroutine that waits for it.
 * Work for the pool goes through on_worker, which posts the result to the coroutine's own
 * executor; a deferred answer takes the same way back from whichever thread gives it. The pool
 * exists only after start(), which must come before the first request and before finish().
 */
#include "http/server/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "http/error.hpp"

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo::http::detail {

namespace asio = boost::asio;

namespace {

// A result without a value passes through unchanged, which lets answer_inline decline a request.
// An HttpError keeps its own status and description; for other exceptions the client gets a bare
// 500 and the details go to the log.
template <typename Fn>
std::optional<Response> guarded(Request& request, const Fn& fn) {
  try {
    return fn(request);
  } catch (const HttpError& e) {
    return Response::error(e.status(), e.description());
  } catch (const std::exception& e) {
    log::write_exception(
        log::Level::error,
        "Exception on " + log::shown(request.path) + " [" + log::shown(request.method) + "]", e);
    return Response::error(500);
  } catch (...) {
    log::error("Exception on {} [{}]: not a standard exception", log::shown(request.path),
               log::shown(request.method));
    return Response::error(500);
  }
}

}  // namespace

void Dispatch::start() {
  // A setting of 0 still gives one thread, since queued work needs one to run.
  workers_ = std::make_unique<exec::ThreadPool>(std::max<std::size_t>(1, options_.worker_threads));
}

void Dispatch::finish() {
  workers_->shutdown(exec::ThreadPool::Shutdown::finish_queued);
}

// Runs `work` on a worker thread; resumes the calling coroutine on its own executor.
template <typename Result>
asio::awaitable<Result> Dispatch::on_worker(std::function<Result()> work) {
  auto initiation = [this](auto completion, std::function<Result()> fn) {
    using Completion = decltype(completion);
    // Shared because the job is copied into the pool, while a completion can only be moved.
    auto shared = std::make_shared<Completion>(std::move(completion));
    auto job = [shared, fn = std::move(fn)] {
      Result result = fn();
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor,
                 [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    };
    try {
      workers_->post(job);
    } catch (const std::exception&) {  // stopping: answer without the pool
      // Runs on the calling thread, but the result is still posted, so the coroutine is not
      // resumed from inside its own initiation.
      job();
    }
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      initiation, asio::use_awaitable, std::move(work));
}

asio::awaitable<Response> Dispatch::run_handler(std::shared_ptr<Request> request) {
  // The job's copy of the pointer keeps the request alive until the worker is done with it.
  return on_worker<Response>([this, request] { return answer(*request); });
}

asio::awaitable<std::optional<Response>> Dispatch::run_admission(std::shared_ptr<Request> request) {
  return on_worker<std::optional<Response>>([this, request]() -> std::optional<Response> {
    try {
      return options_.admit(*request);
    } catch (const std::exception& e) {
      log::write_exception(
          log::Level::error,
          "Exception on " + log::shown(request->path) + " [" + log::shown(request->method) + "]",
          e);
      return Response::error(500);
    }
  });
}

asio::awaitable<Response> Dispatch::wait_deferred(Deferred deferred, PeerWatch& watch) {
  auto initiation = [](auto completion, Deferred start, PeerWatch* watch) {
    using Completion = decltype(completion);
    // Completes the wait once: with the answer given, or 500 when nobody will answer.
    struct Pending {
      explicit Pending(Completion c) : completion(std::move(c)) {}
      ~Pending() { finish(Response::error(500)); }
      void finish(Response response) {
        // The answer, the client's leaving and the destructor may compete, even from different
        // threads: the first sets `done`, and later ones return here without touching the moved
        // completion.
        if (done.exchange(true)) return;
        auto executor = asio::get_associated_executor(completion);
        asio::post(executor, [c = std::move(completion), r = std::move(response)]() mutable {
          c(std::move(r));
        });
      }
      Completion completion;
      std::atomic<bool> done{false};
    };
    // After this initiation returns, only `respond` and its copies own the wait. When the last one
    // is dropped unused, the destructor answers 500 and the coroutine does not hang.
    auto pending = std::make_shared<Pending>(std::move(completion));
    Respond respond = [pending](Response response) { pending->finish(std::move(response)); };
    try {
      start(std::move(respond));
    } catch (const std::exception& e) {
      log::write_exception(log::Level::error, "A deferred answer could not wait", e);
    }
    // A client that leaves ends the wait; its answer is not written.
    if (!pending->done)
      watch->start([weak = std::weak_ptr<Pending>(pending)] {
        // The watch holds a weak pointer, as an owning one would keep that destructor from
        // running.
        if (auto waiting = weak.lock()) waiting->finish(Response::error(500));
      });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      initiation, asio::use_awaitable, std::move(deferred), &watch);
}

std::optional<Response> Dispatch::answer_inline(Request& request) {
  if (!options_.try_inline) return std::nullopt;
  return guarded(request, options_.try_inline);
}

Response Dispatch::answer(Request& request) {
  // This lambda returns a value and so does each catch branch, so the optional is never empty
  // here.
  return *guarded(request, [this](Request& r) -> std::optional<Response> { return handler_(r); });
}

}  // namespace tarvo::http::detail
