// The capture of a step that ends sessions on a node: its script run by the real bash against an
// agent stand-in on this machine's loopback port 7506, and the reading of what it prints.
#include <gtest/gtest.h>

#include <string>

#include "base/proc.hpp"
#include "nodes/session_end.hpp"
#include "support/http_server.hpp"

namespace tarvo::nodes {
namespace {

using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;

// The capturing command of "echo killed" as the node's login shell runs it.
NodeCapture run_capture() {
  proc::Result r = proc::run({"bash", "-c", capturing_command("echo killed")}, {.timeout = 30});
  EXPECT_TRUE(r.ok()) << r.err;
  return read_capture(r.out);
}

TEST(SessionCaptureTest, TheCommandRunsOnlyAfterTheAgentsStatus) {
  const std::string body = R"({"sessions": [{"username": "alice", "bytes_received": 7}]})";
  {
    HttpServer agent(
        [&](const HttpRequest& request) {
          EXPECT_EQ(request.path, "/");
          return HttpReply::json(body);
        },
        "127.0.0.1", 7506);
    const NodeCapture captured = run_capture();
    EXPECT_TRUE(captured.ran);
    EXPECT_EQ(captured.body, body);
    EXPECT_EQ(captured.output, "killed");
    // A command that takes a secret on its standard input still gets all of it.
    proc::Result fed = proc::run({"bash", "-c", capturing_command("cat")},
                                 {.input = std::string("PSK line\n"), .timeout = 30});
    const NodeCapture piped = read_capture(fed.out);
    EXPECT_EQ(piped.body, body);
    EXPECT_EQ(piped.output, "PSK line");
  }
  // A refusal or no agent at all: nothing ran.
  {
    HttpServer refusing([](const HttpRequest&) { return HttpReply::json("{}", 403); }, "127.0.0.1",
                        7506);
    const NodeCapture refused = run_capture();
    EXPECT_FALSE(refused.ran);
    EXPECT_FALSE(refused.body);
  }
  const NodeCapture unanswered = run_capture();
  EXPECT_FALSE(unanswered.ran);
  EXPECT_EQ(unanswered.output, "");
}

TEST(SessionCaptureTest, OnlyAWholeOkReplyIsACapture) {
  struct Case {
    const char* reply;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"HTTP/1.1 200\r\n\r\n{}", "{}"},
      {"HTTP/1.1 2000 OK\r\n\r\n{}", std::nullopt},
      {"HTTP/1.1 403 Forbidden\r\n\r\n{}", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", std::nullopt},  // the head cut short
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", std::nullopt},
      {"HTTP/2 200\r\n\r\n{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(status_reply_body(c.reply), c.body);
  }
  // What the command printed after a line that is no capture is the command's own.
  const NodeCapture odd = read_capture("not base64!\nkilled");
  EXPECT_TRUE(odd.ran);
  EXPECT_FALSE(odd.body);
  EXPECT_EQ(odd.output, "not base64!\nkilled");
}

}  // namespace
}  // namespace tarvo::nodes
