// The subscription fetch against loopback servers: retries with their live events (watched by
// npm Socket.IO clients, one in the admins' room and one outside it), error statuses, bodies too
// large or too slow, redirects, certificates, character sets; and the choice between a plain
// and a Base64 body.
#include "router/subscription.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/live_rooms.hpp"
#include "http/server.hpp"
#include "http/socketio.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_root.hpp"
#include "support/test_ca.hpp"

namespace tarvo::router {
namespace subscription_it {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;
using tarvo::testing::eventually;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using Lines = std::vector<std::string>;

constexpr const char* kLinks = "vless://a@127.0.0.1:443#one\ntrojan://b@127.0.0.1:443#two\n";

// The links as a subscription server wraps their Base64: lines of 76 characters.
std::string wrapped_base64(const std::string& text) {
  std::string encoded = crypto::b64encode(text), out;
  for (size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\n";
  return out;
}

// Serves the same slow body to every connection on 127.0.239.2: the header, then one byte
// every 100 ms, for as long as the client reads.
class TricklingServer {
 public:
  TricklingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.239.2", &self.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || ::listen(fd_, 8)) {
      throw std::runtime_error("cannot listen on 127.0.239.2");
    }
    socklen_t len = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
    port_ = ntohs(self.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.239.2:" + std::to_string(port_) + "/sub"; }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      char buf[4096];
      (void)::recv(client, buf, sizeof buf, 0);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nvless://";
      bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (open && !stop_) {
        std::this_thread::sleep_for(100ms);
        open = ::send(client, "x", 1, MSG_NOSIGNAL) == 1;
      }
      ::close(client);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class RoutingSubscriptionTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override { timeutil::use_manual_clock(1'700'000'000); }
  void TearDown() override {
    if (channel_) channel_->stop();
    if (panel_) panel_->stop();
    set_subscription_fetch_limits({});
    timeutil::use_system_clock();
  }

  // Fetches on a thread of its own while this one keeps moving the manual clock, so the 3 s
  // pauses pass at once.
  SubscriptionFetch fetch(const std::string& url) {
    auto running = std::async(std::launch::async,
                              [&] { return routing_fetch_subscription(url, channel_.get()); });
    while (running.wait_for(2ms) != std::future_status::ready) timeutil::advance(0.25);
    return running.get();
  }

  // A live channel on 127.0.0.1 whose "join_admin_room" puts a client into the admins' room
  // when its Cookie header says "admin=1".
  void start_channel() {
    channel_ = std::make_unique<http::socketio::Server>();
    channel_->set_request_preparer(
        [](http::Request& r) { r.extras["admin"] = r.header("Cookie") == "admin=1"; });
    channel_->on("join_admin_room",
                 [](http::socketio::Socket& s, const Json&) -> std::optional<Json> {
                   if (std::any_cast<bool>(s.request().extras["admin"])) {
                     s.join(core::ADMIN_NOTIFICATION_ROOM);
                   }
                   return std::nullopt;
                 });
    http::ServerOptions options;
    options.address = "127.0.0.1";
    panel_ = std::make_unique<http::Server>(options, [this](http::Request& r) {
      if (auto answer = channel_->handle(r)) return std::move(*answer);
      return http::Response::error(404);
    });
    panel_->start();
  }

  // A page watching "routing_add_progress" until the test emits "done".
  std::future<proc::Result> watch(const std::string& cookie) {
    std::string url = "http://127.0.0.1:" + std::to_string(panel_->port());
    return std::async(std::launch::async, [url, cookie] {
      return proc::run(
          {TARVO_NODE, TARVO_LIVE_CLIENT_SCRIPT, url, "routing_add_progress"},
          {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH}, {"SCENARIO_COOKIE", cookie}},
           .timeout = 40});
    });
  }
  static Json events_of(std::future<proc::Result>& page) {
    proc::Result result = page.get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Json out = pyjson::loads(result.out);
    EXPECT_FALSE(out.contains("error")) << result.out;
    return out["updates"];
  }

  std::unique_ptr<http::socketio::Server> channel_;
  std::unique_ptr<http::Server> panel_;
};

TEST_F(RoutingSubscriptionTest, FailsTwiceThenServesWrappedBase64WithRetryEventsToAdminsOnly) {
  std::vector<double> seen_at;  // the manual clock at each request
  std::mutex mutex;
  HttpServer server(
      [&](const HttpRequest&) {
        std::lock_guard lock(mutex);
        seen_at.push_back(timeutil::monotonic());
        if (seen_at.size() == 1) return HttpReply{.status = 500};
        if (seen_at.size() == 2) return HttpReply{.close_without_answer = true};
        return HttpReply{.headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                         .body = "\n  " + wrapped_base64(std::string(kLinks) + "\n \n" + kLinks)};
      },
      "127.0.239.1");
  start_channel();
  auto admin = watch("admin=1");
  auto outsider = watch("");
  ASSERT_TRUE(eventually(
      [&] {
        return channel_->session_count() == 2 &&
               channel_->room_size(core::ADMIN_NOTIFICATION_ROOM) == 1;
      },
      30s));

  SubscriptionFetch got = fetch(server.url("/sub?token=x"));
  channel_->emit("done", nullptr);

  ASSERT_TRUE(got.lines) << got.error.value_or("");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(*got.lines, (Lines{"vless://a@127.0.0.1:443#one", "trojan://b@127.0.0.1:443#two",
                               "vless://a@127.0.0.1:443#one", "trojan://b@127.0.0.1:443#two"}));
  std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const HttpRequest& r : requests) {
    EXPECT_EQ(r.target, "/sub?token=x");
    EXPECT_EQ(r.header("User-Agent"), "sing-box");
  }
  EXPECT_GE(seen_at[1] - seen_at[0], 3.0);
  EXPECT_GE(seen_at[2] - seen_at[1], 3.0);
  EXPECT_EQ(pyjson::dumps(events_of(admin)),
            R"([{"stage": "retrying", "attempt": 2}, {"stage": "retrying", "attempt": 3}])");
  EXPECT_EQ(events_of(outsider), Json::array());
}

TEST_F(RoutingSubscriptionTest, ThreeFailedAttemptsGiveTheLastFailure) {
  HttpServer server([](const HttpRequest&) { return HttpReply{.status = 404, .body = "gone"}; },
                    "127.0.239.1");
  SubscriptionFetch got = fetch(server.url("/sub"));
  EXPECT_FALSE(got.lines);
  EXPECT_EQ(got.error, "Could not fetch subscription: the server answered with HTTP status 404");
  EXPECT_EQ(server.request_count(), 3u);

  // An HTTPS server whose certificate nothing here trusts.
  tarvo::testing::TestCa ca;
  HttpServer tls([](const HttpRequest&) { return HttpReply{.body = kLinks}; },
                 ca.issue("127.0.239.3"), "127.0.239.3");
  got = fetch(tls.url("/sub"));
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->starts_with("Could not fetch subscription: ")) << *got.error;
  EXPECT_NE(got.error->find("certificate"), std::string::npos) << *got.error;
  EXPECT_EQ(tls.request_count(), 0u);

