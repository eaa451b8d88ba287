// The live channel's start and stop (heartbeat thread, workers, the wait for the WebSockets),
// and the answers every part of it gives.
#include <algorithm>
#include <string>
#include <utility>

#include "base/exec.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"

namespace tarvo::http::socketio {

Response engine_error(int code, std::string_view message, int status) {
  return Response::json_text(
      "{\"code\":" + std::to_string(code) + ",\"message\":\"" + std::string(message) + "\"}",
      status);
}

Response plain_text(std::string body) {
  return Response(std::move(body), 200, "text/plain; charset=UTF-8");
}

Core::Core(Options o) : options(std::move(o)) {
  options.workers = std::max<std::size_t>(1, options.workers);
  options.max_queued = std::max<std::size_t>(1, options.max_queued);
  // One more thread for the heartbeat loop.
  pool = std::make_unique<exec::ThreadPool>(options.workers + 1);
  pool->post([this] { beat_loop(); });
}

void Core::connection_started() {
  std::lock_guard lock(connections_mutex);
  ++live_connections;
}

void Core::connection_finished() {
  std::lock_guard lock(connections_mutex);
  --live_connections;
  if (live_connections == 0) connections_gone.notify_all();
}

void Core::stop() {
  std::call_once(stop_once, [this] {
    stopping = true;
    {
      std::lock_guard lock(beat_mutex);
      beat_stop = true;
    }
    beat_wake.notify_all();
    // Closing answers every waiting poll: none may outlive the HTTP server.
    for (const auto& s : all_sessions()) close(s, "server stopping");
    {
      std::unique_lock lock(connections_mutex);
      connections_gone.wait_for(lock, std::chrono::seconds(3),
                                [this] { return live_connections == 0; });
    }
    pool->shutdown(exec::ThreadPool::Shutdown::finish_queued);
  });
}

void Core::mark(Response& answer) const {
  for (const auto& [name, value] : options.reply_headers) {
    if (!answer.headers.contains(name)) answer.headers.set(name, value);
  }
}

}  // namespace tarvo::http::socketio
