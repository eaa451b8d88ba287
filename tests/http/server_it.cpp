/*
 * Runs a live HTTP server on the loopback address and checks the replies that come back over real
 * sockets. A test usually adds routes to the fixture's router_, fills in a ServerOptions when it
 * needs small limits or short time-outs, calls start, and then sends its requests. Ordinary
 * requests go through client_ or post; where exact bytes, split writes or an unfinished request
 * matter, the test uses exchange, raw_exchange or its own asio socket. Handlers and hooks run
 * while the test thread waits, so promises, atomics and polling tie the two sides together. What a
 * handler captures by reference has to outlive the requests that reach it.
 */
#include "http/server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/httpclient.hpp"
#include "http/app.hpp"
#include "http/error.hpp"
#include "http/files.hpp"
#include "http/upgraded.hpp"
#include "server_fixture.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/slow_flood.hpp"
#include "support/temp_root.hpp"

namespace tarvo::http {
namespace {

using httpclient::Client;

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersRoutingErrors) {
  // The handler answers with the client's port as the server sees it, which makes the connection
  // itself visible in the body: a reconnect would normally show a different port.
  router_.add({"GET"}, "/who", "who",
              [](Request& r) { return Response(std::to_string(r.remote_port)); });
  router_.add({"POST"}, "/only-post", "only_post", [](Request&) { return Response("p"); });
  start();
  auto first = client_.get(url("/who"));
  auto second = client_.get(url("/who"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, second.body);  // the same client port: one connection

  // The path is known but the method is not, so the answer is 405 and not 404. Allow lists OPTIONS
  // as well, though the route was added for POST alone.
  auto wrong = client_.get(url("/only-post"));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers.get("Allow"), "OPTIONS, POST");
  EXPECT_EQ(client_.get(url("/nowhere")).status, 404);

  // No HEAD route was added: the GET route answers it, with the same status and the body left out.
  httpclient::Request head;
  head.method = "HEAD";
  head.url = url("/who");
  auto answered = client_.send(head);
  EXPECT_EQ(answered.status, 200);
  EXPECT_TRUE(answered.body.empty());
}

// The slow handler waits for the fast one to run, so it can answer "overtaken" only if the server
// runs both at once. If requests were served one at a time, /slow would sit out its 10 seconds and
// answer "alone".
TEST_F(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  std::promise<void> fast_done;
  // A shared_future can be copied into the handler, which a plain future, being move-only, does
  // not allow.
  auto fast_seen = fast_done.get_future().share();
  router_.add({"GET"}, "/slow", "slow", [fast_seen](Request&) {
    bool overtaken = fast_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return Response(overtaken ? "overtaken" : "alone");
  });
  router_.add({"GET"}, "/fast", "fast", [&fast_done](Request&) {
    // A promise can be set once; a second request to /fast would throw here, so the test sends
    // exactly one.
    fast_done.set_value();
    return Response("fast");
  });
  start();
  auto slow = std::async(std::launch::async, [this] {
    // A client of its own gives the slow request a separate connection and keeps client_ in the
    // hands of the test thread.
    Client own;
    return own.get(url("/slow")).body;
  });
  // Gives /slow time to reach its handler before /fast is sent, so that the two really overlap.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client_.get(url("/fast")).body, "fast");
  EXPECT_EQ(slow.get(), "overtaken");
}

// Nonblocking requests are answered on the socket thread, so a worker pool taken up by slow
// handlers does not hold them up; the rest still wait for a worker.
TEST_F(ServerTest, InlineAnswersDoNotWaitForBusyWorkers) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> slow_started{0};
  router_.add({"GET"}, "/slow", "slow", [&slow_started, released](Request&) {
    ++slow_started;
    // The wait is bounded so that a failed assertion below still ends the test: the future from
    // std::async blocks in its destructor until this request has been answered.
    released.wait_for(std::chrono::seconds(10));
    return Response("slow");
  });
  router_.add({"GET"}, "/quick", "quick", [](Request&) { return Response("quick"); });
  // The route is marked by its endpoint name, the third argument of add, not by its path.
  router_.set_nonblocking("quick", always_nonblocking);
  router_.add({"GET"}, "/plain", "plain", [](Request&) { return Response("plain"); });
  ServerOptions options;
  // With a single worker, one blocked handler takes up the whole pool.
  options.worker_threads = 1;
  options.try_inline = [this](Request& r) { return app_.handle_inline(r); };
  start(options);
  auto slow = std::async(std::launch::async, [this] { return Client().get(url("/slow")).body; });
  // Waits up to 200 x 10 ms = 2 s for the slow handler to be running. Until then the worker is
  // still free, and a quick answer to /quick would prove nothing.
  for (int i = 0; i < 200 && slow_started == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slow_started, 1);
  auto quick = client_.get(url("/quick"));
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  auto plain = std::async(std::launch::async, [this] { return Client().get(url("/plain")).body; });
  // The counterpart of /quick: this route was not marked nonblocking, so it must still be queued
  // after 300 ms while the worker is held.
  EXPECT_EQ(plain.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Must come before the two get calls, which would otherwise wait until the slow handler's own 10
  // seconds ran out.
  release.set_value();
  EXPECT_EQ(slow.get(), "slow");
  EXPECT_EQ(plain.get(), "plain");
}

// A response with deferred set is completed later through its Respond, and the worker is given
// back in the meantime. With one worker and four unanswered requests, /now can be served only if
// that holds.
TEST_F(ServerTest, DeferredAnswersHoldNoWorker) {
  WaitingAnswers waiting;
  waiting.route(router_, "/wait");
  router_.add({"GET"}, "/forgotten", "forgotten", [](Request&) {
    Response later;
    later.deferred = [](Respond) {};  // drops the Respond without answering
    return later;
  });
  router_.add({"GET"}, "/now", "now", [](Request&) { return Response("now"); });
  ServerOptions options;
  options.worker_threads = 1;
  start(options);
  // More waiting answers than workers: every one of them still leaves the pool free.
  std::vector<std::future<httpclient::Response>> waits;
  for (int i = 0; i < 4; ++i) {
    // Each request has its own thread and client, because get blocks until the deferred answer
    // arrives.
    waits.push_back(std::async(std::launch::async, [this] {
      Client own;
      return own.get(url("/wait"));
    }));
  }
  // All four must be waiting before /now is sent and before answer is called; otherwise the pool
  // might be free merely because the requests had not come yet.
  ASSERT_TRUE(waiting.waiting(4));
  EXPECT_EQ(client_.get(url("/now")).body, "now");
  // The indexes 0 to 3 give "answer 0" or "answer 1". Requests arrive in no fixed order, so the
  // loop below accepts either text for any of them.
  waiting.answer([](std::size_t i) { return Response("answer " + std::to_string(i % 2)); });
  // A second round of answers must change nothing: no reply below may read "ignored".
  waiting.answer([](std::size_t) { return Response("ignored"); });
  for (auto& w : waits) {
    auto reply = w.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == "answer 0" || reply.body == "answer 1") << reply.body;
  }
  // A Respond dropped without being called turns into a 500, so the client is not left waiting.
  EXPECT_EQ(client_.get(url("/forgotten")).status, 500);
}