  // Nothing listens.
  got = fetch("http://127.0.239.4:9/sub");
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->starts_with("Could not fetch subscription: ")) << *got.error;
}

TEST_F(RoutingSubscriptionTest, BodiesTooLargeOrTooSlowFailTheirAttempts) {
  const std::size_t limit = 10 * 1024 * 1024;
  HttpServer server(
      [&](const HttpRequest& r) {
        std::string body = "vless://";
        body.resize(r.path == "/over" ? limit + 1 : limit, 'x');
        return HttpReply{.body = body};
      },
      "127.0.239.1");
  SubscriptionFetch got = fetch(server.url("/over"));
  EXPECT_EQ(got.error, "Could not fetch subscription: the response body is larger than " +
                           std::to_string(limit) + " bytes");
  EXPECT_EQ(server.request_count(), 3u);
  got = fetch(server.url("/fits"));
  ASSERT_TRUE(got.lines) << got.error.value_or("");
  ASSERT_EQ(got.lines->size(), 1u);
  EXPECT_EQ(got.lines->at(0).size(), limit);

  // A body that keeps coming, a byte at a time, fails at the bound of the whole attempt.
  SubscriptionFetchLimits limits;
  limits.attempt = 1s;
  set_subscription_fetch_limits(limits);
  TricklingServer trickling;
  auto start = std::chrono::steady_clock::now();
  got = fetch(trickling.url());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->starts_with("Could not fetch subscription: ")) << *got.error;
  EXPECT_EQ(trickling.connections(), 3);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 10s);
}

