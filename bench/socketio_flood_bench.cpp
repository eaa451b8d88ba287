// A flood of live-channel handshakes from one loopback client against a panel-like server (16
// workers, the signed session cookie loaded into every session): the resident memory the
// process gains, in total and per handshake, and how many handshakes were refused.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "http/server.hpp"
#include "http/session.hpp"
#include "http/session_cookie.hpp"
#include "http/socketio.hpp"
#include "support/heap_in_use.hpp"

namespace {

using namespace tarvo;

double rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return 0;
}

// A browser's polling handshake: the usual header fields and a page's session cookie.
httpclient::Headers browser_headers(const std::string& cookie) {
  httpclient::Headers headers;
  headers.add("User-Agent",
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/120.0.0.0 Safari/537.36");
  headers.add("Accept", "*/*");
  headers.add("Accept-Language", "en-US,en;q=0.9,fa;q=0.8");
  headers.add("Referer", "http://127.0.0.1/dashboard");
  headers.add("Cookie", "session=" + cookie);
  return headers;
}

// The channel alone on a loopback server, started.
std::unique_ptr<http::Server> serve(http::socketio::Server& channel) {
  http::ServerOptions options;
  options.address = "127.0.0.1";
  auto server = std::make_unique<http::Server>(options, [&channel](http::Request& r) {
    if (auto answer = channel.handle(r)) return std::move(*answer);
    return http::Response::error(404);
  });
  server->start();
  return server;
}

std::string handshake_url(const http::Server& server) {
  return "http://127.0.0.1:" + std::to_string(server.port()) +
         "/socket.io/?EIO=4&transport=polling";
}

void flood(benchmark::State& state, bool signed_in, http::socketio::Options bounds = {}) {
  const std::string key = "flood-secret-key";
  http::Sessions sessions(key);
  pyjson::Json record = {{"csrf_token", std::string(40, 'c')}};
  if (signed_in) {
    record["logged_in"] = true;
    record["username"] = "admin";
    record["user_role"] = "main_admin";
  }
  std::string cookie = http::SessionCookie(key).encode(record);

  http::socketio::Server channel(bounds);
  channel.set_request_preparer([&sessions](http::Request& r) { sessions.load(r); });
  auto server = serve(channel);
  const std::string url = handshake_url(*server);
  httpclient::Client client;
  httpclient::Headers headers = browser_headers(cookie);
  const auto handshakes = static_cast<int>(state.range(0));
  double before = 0, after = 0;
  int refused = 0;
  for (auto _ : state) {
    before = rss_kib();
    for (int i = 0; i < handshakes; ++i) {
      if (client.get(url, headers).status != 200) ++refused;
    }
    after = rss_kib();
  }
  channel.stop();
  server->stop();
  state.counters["rss_before_kib"] = before;
  state.counters["rss_after_kib"] = after;
  state.counters["bytes_per_handshake"] = (after - before) * 1024 / handshakes;
  state.counters["refused"] = refused;
}

void BM_AnonymousHandshakes(benchmark::State& state) {
  flood(state, false);
}
void BM_SignedInHandshakes(benchmark::State& state) {
  flood(state, true);
}

// What every kept session costs, with the session bounds out of the way.
void BM_KeptSessions(benchmark::State& state) {
  const auto all = static_cast<std::size_t>(state.range(0));
  flood(state, false,
        {.max_sessions = all,
         .max_anonymous_sessions = all,
         .max_anonymous_sessions_per_address = all});
}

// The heap that idle anonymous sessions hold: pages of end users whose client connected and read
// its connection answer, with no poll waiting; in total and per session.
void BM_IdleAnonymousSessions(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const auto places = static_cast<std::size_t>(count + 100);
  http::socketio::Server channel({.ping_timeout = std::chrono::seconds(120),
                                  .max_sessions = places,
                                  .max_anonymous_sessions = places,
                                  .max_anonymous_sessions_per_address = places});
  channel.on_connect([](http::socketio::Socket& s) { s.join("user_room_" + s.sid()); });
  auto server = serve(channel);
  const std::string url = handshake_url(*server);
  httpclient::Client client;
  httpclient::Headers headers = browser_headers("");
  int failed = 0;
  // A page: the handshake, the client's connection, its answer read.
  auto open_page = [&] {
    httpclient::Response opened = client.get(url, headers);
    if (opened.status != 200 || !opened.body.starts_with("0{\"sid\":\"")) return ++failed, void();
    std::string sid = opened.body.substr(9);
    const std::string query = url + "&sid=" + sid.substr(0, sid.find('"'));
    httpclient::Request connect;
    connect.method = "POST";
    connect.url = query;
    connect.body = "40";
    connect.headers.add("Content-Type", "text/plain;charset=UTF-8");
    if (client.send(connect).body != "ok" || client.get(query, headers).status != 200) ++failed;
  };
  // The server's, the client's and the allocator's own buffers settle first.
  for (int i = 0; i < 100; ++i) open_page();
  std::size_t before = 0, after = 0;
  for (auto _ : state) {
    before = tarvo::testing::heap_in_use();
    for (int i = 0; i < count; ++i) open_page();
    after = tarvo::testing::heap_in_use();
  }
  state.counters["sessions"] = static_cast<double>(channel.session_count());
  state.counters["failed"] = failed;
  state.counters["heap_kib"] = static_cast<double>(after - before) / 1024;
  state.counters["bytes_per_session"] = static_cast<double>(after - before) / count;
  channel.stop();
  server->stop();
}

BENCHMARK(BM_AnonymousHandshakes)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedInHandshakes)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeptSessions)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleAnonymousSessions)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
