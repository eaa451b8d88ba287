/*
 * Drives the HTTP client against real sockets on loopback addresses and checks both what the
 * caller gets back and what the peer received. A typical test starts a server with a handler,
 * sends a Request through a Client, then compares the Response with the server's recorded requests
 * and connection counts. Helpers make the peers a normal server cannot imitate: a port that
 * refuses, a listener that stays silent and one whose queue is full. Timing tests pair a lower
 * bound with a loose upper bound, so they show which limit ended the call. The last two tests need
 * no network and check query encoding and JSON depth on plain values.
 */
#include "base/httpclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/deadline.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "support/http_server.hpp"
#include "support/temp_root.hpp"

namespace tarvo::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using Clock = std::chrono::steady_clock;

// A listening-capable TCP socket bound to address:port (0 = any free port).
int bound_socket(const char* address, std::uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  // A failed bind is recorded as a non-fatal failure and the descriptor is still returned, so the
  // test runs on but ends up marked as failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "bind";
  return fd;
}

// Asks the kernel for the socket's local address, which is how a port picked by binding to 0
// becomes known. The port comes back in host byte order.
std::uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A port on address that nothing listens on (it was free a moment ago).
std::uint16_t free_port(const char* address) {
  int fd = bound_socket(address);
  std::uint16_t port = port_of(fd);
  ::close(fd);
  return port;
}

std::string url_on(const char* address, std::uint16_t port, const char* path = "/") {
  return "http://" + std::string(address) + ":" + std::to_string(port) + path;
}

// A listener with a full accept queue: it drops further SYNs, so connecting to it hangs.
struct FullQueue {
  explicit FullQueue(const char* address) : listener(bound_socket(address)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_of(listener));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    // With a backlog of 0, Linux still queues one completed connection. The filler takes that
    // place and nothing ever accepts it, so the queue stays full. Tests assert ok first, because
    // without the filler in place a connect would succeed instead of hanging.
    ok = ::listen(listener, 0) == 0 &&
         ::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    url = url_on(address, port_of(listener));
  }
  ~FullQueue() {
    ::close(filler);
    ::close(listener);
  }
  // Stays open for the object's whole life: once it is closed, connects would be refused at once
  // rather than hang.
  int listener;
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  bool ok = false;
  std::string url;
};

TEST(HttpClient, GetAndPostJsonWithHeaders) {
  HttpServer server([](const HttpRequest& req) {
    if (req.method == "GET") {
      // The query goes back exactly as it arrived, still encoded, so the test can compare what was
      // on the wire.
      HttpReply reply = HttpReply::json(R"({"status": "ok", "query": ")" + req.query + "\"}");
      reply.headers.emplace_back("X-Agent-Version", "1.4");
      return reply;
    }
    return HttpReply::json(req.body, 201);
  });
  Client client;
  Headers headers;
  headers.add("X-Api-Key", "k1");
  Response got =
      client.get(with_query(server.url("/status"), {{"name", "a b&c"}, {"n", "1"}}), headers);
  // Asserted before the other checks, since status, headers and body mean something only once the
  // peer has answered.
  ASSERT_TRUE(got.answered()) << got.error_text;
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.success());
  // The name is spelled in a different case from the one the server sent: header lookup must
  // ignore case.
  EXPECT_EQ(got.headers.get("x-agent-VERSION"), "1.4");
  EXPECT_EQ(got.headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(got.headers.get("X-Missing"));
  ASSERT_TRUE(got.json());
  // The space became + and the & inside the value became %26, so it cannot be taken for the
  // separator before n=1.
  EXPECT_EQ((*got.json())["query"], "name=a+b%26c&n=1");
  EXPECT_EQ(got.attempts, 1);

  pyjson::Json body = {{"user", "ali"}, {"quota", 5}};
  Response posted = client.post_json(server.url("/users"), body);
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.json(), body);

  auto seen = server.requests();
  // Must be an assertion, because the lines below index the first two entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/status");
  EXPECT_EQ(seen[0].header("x-api-key"), "k1");
  EXPECT_EQ(seen[0].header("Expect"), "");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // Compact output with keys in insertion order: user stays ahead of quota although it sorts after
  // it.
  EXPECT_EQ(seen[1].body, R"({"user":"ali","quota":5})");
}