TEST_F(RoutingSubscriptionTest, RedirectsCharsetsAndEmptyBodies) {
  HttpServer server(
      [](const HttpRequest& r) {
        if (r.path.starts_with("/hop/")) {
          int n = std::stoi(r.path.substr(5));
          return n == 0 ? HttpReply{.body = kLinks}
                        : HttpReply::redirect("/hop/" + std::to_string(n - 1));
        }
        if (r.path == "/latin1") {
          return HttpReply{.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}},
                           .body = "vless://a#caf\xe9"};
        }
        return HttpReply{.body = " \r\n\t\n "};
      },
      "127.0.239.1");
  SubscriptionFetch got = fetch(server.url("/hop/10"));
  ASSERT_TRUE(got.lines) << got.error.value_or("");
  EXPECT_EQ(got.lines->size(), 2u);
  got = fetch(server.url("/hop/11"));
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->find("redirect"), std::string::npos) << *got.error;

  got = fetch(server.url("/latin1"));
  ASSERT_TRUE(got.lines) << got.error.value_or("");
  EXPECT_EQ(*got.lines, Lines{"vless://a#caf\u00e9"});

  got = fetch(server.url("/blank"));
  EXPECT_FALSE(got.lines);
  EXPECT_EQ(got.error, "Subscription returned no recognizable outbound links.");
}

TEST(RoutingSubscriptionLines, PlainOrBase64) {
  const std::string links = "vless://a\nss://b\n";
  const std::string padded = crypto::b64encode(links);
  std::string unpadded = padded;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  ASSERT_NE(padded, unpadded);
  // Its "-" characters are skipped: the links decode shifted into noise (and the text realigns
  // only after them, so decoding succeeds).
  const std::string urlsafe = crypto::urlsafe_b64encode("?>>\nvless://a\nss://b\n?>>?>>?>>");
  ASSERT_EQ(urlsafe, "Pz4-CnZsZXNzOi8vYQpzczovL2IKPz4-Pz4-Pz4-");
  struct Case {
    std::string body;
    Lines lines;
  } cases[] = {
      {"vless://a\n\n  ss://b  \r\n\tnot a link", {"vless://a", "ss://b", "not a link"}},
      {padded, {"vless://a", "ss://b"}},
      {unpadded, {"vless://a", "ss://b"}},
      {wrapped_base64(std::string(40, '#') + "\n" + links),
       {std::string(40, '#'), "vless://a", "ss://b"}},
      // The URL-safe alphabet garbles the text: the body comes back as it is.
      {urlsafe, {urlsafe}},
      // No link among the first five lines, and no Base64 of links: the lines as they are.
      {"# one\n# two\n\n# four\n# five\nhy2://late",
       {"# one", "# two", "# four", "# five", "hy2://late"}},
      {"# one\n# two\n# three\n# four\nhy2://fifth",
       {"# one", "# two", "# three", "# four", "hy2://fifth"}},
      {"VLESS://upper", {"VLESS://upper"}},
      // Not ASCII: no Base64 attempt.
      {"d\u00e9j\u00e0", {"d\u00e9j\u00e0"}},
      {"", {}},
      {" \n\t\n", {}},
      // Line ends of every kind.
      {"vless://a\u2028ss://b\x1c"
       "tuic://c\u0085",
       {"vless://a", "ss://b", "tuic://c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routing_subscription_lines(c.body), c.lines) << c.body;
  }
  EXPECT_TRUE(routing_looks_like_links("# a\n# b\n# c\n# d\n hy2://x"));
  EXPECT_FALSE(routing_looks_like_links("# a\n# b\n# c\n# d\n# e\nhy2://x"));
  EXPECT_FALSE(routing_looks_like_links("Trojan://x"));
}

}  // namespace
}  // namespace subscription_it
}  // namespace tarvo::router