TEST_F(ServerTest, BodyLimitAnswers413WithoutReadingTheBody) {
  router_.add({"POST"}, "/up", "up",
              [](Request& r) { return Response(std::to_string(r.data().size())); });
  ServerOptions options;
  // The limit is inclusive: a body of 65536 bytes is taken and one of 65537 is refused.
  options.max_body = 65536;
  start(options);
  EXPECT_EQ(post("/up", std::string(65536, 'a'), "text/plain").body, "65536");
  EXPECT_EQ(post("/up", std::string(65537, 'a'), "text/plain").status, 413);
  // Large enough for the client to wait for "100 Continue", which never comes.
  EXPECT_EQ(post("/up", std::string(2 << 20, 'a'), "text/plain").status, 413);
  // After the refusals the same client can still post and be answered.
  EXPECT_EQ(post("/up", "ok", "text/plain").body, "2");
}

TEST_F(ServerTest, MultipartUploadBeyondTheThresholdGoesToATemporaryFile) {
  std::string data(300000, '\0');
  // The bytes run through 0 to 250 in a cycle of 251, zeros and values above 127 included. That
  // length is no divisor of a power of two, so a block that is lost or moved at a buffer boundary
  // shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  router_.add({"POST"}, "/upload", "upload", [&](Request& r) {
    const UploadedFile* f = r.files().get("backup");
    if (!f) return Response("no file", 400);
    // The comparison is made in the handler, while the upload's data is at hand; the reply carries
    // just the verdict.
    bool same = f->data.view() == data;
    return Response(r.form().value("kind") + " " + f->filename + " " + f->content_type + " " +
                    (f->data.in_file() ? "file" : "memory") + " " + (same ? "same" : "differs") +
                    " " + (r.body.in_file() ? "spooled" : "held"));
  });
  ServerOptions options;
  // Two separate limits: this one is for the raw request body, the form's is for its parsed parts.
  // The 300000 byte upload passes both, hence "spooled" for the body and "file" for the part.
  options.body_memory_limit = 100000;
  options.form.memory_limit = 65536;
  start(options);
  httpclient::Request request;
  request.method = "POST";
  request.url = url("/upload");
  request.form = {{"kind", "full"}, {"backup", data, "b.db", "application/octet-stream"}};
  auto answer = client_.send(request);
  EXPECT_EQ(answer.body, "full b.db application/octet-stream file same spooled");
}