TEST(HttpClient, OtherMethodsAndErrorStatuses) {
  HttpServer server([](const HttpRequest& req) {
    HttpReply reply;
    // A 404 is still an answer: the loop below expects answered() to hold for DELETE too, as an
    // error status is not a transport error.
    reply.status = req.method == "DELETE" ? 404 : 200;
    // Echoing the method and body shows that both got through, for example PUT with x=1 comes back
    // as "PUT:x=1".
    reply.body = req.method + ":" + req.body;
    return reply;
  });
  Client client;
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"PUT", "x=1", 200, "PUT:x=1"},
      {"PATCH", "", 200, "PATCH:"},
      {"DELETE", "", 404, "DELETE:"},
      {"POST", "", 200, "POST:"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = server.url("/item");
    req.body = c.body;
    Response r = client.send(req);
    EXPECT_TRUE(r.answered()) << c.method << ": " << r.error_text;
    EXPECT_EQ(r.status, c.status) << c.method;
    EXPECT_EQ(r.body, c.answer) << c.method;
  }
}

TEST(HttpClient, ABodySinkTakesOnlyASuccessfulBody) {
  const std::string big(100000, 'b');
  HttpServer server([&big](const HttpRequest& req) {
    if (req.path == "/moved") return HttpReply::redirect("/file");
    if (req.path == "/file") return HttpReply{200, {}, big};
    return HttpReply{404, {}, "missing"};
  });
  Client client;
  std::string sunk;
  Request req;
  req.url = server.url("/moved");
  req.max_redirects = 1;
  // The sink is handed the body in pieces, so it appends. Returning true asks for more, returning
  // false aborts the transfer.
  req.body_sink = [&sunk](std::string_view piece) {
    sunk.append(piece);
    return true;
  };
  Response r = client.send(req);
  EXPECT_TRUE(r.success()) << r.error_text;
  // An exact match also shows that nothing from the redirect hop reached the sink.
  EXPECT_EQ(sunk, big);
  // A body that went to the sink is not kept a second time in the response.
  EXPECT_EQ(r.body, "");

  // Another status keeps its body and gives the sink nothing.
  sunk.clear();
  // The same request is reused, so the sink is still installed when the 404 arrives.
  req.url = server.url("/gone");
  r = client.send(req);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "missing");
  EXPECT_EQ(sunk, "");

  // A sink that refuses ends the transfer.
  req.url = server.url("/file");
  req.body_sink = [](std::string_view) { return false; };
  r = client.send(req);
  EXPECT_EQ(r.error, ErrorKind::other);
  EXPECT_EQ(r.error_text, "the body could not be stored");
}

TEST(HttpClient, RejectsInjectedHeadersAndMethodsUnsent) {
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  Client client;
  Request bad_value;
  bad_value.url = server.url();
  // Sent as it stands, the line break would end X-Name and start a second header, X-Admin.
  bad_value.headers.add("X-Name", "a\r\nX-Admin: 1");
  Request bad_method;
  bad_method.url = server.url();
  // Here the line break would let the method string supply a complete request line of its own.
  bad_method.method = "GET / HTTP/1.1\r\nX:";
  Request bad_scheme;
  // A scheme other than HTTP must be refused as well, or a URL could read a local file.
  bad_scheme.url = "file:///etc/passwd";
  for (const Request* req : {&bad_value, &bad_method, &bad_scheme}) {
    Response r = client.send(*req);
    EXPECT_EQ(r.error, ErrorKind::other) << req->url;
    EXPECT_TRUE(r.body.empty());
  }
  // Zero requests shows that the refusal comes before sending, not from the server's reaction.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ReusesTheConnectionAcrossRequests) {
  HttpServer server([](const HttpRequest&) { return HttpReply{.body = "pong"}; });
  Client client;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.get(server.url("/ping")).body, "pong");
  // Five requests in sequence over one connection: the client must keep it open between calls.
  EXPECT_EQ(server.connection_count(), 1);
  EXPECT_EQ(server.request_count(), 5u);
}

