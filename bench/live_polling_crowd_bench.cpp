// Stock Socket.IO clients on long polling, all from one loopback address, against the live
// channel and the HTTP server on their default bounds (the address capped like any other): each
// client sends an event a second while its poll waits and reconnects as the library does. Prints
// what the crowd saw: sessions lost (and per minute), handshakes refused with the channel's 503,
// requests whose connection was closed unanswered (resets).
// Usage: live_polling_crowd_bench [clients [seconds [ms between two clients' starts
// [keep-alive]]]] (120, 60 and 5 by default; keep-alive: each client keeps its connections open
// between requests, as a browser does), with NODE_PATH
// naming a folder that holds the npm socket.io-client (the live-channel tests install one).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "http/server.hpp"
#include "http/socketio.hpp"

using namespace tarvo;

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::stoi(argv[1]) : 120;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 60;
  const std::string stagger = argc > 3 ? argv[3] : "5";
  const std::string keep_alive = argc > 4 ? argv[4] : "";
  const char* node_path = std::getenv("NODE_PATH");
  if (!node_path) {
    std::fprintf(stderr, "NODE_PATH must name the folder holding socket.io-client\n");
    return 2;
  }
  http::socketio::Server channel;
  channel.on("echo", [](http::socketio::Socket&, const pyjson::Json& data) {
    return std::optional<pyjson::Json>(data);
  });
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.worker_threads = 16;
  options.past_share = [&channel](const http::Request& r) { return channel.past_share(r); };
  http::Server server(options, [&channel](http::Request& r) {
    if (auto answer = channel.handle(r)) return std::move(*answer);
    return http::Response::error(404);
  });
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::vector<std::string> crowd{
      "node",
      std::string(TARVO_SOURCE_DIR) + "/tests/http/socketio_client/crowd.js",
      base,
      std::to_string(clients),
      std::to_string(seconds),
      stagger};
  if (!keep_alive.empty()) crowd.push_back(keep_alive);
  auto result = proc::run(
      crowd, {.env = {{"NODE_PATH", node_path}}, .timeout = static_cast<double>(seconds + 30)});
  channel.stop();
  server.stop();
  pyjson::Json figures = pyjson::Json::parse(result.out, nullptr, false);
  if (!result.ok() || !figures.is_object()) {
    std::fprintf(stderr, "the crowd failed: %s%s\n", result.out.c_str(), result.err.c_str());
    return 1;
  }
  const int lost = figures.value("lost", 0);
  std::printf(
      "%d clients, %d s: %d connected at the end, %d sessions lost (%.1f a minute), "
      "%d handshakes refused 503, %d resets, %d other errors, %d acks, %d unanswered\n",
      clients, seconds, figures.value("connected", 0), lost, lost * 60.0 / seconds,
      figures.value("refused", 0), figures.value("resets", 0), figures.value("other", 0),
      figures.value("acks", 0), figures.value("unanswered", 0));
  std::printf("%s\n", figures.dump().c_str());
  return 0;
}