TEST_F(ServerTest, JsonErrorsAndThrowingHandlers) {
  router_.add({"POST"}, "/json", "json", [](Request& r) { return Response::json(r.json()); });
  // The return type is spelled out because a body that only throws would be deduced as void.
  router_.add({"GET"}, "/boom", "boom",
              [](Request&) -> Response { throw std::runtime_error("failed"); });
  start();
  auto ok = post("/json", "{\"b\": 1, \"a\": \"\xc3\xa9\"}", "application/json");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"a\":\"\\u00e9\",\"b\":1}\n");
  EXPECT_EQ(post("/json", "{\"a\":", "application/json").status, 400);
  // The body is valid JSON here, so the 415 comes from the content type alone.
  EXPECT_EQ(post("/json", "{}", "text/plain").status, 415);
  auto failed = client_.get(url("/boom"));
  EXPECT_EQ(failed.status, 500);
  // The text of the exception must stay out of the reply.
  EXPECT_EQ(failed.body.find("failed"), std::string::npos);
}

// Query values are percent-decoded before the handler sees them, so %0d%0a reaches the header as a
// real line break. Such a response is replaced by a 500 as a whole, instead of being sent with the
// value cut or altered.
TEST_F(ServerTest, HeadersWithControlCharactersAreNeverSent) {
  router_.add({"GET"}, "/named", "named", [](Request& r) {
    Response reply("file");
    reply.headers.set("Content-Disposition", "attachment; filename=" + r.args().value("v"));
    return reply;
  });
  router_.add({"GET"}, "/go", "go",
              [](Request& r) { return Response::redirect("/to/" + r.args().value("v")); });
  router_.add({"GET"}, "/header-name", "header_name", [](Request&) {
    Response reply("x");
    // Here the line break is in the field's name: names are checked as well as values.
    reply.headers.set("X-A\r\nSet-Cookie", "pwn=1");
    return reply;
  });
  start();
  // Control characters are refused, from %00 up to %1f and also %7f, with tab (%09) as the
  // exception. Space and bytes from %80 up pass, so UTF-8 text is still sent.
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/named?v=x%0d%0aSet-Cookie:%20pwn=1", 500},
      {"/named?v=x%0aSet-Cookie:%20pwn=1", 500},
      {"/named?v=x%0dSet-Cookie:%20pwn=1", 500},
      {"/named?v=a%00b", 500},
      {"/named?v=a%01b", 500},
      {"/named?v=a%7fb", 500},
      {"/named?v=a%09b%20c", 200},
      // At every place of a long value: within its words and in its tail.
      {"/named?v=abcdefghijklmnopqrstuvwxy%7f", 500},
      {"/named?v=abcdefghijk%1fz", 500},
      {"/named?v=abcdefghijklmnopqrstuvwxyzabcdefghij%01", 500},
      {"/named?v=%09%09%09%09%09%09%09%09%09%09%09x", 200},
      {"/named?v=%FF%80%9F%A0%E0%7E%FE%81%C2%A0%20%21", 200},
      {"/named?v=%C3%A9t%C3%A9", 200},
      {"/go?v=x%0d%0aSet-Cookie:%20pwn=1", 500},
      {"/go?v=fine", 302},
      {"/header-name", 500},
  };
  for (const Case& c : cases) {
    // The reply is looked at as raw bytes because a client that parses headers would hide how the
    // lines were split on the wire.
    tarvo::testing::RawReply raw = tarvo::testing::raw_exchange(
        "127.0.0.1", server_->port(),
        std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(raw.bytes.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << c.target << ": " << raw.bytes.substr(0, 40);
    // This holds for the 500 replies too: they must not repeat the refused value.
    EXPECT_EQ(raw.bytes.find("pwn"), std::string::npos) << c.target;
  }
}

TEST_F(ServerTest, FilesWithRangesAndStaticFolders) {
  std::string content;
  // The alphabet repeated over 100000 bytes makes a slice's text depend on its offset: bytes 10 to
  // 19 are "klmnopqrst" and the last five are "zabcd".
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  root_.write("/root/static/app.css", content);
  // Lies next to the static folder, not in it, and serves as the target of the ".." request below.
  root_.write("/root/secret.txt", "secret");
  root_.write("/root/static/fonts/icons.woff2", "wOF2");
  router_.add({"GET"}, "/download", "download", [this](Request& r) {
    return send_file(r, root_.path("/root/static/app.css"),
                     {.download_name = "گزارش.css", .as_attachment = true});
  });
  add_static_route(router_, "/static", root_.path("/root/static"));
  start();

  httpclient::Headers range;
  // Both ends of a byte range count, from zero: 10-19 is ten bytes.
  range.add("Range", "bytes=10-19");
  auto part = client_.get(url("/download"), range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(10, 10));
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 10-19/100000");
  // The name goes out twice: filename keeps just its ASCII part, ".css", while filename* has the
  // full name as percent-encoded UTF-8, two bytes for each of the five letters.
  EXPECT_EQ(part.headers.get("Content-Disposition"),
            "attachment; filename=.css; filename*=UTF-8''%DA%AF%D8%B2%D8%A7%D8%B1%D8%B4.css");
  httpclient::Headers tail;
  // A range without a start counts from the end: the last five bytes.
  tail.add("Range", "bytes=-5");
  EXPECT_EQ(client_.get(url("/download"), tail).body, content.substr(content.size() - 5));
  httpclient::Headers beyond;
  // The last byte has the number 99999, so a range from 100000 begins just past the file and
  // cannot be met.
  beyond.add("Range", "bytes=100000-");
  EXPECT_EQ(client_.get(url("/download"), beyond).status, 416);

  auto whole = client_.get(url("/static/app.css"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.headers.get("Content-Type"), "text/css; charset=utf-8");
  // %2e%2e decodes to "..", which would lead to secret.txt. That file exists, so the 404 shows
  // that the path was refused, not that nothing was found.
  EXPECT_EQ(client_.get(url("/static/%2e%2e/secret.txt")).status, 404);
  EXPECT_EQ(client_.get(url("/static/missing.css")).status, 404);
  // Fonts may be shared with pages of other origins; other files say nothing of it.
  EXPECT_FALSE(whole.headers.get("Access-Control-Allow-Origin"));
  auto font = client_.get(url("/static/fonts/icons.woff2"));
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.headers.get("Access-Control-Allow-Origin"), "*");
}

// The clash shows up when the second server starts, not when it is constructed, and as a type of
// its own that carries the port, so that a caller can tell it from other failures.
TEST_F(ServerTest, TakenPortIsItsOwnError) {
  start();
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = server_->port();
  Server second(options, [](Request&) { return Response("x"); });
  try {
    second.start();
    FAIL() << "started on a taken port";
  } catch (const PortInUse& e) {
    EXPECT_EQ(e.port(), server_->port());
  }
}

TEST_F(ServerTest, AHeaderHasOneDeadlineHoweverSlowlyItsBytesCome) {
  ServerOptions options;
  // The two time-outs are far apart on purpose: a close within the 3 seconds allowed below can
  // come from header_timeout but not from the 30 second io_timeout.
  options.header_timeout = std::chrono::milliseconds(400);
  options.io_timeout = std::chrono::seconds(30);
  start(options);
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  auto began = std::chrono::steady_clock::now();
  // One byte every 100 ms: never quiet for long, yet the header is never done.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
  boost::system::error_code ec;
  // The unfinished header has 133 bytes, so sending it all would take over 13 seconds. A time-out
  // renewed by each byte would never fire, since the gaps of 100 ms are shorter than 400 ms.
  for (char byte : head) {
    asio::write(socket, asio::buffer(&byte, 1), ec);
    // A write may still succeed just after the server has closed; the error comes with a later one
    // and ends the loop.
    if (ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  char byte;
  asio::read(socket, asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);  // closed by the server
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

TEST_F(ServerTest, UpgradedConnectionIsHandedOver) {
  router_.add({"GET"}, "/ws", "ws", [](Request& r) {
    Response response;
    response.status = 101;
    response.headers.add("Upgrade", r.header("Upgrade"));
    response.headers.add("Connection", "Upgrade");
    // The server sends the 101 head and then hands the connection over; from there on the callback
    // owns it.
    response.takeover = [](std::unique_ptr<Upgraded> up) {
      auto owned = std::shared_ptr<Upgraded>(std::move(up));
      auto text = std::make_shared<std::string>("taken over");
      // async_write returns at once and its buffer does not own the bytes, so the completion
      // handler holds both the connection and the text until the write is done. The stream is
      // closed there and not after the call, where closing could cut the text off.
      boost::asio::async_write(
          owned->stream, boost::asio::buffer(*text),
          [owned, text](boost::system::error_code, std::size_t) { owned->stream.close(); });
    };
    return response;
  });
  start();
  std::string got =
      exchange(server_->port(),
               "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\ntaken over")) << got;
}

TEST_F(ServerTest, Http10AndChunkedRequests) {
  router_.add({"GET", "POST"}, "/echo", "echo",
              [](Request& r) { return Response(std::string(r.data())); });
  start();
  // An HTTP/1.0 request needs no Host field; the status line of the answer still says HTTP/1.1.
  std::string plain = exchange(server_->port(), "GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK\r\n")) << plain;
  // The chunks of 3 and 2 bytes reach the handler joined as "abcde", without their size lines.
  std::string chunked =
      exchange(server_->port(),
               "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.ends_with("\r\n\r\nabcde")) << chunked;
  // A request line that cannot be parsed gets a 400 reply before the connection ends, not a silent
  // close.
  std::string broken = exchange(server_->port(), "NOT HTTP\r\n\r\n");
  EXPECT_TRUE(broken.starts_with("HTTP/1.1 400 Bad Request\r\n")) << broken;
}

TEST_F(ServerTest, ASecondRequestsHeaderHasTheSameTimeOutAsTheFirst) {
  router_.add({"GET"}, "/", "index", [](Request&) { return Response("hi"); });
  ServerOptions options;
  // The close must come within 5 seconds: 300 ms of header time-out fits, 20 seconds of idle
  // time-out does not.
  options.header_timeout = std::chrono::milliseconds(300);
  options.idle_timeout = std::chrono::seconds(20);
  start(options);
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got;
  boost::system::error_code ec;
  // The first answer has to be read here, so that the read further down finds nothing left over
  // and can end only through the close.
  asio::read_until(socket, asio::dynamic_buffer(got), "hi", ec);
  ASSERT_FALSE(ec) << got;
  // The next request begins and then stalls: the header time-out applies, not the idle one.
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost:")));
  auto began = std::chrono::steady_clock::now();
  char byte;
  asio::read(socket, asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST_F(ServerTest, MalformedChunkedBodyIsAnswered400) {
  router_.add({"POST"}, "/echo", "echo",
              [](Request& r) { return Response(std::string(r.data())); });
  start();
  // In turn: a size that is not hexadecimal, a chunk with more data than its size of 3 announces,
  // and a control character in a chunk extension.
  for (const char* body :
       {"ZZ\r\nabc\r\n0\r\n\r\n", "3\r\nabcdef\r\n0\r\n\r\n", "3;\x01\r\nabc\r\n0\r\n\r\n"}) {
    std::string got = exchange(server_->port(), std::string("POST /echo HTTP/1.1\r\nHost: x\r\n"
                                                            "Transfer-Encoding: chunked\r\n\r\n") +
                                                    body);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  }
}

// A coding the server does not read is answered 501, a list it cannot make sense of 400;
// neither reaches the handler as an empty body.
TEST_F(ServerTest, TransferCodingsOtherThanChunkedAreRefused) {
  int handled = 0;
  router_.add({"POST"}, "/echo", "echo", [&handled](Request& r) {
    ++handled;
    return Response(std::string(r.data()));
  });
  start();
  // Begins with the empty line that ends the header, since the fields put before it each bring
  // their own line end.
  const std::string chunked_body = "\r\n3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* fields;
    const char* status_line;
  };
  // Any coding besides chunked gives 501, and two fields count as one list, so the third case
  // equals the second. The 400 cases are chunked not in last place, chunked twice, a list with no
  // element, and a name with a character that is not allowed in a token.
  for (const Case& c : {
           Case{"Transfer-Encoding: gzip\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
           Case{"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
           Case{"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                "HTTP/1.1 501 Not Implemented\r\n"},
           Case{"Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"Transfer-Encoding: , \r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"Transfer-Encoding: chu@nked\r\n", "HTTP/1.1 400 Bad Request\r\n"},
       }) {
    SCOPED_TRACE(c.fields);
    std::string got = exchange(server_->port(), std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") +
                                                    c.fields + chunked_body);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
  }
  // Counted over all the cases above, and checked before the valid request below, which does reach
  // the handler.
  EXPECT_EQ(handled, 0);
  // Any letter case, and empty list elements, still read as chunked.
  std::string got = exchange(server_->port(),
                             "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                             "Transfer-Encoding: , CHUNKED\r\n" +
                                 chunked_body);
  EXPECT_TRUE(got.ends_with("\r\n\r\nabc")) << got;
}

TEST_F(ServerTest, BodiesAreReadOnlyForAdmittedRequests) {
  std::atomic<int> handled{0};
  router_.add({"POST"}, "/open", "open", [&](Request& r) {
    ++handled;
    return Response(std::to_string(r.data().size()));
  });
  router_.add({"POST"}, "/closed", "closed", [&](Request&) {
    ++handled;
    return Response("in");
  });
  std::atomic<std::size_t> body_seen_at_admission{0};
  ServerOptions options;
  options.body_memory_limit = 1024;
  // Called once the header is read and before the body is: returning a response refuses the
  // request, returning nullopt lets it in. The limit set on the request applies to that request's
  // body.
  options.admit = [&](Request& r) -> std::optional<Response> {
    // Adds up over the calls, so a single admission that saw body bytes would leave the sum above
    // zero.
    body_seen_at_admission += r.data().size();
    if (r.path == "/closed") return Response("refused", 403);
    r.max_body = 8192;
    return std::nullopt;
  };
  start(options);
  // True when the folder has at least one entry: an iterator equal to the end iterator means that
  // it is empty.
  auto spooled = [this] {
    return std::filesystem::directory_iterator(root_.path("/tmp")) !=
           std::filesystem::directory_iterator();
  };
  // 8 MiB is far above the 1024 bytes kept in memory, so a body that had been read would have left
  // a file for spooled to find.
  auto refused = post("/closed", std::string(8 << 20, 'a'), "application/octet-stream");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "refused");
  // The refused body was not read, so its bytes would be taken for the next request if the
  // connection were kept.
  EXPECT_EQ(refused.headers.get("Connection"), "close");
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(body_seen_at_admission, 0u);
  EXPECT_FALSE(spooled());
  // 4096 bytes lie between the two limits: too many for memory, but within the 8192 that admission
  // allowed.
  auto admitted = post("/open", std::string(4096, 'a'), "application/octet-stream");
  EXPECT_EQ(admitted.body, "4096");
  EXPECT_EQ(handled, 1);
  // The limit the admission set: announced or chunked, a larger body is refused.
  EXPECT_EQ(post("/open", std::string(8193, 'a'), "application/octet-stream").status, 413);
  // Hexadecimal 2001 is 8193, one byte over the limit. A chunked body announces no total length,
  // so its size becomes known only while it is being read.
  EXPECT_TRUE(exchange(server_->port(),
                       "POST /open HTTP/1.1\r\nHost: x\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n2001\r\n" +
                           std::string(8193, 'a') + "\r\n0\r\n\r\n")
                  .starts_with("HTTP/1.1 413"));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(client_.get(url("/open")).status, 405);  // no body: no admission needed
}

TEST_F(ServerTest, SpooledBodiesAreBoundedAtOnce) {
  router_.add({"POST"}, "/up", "up",
              [](Request& r) { return Response(std::to_string(r.data().size())); });
  ServerOptions options;
  // Bodies above this size need a place among the spooling ones, and there is just one.
  options.body_memory_limit = 1024;
  options.max_spooling_bodies = 1;
  start(options);
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket slow(io);
  slow.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  // One large body arrives slowly and holds the only place.
  asio::write(slow, asio::buffer(std::string("POST /up HTTP/1.1\r\nHost: x\r\n"
                                             "Content-Length: 10000\r\n\r\n") +
                                 std::string(100, 'a')));
  // Lets the server read the header and give the place to this body before the next one asks for
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Also above 1024 bytes, so it needs the place that is taken; it is refused at once instead of
  // being queued.
  EXPECT_EQ(post("/up", std::string(5000, 'b'), "text/plain").status, 503);
  EXPECT_EQ(post("/up", std::string(500, 'b'), "text/plain").body, "500");  // kept in memory
  // Completes the announced length: 100 + 9900 = 10000.
  asio::write(slow, asio::buffer(std::string(9900, 'a')));
  std::string got;
  boost::system::error_code ec;
  asio::read_until(slow, asio::dynamic_buffer(got), "10000", ec);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_EQ(post("/up", std::string(5000, 'b'), "text/plain").body, "5000");  // free again
}

// A connection that has had its answer ("hi" from GET /) and stays open.
std::unique_ptr<boost::asio::ip::tcp::socket> kept_alive_after_hi(boost::asio::io_context& io,
                                                                  std::uint16_t port) {
  namespace asio = boost::asio;
  // The socket works through io, so the caller must keep io alive longer than the socket returned.
  auto socket = std::make_unique<asio::ip::tcp::socket>(io);
  socket->connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(*socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got;
  // Waiting for the body makes sure that the connection has been answered and is idle on return.
  // This form of read_until throws if the server closes first.
  asio::read_until(*socket, asio::dynamic_buffer(got), "hi");
  return socket;
}

// At the connection cap, and at an address's own share, the oldest idle kept-alive connection
// makes room: a client (behind the same NAT, say) is never locked out by idle connections.
TEST_F(ServerTest, AtACapTheOldestIdleConnectionMakesRoom) {
  router_.add({"GET"}, "/", "index", [](Request&) { return Response("hi"); });
  ServerOptions whole_cap;
  whole_cap.max_connections = 4;
  ServerOptions address_share;
  address_share.max_connections_per_address = 4;
  for (const ServerOptions& options : {whole_cap, address_share}) {
    // The server of the round before has to go before another is started with new options.
    server_.reset();
    start(options);
    namespace asio = boost::asio;
    asio::io_context io;
    // Declared after io so that the sockets are destroyed before it.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> kept;
    for (int i = 0; i < 4; ++i) {
      kept.push_back(kept_alive_after_hi(io, server_->port()));
      // Spaces the connections out, which leaves no doubt that kept[0] is the oldest.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Four idle kept-alive connections fill the cap; a new client is still served.
    for (int i = 0; i < 3; ++i) {
      // A new Client each time means a new connection each time, so every turn needs room to be
      // made.
      auto reply = Client().get(url("/"));
      EXPECT_EQ(reply.body, "hi") << reply.error_text;
    }
    // The oldest idle connection was closed to make room.
    char byte;
    boost::system::error_code ec;
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(kept[0]->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The answer on this socket was read before, so the read can end in an error only when the
    // server has closed the connection.
    asio::read(*kept[0], asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
  }
}

// At an address's share, its connections whose requests are still arriving (a live session's
// send or poll, it may be) are never closed for a newcomer: the newcomer is refused with the 503,
// and each of them is answered once its request has come whole.
TEST_F(ServerTest, AtItsShareAnAddressRefusesTheNewcomerNotARequestUnderWay) {
  router_.add({"GET"}, "/", "index", [](Request&) { return Response("hi"); });
  ServerOptions options;
  options.max_connections_per_address = 4;
  start(options);
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> arriving;
  for (int i = 0; i < 4; ++i) {
    arriving.emplace_back(io);
    arriving.back().connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    // Only the request line is sent. Without the empty line that ends a header the request stays
    // under way, so the connection does not count as idle.
    asio::write(arriving.back(), asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  }
  const std::string refused = exchange(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  for (auto& socket : arriving) {
    // Finishes the header begun above. Connection: close makes the server end the connection after
    // its answer, which is what ends the read below; ec is then set even on success, so only the
    // text is checked.
    asio::write(socket, asio::buffer(std::string("Host: x\r\nConnection: close\r\n\r\n")));
    std::string got;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(got), ec);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  }
}

// Requests that go past the share (a live session's) do so up to as many again as the share:
// requests under a session's id never let one address hold more.
TEST_F(ServerTest, RequestsPastTheShareStopAtAsManyAgain) {
  router_.add({"GET"}, "/", "index", [](Request&) { return Response("hi"); });
  router_.add({"GET"}, "/s", "session", [](Request&) { return Response("hi"); });
  ServerOptions options;
  options.max_connections_per_address = 4;
  // Asked about requests beyond the address's share: nullopt lets the request go on, a response is
  // sent as the refusal.
  options.past_share = [](const Request& request) -> std::optional<Response> {
    if (request.path == "/s") return std::nullopt;
    return Response::error(503);
  };
  start(options);
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> open;
  for (int i = 0; i < 4; ++i) {
    open.emplace_back(io);
    open.back().connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    // These four never finish their header and so fill the share of 4.
    asio::write(open.back(), asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  }
  for (int i = 0; i < 4; ++i) {
    open.emplace_back(io);
    open.back().connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    // These go past the share one at a time, each answered before the next is opened, and stay
    // open: 4 + 4 = 8 connections, twice the share.
    asio::write(open.back(), asio::buffer(std::string("GET /s HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    asio::read_until(open.back(), asio::dynamic_buffer(got), "hi");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << i << ": " << got;
  }
  // The ninth connection is refused although past_share would let /s through: the upper bound
  // comes before the hook's consent.
  const std::string refused = exchange(server_->port(), "GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
}

TEST_F(ServerTest, EachClientAddressHoldsItsShareOfConnections) {
  ServerOptions options;
  // Twelve connections against a share of 8 leave 4 too many for each address, which makes 8
  // closed for the two.
  options.max_connections_per_address = 8;
  options.uncapped = from_proxy;
  start(options);
  // Two addresses of twelve connections each: four of each are closed, the oldest making room
  // for the newer.
  tarvo::testing::SlowHeaderFlood capped("127.0.0.1", server_->port(), 72, 2, 12);
  ASSERT_EQ(capped.opened(), 24);
  EXPECT_TRUE(tarvo::testing::eventually([&] { return capped.closed_by_server() == 8; }))
      << capped.closed_by_server();
  // 127.0.0.1 (source 127.0.0.1: octet 0, address 1) keeps all of its own.
  tarvo::testing::SlowHeaderFlood proxy("127.0.0.1", server_->port(), 0, 1, 12);
  ASSERT_EQ(proxy.opened(), 12);
  // That nothing gets closed cannot be polled for, so the server is given a fixed time in which a
  // wrong close would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(proxy.closed_by_server(), 0);
  // The connections of the exempt address must not have cost the others any of theirs.
  EXPECT_EQ(capped.closed_by_server(), 8);
}

TEST_F(ServerTest, TheServerIsAtRestWhenItsLastConnectionCloses) {
  router_.add({"GET"}, "/", "index", [](Request&) { return Response("hi"); });
  std::atomic<int> rests{0};
  ServerOptions options;
  // Kept in an atomic counter, not a flag, so that a second call for the same rest would be
  // noticed.
  options.at_rest = [&rests] { ++rests; };
  start(options);
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> open;
  for (int i = 0; i < 2; ++i) open.push_back(kept_alive_after_hi(io, server_->port()));
  open[0]->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rests, 0);  // one is still open
  open[1]->close();
  // The server learns of the close some time after close returns, hence the polling.
  EXPECT_TRUE(tarvo::testing::eventually([&] { return rests == 1; })) << rests;
}

// A kept-alive connection gives up its read buffer between requests: requests pipelined in one
// write are all answered in order, and one that comes after a wait, with a body, too; the idle
// time-out still closes a waiting connection.
TEST_F(ServerTest, PipelinedRequestsAndOnesAfterAWaitShareAConnection) {
  router_.add({"GET"}, "/n/<n>", "n", [](Request& r) { return Response("n=" + r.path); });
  router_.add({"POST"}, "/echo", "echo",
              [](Request& r) { return Response("got " + std::string(r.data())); });
  ServerOptions options;
  // Has to be longer than the pauses of 50 and 100 ms below, or the connection would be closed
  // between the requests.
  options.idle_timeout = std::chrono::milliseconds(300);
  start(options);
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  // Two whole requests and the first bytes of a third in one write: those bytes must be kept while
  // the first two are answered, or the rest sent later would make no sense.
  asio::write(socket, asio::buffer(std::string("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "GET /n/2 HTTP/1.1\r\nHost: x\r\n\r\nGET /n")));
  std::string got;
  asio::read_until(socket, asio::dynamic_buffer(got), "n=/n/2");
  // Both answers stay in got, as read_until removes nothing from it, so their positions show the
  // order in which they came.
  EXPECT_LT(got.find("n=/n/1"), got.find("n=/n/2")) << got;
  // The rest of the third, split from its start, after the answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  asio::write(socket, asio::buffer(std::string("/3 HTTP/1.1\r\nHost: x\r\n\r\n")));
  asio::read_until(socket, asio::dynamic_buffer(got), "n=/n/3");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  asio::write(socket, asio::buffer(std::string(
                          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")));
  asio::read_until(socket, asio::dynamic_buffer(got), "got hello");
  // Left waiting, it is closed at the idle time-out.
  boost::system::error_code ec;
  std::size_t before = got.size();
  // The read goes on until the connection ends: eof means an orderly close and not a reset, and
  // the unchanged size means that the idle time-out sends nothing first.
  asio::read(socket, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(got.size(), before);
}

TEST_F(ServerTest, StopIsCleanWithOpenConnections) {
  router_.add({"GET"}, "/", "index", [](Request&) { return Response("hi"); });
  start();
  // Leaves client_ with a kept-alive connection, so that stop has an open one to deal with.
  EXPECT_EQ(client_.get(url("/")).body, "hi");
  server_->stop();
  // A repeated stop must be harmless.
  server_->stop();
  EXPECT_FALSE(client_.get(url("/")).answered());
}

}  // namespace
}  // namespace tarvo::http