TEST(HttpClient, ServesManyThreadsAtOnce) {
  HttpServer server([](const HttpRequest& req) { return HttpReply{.body = req.query}; });
  Client client;
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. The rest is
    // captured by reference, which holds because the threads are joined before those locals go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string q = std::to_string(t) + "-" + std::to_string(i);
        // Each query is unique to its thread and round, so a response delivered to the wrong
        // thread would not be counted.
        if (client.get(server.url("/?" + q)).body == q) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 10 requests.
  EXPECT_EQ(good.load(), 80);
  EXPECT_LE(server.connection_count(), 8);  // idle connections were reused, not reopened
}

TEST(HttpClient, FailsFastWhenNothingListens) {
  Client client;
  Request req;
  req.url = url_on("127.0.0.3", free_port("127.0.0.3"));
  req.connect_retries = 2;
  auto start = Clock::now();
  Response r = client.send(req);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(r.error, ErrorKind::connect_failed);
  EXPECT_FALSE(r.error_text.empty());
  EXPECT_EQ(r.status, 0);
  // The first try plus 2 retries.
  EXPECT_EQ(r.attempts, 3);

  // The deadline bounds all attempts together.
  req.connect_retries = 1000;
  req.retry_delay = 50ms;
  req.deadline = 300ms;
  start = Clock::now();
  r = client.send(req);
  EXPECT_LT(Clock::now() - start, 1500ms);
  // Running out of time between refused connects still reports the connect failure, not a
  // time-out.
  EXPECT_EQ(r.error, ErrorKind::connect_failed);
  EXPECT_GT(r.attempts, 1);
  // 300 ms holds at most six delays of 50 ms, which with the first try makes 7 attempts.
  EXPECT_LE(r.attempts, 7);
}

TEST(HttpClient, ConnectRetriesReachAServerThatStartsLate) {
  const char* address = "127.0.0.3";
  std::uint16_t port = free_port(address);
  // Keeps the late server alive until the client has its response. The wait is capped at 10 s so
  // that the thread can end regardless.
  std::promise<void> served;
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    HttpServer server([](const HttpRequest&) { return HttpReply{.body = "up"}; }, address, port);
    served.get_future().wait_for(10s);
    // The earlier refused connects never reached a server, so just the final attempt counts as a
    // request.
    EXPECT_EQ(server.request_count(), 1u);
  });
  Client client;
  Request req;
  req.url = url_on(address, port);
  // 50 retries 50 ms apart give about 2.5 s, well beyond the 300 ms before the server starts.
  req.connect_retries = 50;
  req.retry_delay = 50ms;
  Response r = client.send(req);
  // Must come before the join, which would otherwise sit out the server thread's 10 s wait.
  served.set_value();
  late.join();
  EXPECT_EQ(r.body, "up") << r.error_text;
  EXPECT_GT(r.attempts, 1);
}

TEST(HttpClient, ConnectTimeOutIsAConnectFailureAndRetried) {
  FullQueue full("127.0.0.4");
  ASSERT_TRUE(full.ok);

  Client client;
  Request req;
  req.url = full.url;
  req.connect_timeout = 200ms;
  req.connect_retries = 1;
  auto start = Clock::now();
  Response r = client.send(req);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.error, ErrorKind::connect_failed) << r.error_text;
  EXPECT_EQ(r.attempts, 2);
  // Two attempts of 200 ms each: the time-out applies to each connect, not to their sum.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
}

TEST(HttpClient, NeverSendsARequestTwice) {
  // The peer reads the request and hangs up: it may have acted on it, so no retry.
  HttpServer server([](const HttpRequest&) { return HttpReply{.close_without_answer = true}; });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.url("/restart");
  req.connect_retries = 3;
  Response r = client.send(req);
  EXPECT_EQ(r.error, ErrorKind::other);
  // connect_retries covers failures to connect. Here the connection was made, so the three retries
  // stay unused.
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, NeverResendsOnAFreshConnectionWhenAReusedOneDrops) {
  std::atomic<int> calls = 0;
  HttpServer server([&](const HttpRequest&) {
    // The first answer leaves a connection to reuse, and the second request is then dropped
    // without a reply.
    return ++calls == 1 ? HttpReply{.body = "first"} : HttpReply{.close_without_answer = true};
  });
  Client client;
  EXPECT_EQ(client.get(server.url("/a")).body, "first");
  Request req;
  req.url = server.url("/b");
  req.connect_retries = 3;
  Response r = client.send(req);
  EXPECT_EQ(r.error, ErrorKind::other);
  // One request for /a and one for /b. A silent resend of /b would make it 3.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpClient, ReadInactivityTimeOut) {
  HttpServer server([](const HttpRequest& req) {
    return HttpReply{.body = "late", .delay = req.path == "/slow" ? 3000ms : 100ms};
  });
  Client client;
  Request req;
  req.url = server.url("/slow");
  req.read_timeout = 300ms;
  req.connect_retries = 2;
  auto start = Clock::now();
  Response r = client.send(req);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.error, ErrorKind::timed_out);
  EXPECT_GE(took, 300ms);
  // Less than the server's 3000 ms delay, so the client gave up by itself.
  EXPECT_LT(took, 2000ms);
  // A read time-out is not retried even with connect_retries set, since the request has already
  // been delivered.
  EXPECT_EQ(server.request_count(), 1u);

  req.url = server.url("/quick");
  req.read_timeout = 2000ms;
  EXPECT_EQ(client.send(req).body, "late");
}

