// Under the API every answer is JSON, the server's own refusals and the errors of its views
// included; a rule that answers JSON answers a too large body, an outage and a full disk in JSON
// too; elsewhere they stay pages. Each status line carries the status's own phrase.
#include <string>

#include <gtest/gtest.h>

#include "base/pyjson.hpp"
#include "http/error.hpp"
#include "server_fixture.hpp"

namespace tarvo::http {
namespace {

TEST_F(ServerTest, EveryRefusalUnderTheApiIsJson) {
  for (const std::string base : {"/api/v1", "/pages", "/json"}) {
    const auto add = [&](const char* method, const char* path, Handler handler) {
      Rule rule{{method}, base + path, base + path, std::move(handler)};
      rule.answers_json = base == "/json";
      router_.add(std::move(rule));
    };
    add("POST", "/echo", [](Request& r) { return Response::json(r.json()); });
    add("GET", "/closed", [](Request&) -> Response { abort(403); });
    add("GET", "/locked", [](Request&) -> Response { abort(423); });
  }
  ServerOptions options;
  options.max_body = 1000;
  // Routing before the body, as the panel's server has it.
  options.admit = [this](Request& request) { return app_.admit(request); };
  start(options);
  const std::string big_header = "X-Big: " + std::string(70000, 'a') + "\r\n";
  struct Case {
    std::string method, path, fields, body;
    int status;
    std::string phrase;
  } cases[] = {
      {"POST", "/echo", "Content-Type: text/plain\r\n", "{}", 415, "Unsupported Media Type"},
      {"POST", "/echo", "", "", 415, "Unsupported Media Type"},
      {"POST", "/echo", "Content-Type: application/json\r\n", std::string(2000, ' '), 413,
       "Request Entity Too Large"},
      {"GET", "/echo", "", "", 405, "Method Not Allowed"},
      {"GET", "/closed", "", "", 403, "Forbidden"},
      {"GET", "/locked", "", "", 423, "Locked"},
      {"GET", "/closed", big_header, "", 431, "Request Header Fields Too Large"},
      {"GET", "/nowhere", "", "", 404, "Not Found"},
  };
  for (const Case& c : cases) {
    for (const std::string base : {"/api/v1", "/pages", "/json"}) {
      const std::string target = base + c.path;
      std::string request = c.method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                            c.fields + "Content-Length: " + std::to_string(c.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + c.body;
      std::string answer = exchange(server_->port(), request);
      EXPECT_TRUE(
          answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " " + c.phrase + "\r\n"))
          << target << ": " << answer.substr(0, 120);
      const std::size_t end = answer.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << target;
      const std::string head = answer.substr(0, end);
      // A rule that answers JSON does so, once the request is routed to it, for the refusals a
      // script must read whatever it asked for (here a too large body); its other errors stay
      // pages, as elsewhere.
      const bool routed = c.status != 404 && c.status != 405 && c.status != 431;
      if (base == "/api/v1" || (base == "/json" && c.status == 413)) {
        EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos)
            << c.method << " " << target << " " << c.status << ": " << head;
        pyjson::Json body = pyjson::loads(answer.substr(end + 4));
        EXPECT_EQ(body["success"], false) << target;
        EXPECT_TRUE(body["message"].is_string()) << target;
      } else if (routed) {
        EXPECT_EQ(head.find("application/json"), std::string::npos) << target << ": " << head;
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::http
