#pragma once
// The live channel on a real HTTP server on loopback, with the handlers the tests use, and the
// calls of a client: raw polling requests and the npm Socket.IO client's scenarios.
#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "http/server.hpp"
#include "http/session.hpp"
#include "http/session_cookie.hpp"
#include "http/socketio.hpp"
#include "http/tls.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"
#include "tls_certs.hpp"

namespace tarvo::http::socketio_tests {

using pyjson::Json;
using socketio::Socket;
using tarvo::testing::eventually;
using namespace std::chrono_literals;

inline constexpr const char* kSecretKey = "socketio-test-key";
inline constexpr const char* kHandshake = "EIO=4&transport=polling";

class SocketIoTest : public tarvo::testing::TempRootTest {
 protected:
  ~SocketIoTest() override {
    if (channel_) channel_->stop();
    if (http_) http_->stop();
    timeutil::use_system_clock();
  }

  void start(bool secure = false, socketio::Options options = {}, std::size_t http_workers = 16) {
    channel_ = std::make_unique<socketio::Server>(options);
    channel_->set_request_preparer([this](Request& r) {
      sessions_.load(r);
      r.extras["who"] = std::string("prepared for " + r.remote_addr);
    });
    channel_->on_connect([](Socket& s) { s.emit("greeting", "hi"); });
    channel_->on_disconnect([this](Socket&) { ++disconnects_; });
    channel_->on("echo", [](Socket& s, const Json& data) -> std::optional<Json> {
      return Json{{"sid", s.sid()},
                  {"data", data},
                  {"who", std::any_cast<std::string>(s.request().extras["who"])},
                  {"secure", s.request().secure}};
    });
    channel_->on("ready", [this](Socket&, const Json&) -> std::optional<Json> {
      ++ready_;
      return std::nullopt;
    });
    channel_->on("join", [this](Socket& s, const Json& data) -> std::optional<Json> {
      std::lock_guard lock(mutex_);  // joined_ is set before the room shows the member
      joined_ = s.sid();
      s.join(data.at("room").get<std::string>());
      return true;
    });
    ServerOptions server_options;
    server_options.address = "127.0.0.1";
    server_options.port = 0;
    server_options.worker_threads = http_workers;
    server_options.past_share = [this](const Request& r) { return channel_->past_share(r); };
    if (secure) {
      tls::write_pair("/etc/ssl/tarvocore", "127.0.0.1");
      server_options.tls = tls::load_contexts();
    }
    http_ = std::make_unique<Server>(server_options, [this](Request& r) {
      if (auto answer = channel_->handle(r)) return std::move(*answer);
      return Response::error(404);
    });
    http_->start();
    base_ =
        std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(http_->port());
  }

  // Runs a client scenario under node; its one line of JSON.
  Json scenario(const std::string& mode, const std::string& transports = {}) {
    std::vector<std::string> argv{TARVO_NODE, TARVO_SOCKETIO_SCRIPT, mode, base_};
    if (!transports.empty()) argv.push_back(transports);
    auto result =
        proc::run(argv, {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH}}, .timeout = 40});
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    Json out = Json::parse(result.out, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << result.out << result.err;
    EXPECT_FALSE(out.contains("error")) << out.dump();
    return out;
  }

  httpclient::Response call(const std::string& method, const std::string& query,
                            std::string body = {}, httpclient::Headers headers = {}) {
    httpclient::Request request;
    request.headers = std::move(headers);
    request.method = method;
    request.url = base_ + "/socket.io/?" + query;
    request.body = std::move(body);
    request.verify_tls = false;
    return client_.send(request);
  }

  // The header of a browser whose panel session is signed in.
  static httpclient::Headers signed_in() {
    httpclient::Headers headers;
    headers.add("Cookie", "session=" + SessionCookie(kSecretKey).encode({{"logged_in", true}}));
    return headers;
  }

  // A polling handshake; the query of the session's requests ("" when refused).
  std::string handshake(httpclient::Headers headers = {}) {
    auto handshake = call("GET", kHandshake, {}, std::move(headers));
    if (handshake.status != 200) return {};
    EXPECT_EQ(handshake.body.substr(0, 1), "0");
    Json open = Json::parse(handshake.body.substr(1), nullptr, false);
    EXPECT_EQ(open.value("upgrades", Json()), Json::array({"websocket"})) << handshake.body;
    std::string sid = open.value("sid", "");
    EXPECT_EQ(sid.size(), 20u);
    return std::string(kHandshake) + "&sid=" + sid;
  }

  // A raw polling client: the handshake, then the Socket.IO connection; the query of its polls.
  std::string open_polling(httpclient::Headers headers = {}) {
    std::string query = handshake(std::move(headers));
    EXPECT_FALSE(query.empty());
    EXPECT_EQ(call("POST", query, "40").body, "ok");
    // The connection answer, then the greeting of the connect handler, in one poll or more: a
    // poll whose wait runs out first on a busy machine brings only a noop.
    std::string got;
    for (int polls = 0; polls < 50 && got.find("greeting") == std::string::npos; ++polls) {
      std::string body = call("GET", query).body;
      if (body == "6") continue;
      got += (got.empty() ? "" : "\x1e") + body;
    }
    EXPECT_TRUE(got.starts_with("40{\"sid\":\"")) << got;
    EXPECT_TRUE(
        got.ends_with("\x1e"
                      R"(42["greeting","hi"])"))
        << got;
    return query;
  }

  // A poll of a session that goes on in the background.
  std::future<httpclient::Response> poll_later(const std::string& query) {
    return std::async(std::launch::async, [this, query] { return call("GET", query); });
  }
  bool waiting(std::size_t polls) {
    return eventually([&] { return channel_->waiting_polls() == polls; });
  }
  // The only poll of the channel, once it waits.
  std::future<httpclient::Response> waiting_poll(const std::string& query) {
    auto poll = poll_later(query);
    EXPECT_TRUE(waiting(1));
    return poll;
  }

  Sessions sessions_{kSecretKey};
  std::unique_ptr<socketio::Server> channel_;
  std::unique_ptr<Server> http_;
  std::string base_;
  httpclient::Client client_;
  std::atomic<int> disconnects_{0};
  std::atomic<int> ready_{0};
  std::mutex mutex_;
  std::string joined_;
};

}  // namespace tarvo::http::socketio_tests