TEST(HttpClient, OverallDeadline) {
  HttpServer server([](const HttpRequest&) { return HttpReply{.delay = 3000ms}; });
  Client client;
  Request req;
  req.url = server.url();
  // With no positive read time-out set and the reply 3000 ms away, the call still has to end near
  // the 300 ms deadline.
  req.read_timeout = 0ms;
  req.deadline = 300ms;
  auto start = Clock::now();
  Response r = client.send(req);
  EXPECT_EQ(r.error, ErrorKind::timed_out);
  EXPECT_LT(Clock::now() - start, 2000ms);
}

TEST(HttpClient, TheThreadDeadlineEndsTheCall) {
  // A listener that takes the connection and never answers.
  int listener = bound_socket("127.0.0.6");
  // The kernel completes the handshake for queued connections without any accept call, so the
  // client connects, sends and then waits.
  ASSERT_EQ(::listen(listener, 8), 0);
  Client client;
  Request req;
  req.url = url_on("127.0.0.6", port_of(listener));
  req.read_timeout = 5000ms;  // longer than the deadlines below
  {
    // The request carries no deadline of its own: the client has to pick up the one set for the
    // current thread.
    deadline::Scope scope(300ms);
    auto start = Clock::now();
    Response r = client.send(req);
    auto took = Clock::now() - start;
    EXPECT_EQ(r.error, ErrorKind::timed_out) << r.error_text;
    // Slightly under 300 ms, because the scope starts counting before the clock is read.
    EXPECT_GE(took, 280ms);
    EXPECT_LT(took, 1000ms);
  }
  {
    // 30 s is far beyond the bound checked below, so an early end can come only from stop().
    deadline::Scope scope(30s);
    // The stopper runs on another thread, so it gets its own shared reference to this scope's
    // state.
    std::shared_ptr<deadline::State> state = scope.state();
    std::thread stopper([state] {
      std::this_thread::sleep_for(150ms);
      state->stop();
    });
    auto start = Clock::now();
    Response r = client.send(req);
    stopper.join();
    EXPECT_EQ(r.error, ErrorKind::timed_out) << r.error_text;
    EXPECT_LT(Clock::now() - start, 1000ms);
    // Once it has passed, nothing is sent.
    Response late = client.send(req);
    EXPECT_EQ(late.error, ErrorKind::timed_out);
    // No attempt is even counted, as the stopped scope is still in force.
    EXPECT_EQ(late.attempts, 0);
  }
  ::close(listener);
}

TEST(HttpClient, TheThreadDeadlineBoundsTheConnect) {
  FullQueue full("127.0.0.7");
  ASSERT_TRUE(full.ok);
  Client client;
  Request req;
  req.url = full.url;
  req.connect_timeout = 10000ms;
  req.connect_retries = 5;
  deadline::Scope scope(300ms);
  auto start = Clock::now();
  Response r = client.send(req);
  // Accepts any error kind, because what matters is that the 300 ms scope overrides a 10 s connect
  // time-out and five retries.
  EXPECT_NE(r.error, ErrorKind::none);
  EXPECT_LT(Clock::now() - start, 1000ms);
}

