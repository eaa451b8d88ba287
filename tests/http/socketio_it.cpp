#include "http/socketio.hpp"

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"
#include "tls_certs.hpp"

namespace tarvo::http {
namespace {

using pyjson::Json;
using socketio::Socket;
using tarvo::testing::eventually;

class SocketIoTest : public tarvo::testing::TempRootTest {
 protected:
  ~SocketIoTest() override {
    if (channel_) channel_->stop();
    if (http_) http_->stop();
    timeutil::use_system_clock();
  }

  void start(bool secure = false, socketio::Options options = {}) {
    channel_ = std::make_unique<socketio::Server>(options);
    channel_->set_request_preparer(
        [](Request& r) { r.extras["who"] = std::string("prepared for " + r.remote_addr); });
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

  // A raw polling client: the handshake, then the Socket.IO connection; the query of its polls.
  std::string open_polling() {
    auto handshake = call("GET", "EIO=4&transport=polling");
    EXPECT_EQ(handshake.status, 200);
    EXPECT_EQ(handshake.body.substr(0, 1), "0");
    Json open = Json::parse(handshake.body.substr(1), nullptr, false);
    EXPECT_EQ(open.value("upgrades", Json()), Json::array({"websocket"})) << handshake.body;
    std::string sid = open.value("sid", "");
    EXPECT_EQ(sid.size(), 20u);
    std::string query = "EIO=4&transport=polling&sid=" + sid;
    EXPECT_EQ(call("POST", query, "40").body, "ok");
    // The connection answer, then the greeting of the connect handler (in one poll or two).
    std::string got = call("GET", query).body;
    if (got.find("greeting") == std::string::npos) got += "\x1e" + call("GET", query).body;
    EXPECT_TRUE(got.starts_with("40{\"sid\":\"")) << got;
    EXPECT_TRUE(
        got.ends_with("\x1e"
                      R"(42["greeting","hi"])"))
        << got;
    return query;
  }

  std::unique_ptr<socketio::Server> channel_;
  std::unique_ptr<Server> http_;
  std::string base_;
  httpclient::Client client_;
  std::atomic<int> disconnects_{0};
  std::atomic<int> ready_{0};
  std::mutex mutex_;
  std::string joined_;
};

// Every transport carries an event to its handler with the client's data and brings the
// handler's value back to the client's acknowledgement; the server's own event reaches the
// client, and the client's leaving is seen.
void expect_echoes(const Json& result, const std::string& transport, bool secure) {
  ASSERT_TRUE(result.contains("ack")) << result.dump();
  EXPECT_EQ(result["transport"], transport);
  EXPECT_EQ(result["greetings"], Json::array({"hi"}));
  const Json& ack = result["ack"];
  EXPECT_EQ(ack["sid"], result["id"]);
  EXPECT_EQ(ack["data"], (Json{{"n", 1}, {"text", "h\u00e9llo"}}));
  EXPECT_EQ(ack["who"], "prepared for 127.0.0.1");
  EXPECT_EQ(ack["secure"], secure);
}

TEST_F(SocketIoTest, EventsAndAcksOverEveryTransport) {
  start();
  struct Case {
    std::string transports, ends_on;
  };
  int clients = 0;
  for (const Case& c : {Case{"websocket", "websocket"}, Case{"polling", "polling"},
                        Case{"polling,websocket", "websocket"}}) {
    SCOPED_TRACE(c.transports);
    Json result = scenario("echo", c.transports);
    expect_echoes(result, c.ends_on, false);
    ++clients;
    std::string sid = result.value("id", "");
    EXPECT_TRUE(eventually([&] { return disconnects_ == clients; }));
    EXPECT_TRUE(channel_->rooms_of(sid).empty());
  }
}

TEST_F(SocketIoTest, OverTls) {
  start(true);
  for (const std::string transports : {"websocket", "polling,websocket"}) {
    SCOPED_TRACE(transports);
    expect_echoes(scenario("echo", transports), "websocket", true);
  }
}

TEST_F(SocketIoTest, RoomEmitsFromAnotherThreadReachOnlyTheMembers) {
  start();
  std::vector<std::string> rooms_seen;
  std::thread emitter([&] {
    if (!eventually([&] { return channel_->room_size("ops") == 1; }, std::chrono::seconds(20)))
      return;
    {
      std::lock_guard lock(mutex_);
      rooms_seen = channel_->rooms_of(joined_);
    }
    channel_->emit("news", Json{{"n", 1}}, "ops");
    channel_->emit("news", Json{{"n", 2}}, "nobody");
    channel_->emit("done", nullptr);
  });
  Json result = scenario("rooms");
  emitter.join();
  ASSERT_TRUE(result.contains("seen")) << result.dump();
  EXPECT_EQ(result["seen"], Json::parse(R"([[{"n": 1}], []])"));
  std::string member = result["ids"][0];
  std::vector<std::string> expected{"ops", member};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rooms_seen, expected);
  EXPECT_EQ(joined_, member);
  // Leaving empties the room.
  EXPECT_TRUE(eventually([&] { return disconnects_ == 2; }));
  EXPECT_EQ(channel_->room_size("ops"), 0u);
  EXPECT_TRUE(channel_->rooms_of(member).empty());
}

TEST_F(SocketIoTest, StopEndsEveryConnection) {
  for (const std::string transports : {"websocket", "polling"}) {
    SCOPED_TRACE(transports);
    start();
    ready_ = 0;
    disconnects_ = 0;
    Json result;
    std::thread client([&] { result = scenario("held", transports); });
    EXPECT_TRUE(eventually([&] { return ready_ == 1; }, std::chrono::seconds(20)));
    channel_->stop();
    client.join();
    // A polling client between two polls learns of it from its next poll, which fails.
    std::string reason = result.value("reason", "");
    if (transports == "websocket" || reason != "transport error") {
      EXPECT_EQ(reason, "transport close") << result.dump();
    }
    EXPECT_EQ(disconnects_, 1);
    EXPECT_EQ(call("GET", "EIO=4&transport=polling").status, 503);
    http_->stop();
  }
}

TEST_F(SocketIoTest, OtherNamespacesAreRefused) {
  start();
  Json result = scenario("namespace");
  EXPECT_EQ(result["connected"], false);
  EXPECT_EQ(result["message"], "Invalid namespace");
}

TEST_F(SocketIoTest, BadRequestsAreAnsweredLikeTheReferenceServers) {
  start();
  struct Case {
    std::string method, query;
    int status;
    std::string body;
  };
  for (const Case& c : {
           Case{"GET", "EIO=4&transport=polling&sid=nope", 400,
                R"({"code":1,"message":"Session ID unknown"})"},
           Case{"POST", "EIO=4&transport=polling&sid=nope", 400,
                R"({"code":1,"message":"Session ID unknown"})"},
           Case{"GET", "EIO=4&transport=pigeon", 400,
                R"({"code":0,"message":"Transport unknown"})"},
           Case{"GET", "EIO=3&transport=polling", 400,
                R"({"code":5,"message":"Unsupported protocol version"})"},
           Case{"POST", "EIO=4&transport=polling", 400,
                R"({"code":2,"message":"Bad handshake method"})"},
           Case{"GET", "EIO=4&transport=websocket", 400, R"({"code":3,"message":"Bad request"})"},
       }) {
    auto response = call(c.method, c.query);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.query;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.query;
  }
  // Pages of other sites may not open a session; the panel's own pages may, also behind a
  // proxy that names the scheme and host the browser used.
  auto from = [](std::vector<std::pair<std::string, std::string>> fields) {
    httpclient::Headers headers;
    for (auto& [name, value] : fields) headers.add(name, value);
    return headers;
  };
  struct OriginCase {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  for (const OriginCase& c : {
           OriginCase{{{"Origin", "http://elsewhere.test"}}, 403},
           OriginCase{{{"Origin", base_}}, 200},
           OriginCase{{{"Origin", "https://panel.test"},
                       {"X-Forwarded-Proto", "https"},
                       {"X-Forwarded-Host", "panel.test"}},
                      200},
           OriginCase{{{"Origin", "https://elsewhere.test"}, {"X-Forwarded-Proto", "https"}}, 403},
       }) {
    EXPECT_EQ(call("GET", "EIO=4&transport=polling", {}, from(c.headers)).status, c.status)
        << c.headers[0].second;
  }
  httpclient::Request other;
  other.url = base_ + "/socket.io";  // not under the channel's path
  EXPECT_EQ(client_.send(other).status, 404);
}

TEST_F(SocketIoTest, ClientsThatStopAnsweringPingsAreDropped) {
  timeutil::use_manual_clock(1.7e9);
  start(false, {.ping_interval = std::chrono::milliseconds(1000),
                .ping_timeout = std::chrono::milliseconds(500)});
  std::string query = open_polling();
  timeutil::advance(1.0);
  EXPECT_EQ(call("GET", query).body, "2");
  EXPECT_EQ(call("POST", query, "3").body, "ok");
  timeutil::advance(0.9);  // answered: no ping due yet, the poll ends empty
  EXPECT_EQ(call("GET", query).body, "6");
  timeutil::advance(0.2);
  EXPECT_EQ(call("GET", query).body, "2");
  timeutil::advance(0.6);  // this one goes unanswered
  EXPECT_TRUE(eventually([&] { return disconnects_ == 1; }));
  EXPECT_EQ(call("GET", query).status, 400);
}

TEST_F(SocketIoTest, AClientThatFallsBehindIsDroppedWithoutHoldingUpOthers) {
  start(false, {.max_queued = 4});
  std::string slow = open_polling();
  std::string quick = open_polling();
  std::string got;
  for (int i = 0; i < 3; ++i) {
    channel_->emit("tick", i);
    got += call("GET", quick).body + "|";
  }
  EXPECT_EQ(got, R"(42["tick",0]|42["tick",1]|42["tick",2]|)");
  EXPECT_EQ(disconnects_, 0);
  channel_->emit("tick", 3);
  channel_->emit("tick", 4);
  EXPECT_TRUE(eventually([&] { return disconnects_ == 1; }));
  EXPECT_EQ(call("GET", slow).status, 400);
  EXPECT_EQ(call("GET", quick).body,
            "42[\"tick\",3]\x1e"
            "42[\"tick\",4]");
  // Closing the session from the client.
  EXPECT_EQ(call("POST", quick, "1").body, "ok");
  EXPECT_TRUE(eventually([&] { return disconnects_ == 2; }));
}

}  // namespace
}  // namespace tarvo::http