TEST(HttpClient, SendsThroughAnHttpProxy) {
  // The proxy answers itself: the request must reach it in absolute form.
  HttpServer proxy([](const HttpRequest& req) { return HttpReply{.body = "via " + req.target}; });
  Client client;
  Request req;
  // Nothing has to listen at this address, as the request goes to the proxy instead.
  req.url = url_on("127.0.0.2", 9, "/x?y=1");
  req.proxy = proxy.url("");
  Response r = client.send(req);
  EXPECT_EQ(r.body, "via http://127.0.0.2:9/x?y=1") << r.error_text;
  ASSERT_EQ(proxy.request_count(), 1u);
  // Host names the target, not the proxy.
  EXPECT_EQ(proxy.requests()[0].header("Host"), "127.0.0.2:9");
}

TEST(HttpClient, EnvironmentProxyOnlyWhenAsked) {
  HttpServer proxy([](const HttpRequest& req) { return HttpReply{.body = "via " + req.target}; });
  HttpServer direct([](const HttpRequest&) { return HttpReply{.body = "direct"}; }, "127.0.0.2");
  std::string proxy_url = proxy.url("");
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  Client client;
  Request req;
  req.url = direct.url("/x");
  // The variable is already set here, yet a request that did not opt in must go direct.
  Response plain = client.send(req);
  req.environment_proxy = true;
  Response proxied = client.send(req);
  ::unsetenv("http_proxy");
  // The checks come after the variable is removed, so it does not leak into later tests.
  EXPECT_EQ(plain.body, "direct") << plain.error_text;
  EXPECT_EQ(proxied.body, "via " + direct.url("/x")) << proxied.error_text;
}

TEST(HttpClient, FollowsRedirectsUpToItsLimit) {
  // /hop/<n> sends to /hop/<n-1>; /hop/0 answers.
  HttpServer server([](const HttpRequest& req) {
    // Drops the five characters of "/hop/", so "/hop/3" gives 3.
    int n = std::stoi(req.path.substr(5));
    if (n == 0) return HttpReply{.body = "arrived"};
    return HttpReply::redirect("/hop/" + std::to_string(n - 1));
  });
  Client client;
  Request req;
  req.url = server.url("/hop/1");
  EXPECT_EQ(client.send(req).status, 302) << "not followed unless asked";
  req.max_redirects = 3;
  Response three = client.send(req);
  EXPECT_EQ(three.status, 200);
  EXPECT_EQ(three.body, "arrived");
  // Three hops use up the limit exactly. /hop/4 below needs a fourth and must end in an error, not
  // in the last 302.
  req.url = server.url("/hop/3");
  EXPECT_EQ(client.send(req).body, "arrived");
  req.url = server.url("/hop/4");
  Response four = client.send(req);
  EXPECT_EQ(four.error, ErrorKind::other);
  EXPECT_NE(four.error_text.find("redirect"), std::string::npos) << four.error_text;
}

TEST(HttpClient, RefusesABodyOverItsLimit) {
  HttpServer server([](const HttpRequest& req) {
    // 4096 bytes sit exactly on the limit and must pass, while 5000 exceed it.
    HttpReply reply{.body = std::string(req.path == "/big" ? 5000 : 4096, 'x')};
    if (req.path == "/gz") {
      // 4097 zero bytes, gzip-compressed: the limit counts what the body decompresses to.
      reply.body = proc::run({"bash", "-c", "head -c 4097 /dev/zero | gzip -c"}).out;
      // Tells the client to decompress. The compressed form is far below 4096 bytes, so a limit on
      // received bytes would miss it.
      reply.headers = {{"Content-Encoding", "gzip"}};
    }
    return reply;
  });
  Client client;
  Request req;
  req.max_body_bytes = 4096;
  req.url = server.url("/fits");
  EXPECT_EQ(client.send(req).body.size(), 4096u);
  for (const char* path : {"/big", "/gz"}) {
    req.url = server.url(path);
    Response r = client.send(req);
    EXPECT_EQ(r.error, ErrorKind::other) << path;
    EXPECT_EQ(r.error_text, "the response body is larger than 4096 bytes") << path;
  }
}

TEST(HttpClient, UploadsMultipartForms) {
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.url("/upload");
  req.form = {{.name = "note", .data = "hello"},
              {.name = "file",
               .data = std::string("a\0b", 3),
               .filename = "backup.tar.gz",
               .content_type = "application/gzip"}};
  ASSERT_TRUE(client.send(req).success());
  HttpRequest got = server.requests().at(0);
  EXPECT_TRUE(got.header("Content-Type").starts_with("multipart/form-data; boundary="));
  // A part without a filename or content type has its blank line straight after the name.
  EXPECT_NE(got.body.find("name=\"note\"\r\n\r\nhello\r\n"), std::string::npos);
  // The explicit length 3 keeps the zero byte, which a plain C string would cut off after "a".
  EXPECT_NE(got.body.find("name=\"file\"; filename=\"backup.tar.gz\"\r\nContent-Type: "
                          "application/gzip\r\n\r\n" +
                          std::string("a\0b", 3)),
            std::string::npos);
}

TEST(HttpClient, TlsVerificationCanBeSwitchedOff) {
  testing::TempRoot root;
  std::string key = root.dir() + "/key.pem";
  std::string cert = root.dir() + "/cert.pem";
  auto made = proc::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                         "-subj", "/CN=127.0.0.5", "-days", "1"});
  ASSERT_TRUE(made.ok()) << made.err;
  std::uint16_t port = free_port("127.0.0.5");
  // Serves a status page to two connections, then exits.
  std::thread server([&] {
    proc::Options options;
    // Ends s_server if the two connections never come, so the join below cannot wait forever.
    options.timeout = 30;
    proc::run({"openssl", "s_server", "-accept", "127.0.0.5:" + std::to_string(port), "-cert", cert,
               "-key", key, "-www", "-naccept", "2", "-quiet"},
              options);
  });
  Client client;
  Request req;
  req.url = "https://127.0.0.5:" + std::to_string(port) + "/";
  // 100 retries at 50 ms allow about 5 s for it to start. Refused connects do not use up its two
  // connections.
  req.connect_retries = 100;  // until s_server listens
  req.retry_delay = 50ms;
  Response verified = client.send(req);
  // The failed verification must not be retried, or it would take the connection meant for the
  // second request.
  EXPECT_EQ(verified.error, ErrorKind::other);
  EXPECT_NE(verified.error_text.find("certificate"), std::string::npos) << verified.error_text;
  req.verify_tls = false;
  Response unverified = client.send(req);
  // Returns once s_server has served its second connection and exited.
  server.join();
  EXPECT_EQ(unverified.status, 200) << unverified.error_text;
}

TEST(HttpClientText, QueryAndFormEncoding) {
  struct Case {
    const char* url;
    std::vector<std::pair<std::string, std::string>> params;
    const char* out;
  } cases[] = {
      {"http://h/p", {{"a", "1"}, {"b", "x y"}}, "http://h/p?a=1&b=x+y"},
      {"http://h/p?z=0", {{"k", "ä/&="}}, "http://h/p?z=0&k=%C3%A4%2F%26%3D"},
      {"http://h/p?", {{"t", "-_.~"}}, "http://h/p?t=-_.~"},
      {"http://h/p#frag", {{"a", ""}}, "http://h/p?a=#frag"},
      {"http://h/p", {}, "http://h/p"},
  };
  // The cases cover the joins: & after an existing query, nothing after a bare ?, parameters
  // placed before a fragment, and an unchanged URL for an empty list. In values a space becomes +,
  // ä becomes its two UTF-8 bytes %C3%A4, and -_.~ stay as they are.
  for (const auto& c : cases) EXPECT_EQ(with_query(c.url, c.params), c.out) << c.url;
}

// A peer's answer is read with the depth limit of every outside JSON.
TEST(HttpClientText, JsonBodiesNestedPastTheLimitAreNotJson) {
  // A depth of 2 gives "[[]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Response response;
  response.body = nested(pyjson::kMaxDepth);
  EXPECT_TRUE(response.json());
  // One level past the limit checks the boundary. 150000 levels check that very deep input is
  // turned down without exhausting the stack.
  for (int depth : {pyjson::kMaxDepth + 1, 150000}) {
    response.body = nested(depth);
    EXPECT_FALSE(response.json()) << depth;
  }
  response.body = "{\"a\": [1, 2]}";
  EXPECT_EQ(response.json(), pyjson::Json::parse(R"({"a": [1, 2]})"));
}

}  // namespace
}  // namespace tarvo::httpclient
