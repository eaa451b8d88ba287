// The revocation list push to one node against fake agents on 127.0.196.x:7506: the command
// object as sent, and which answers count as taken.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto.hpp"
#include "base/pyjson.hpp"
#include "nodes/agent_channel.hpp"
#include "support/http_server.hpp"
#include "support/temp_root.hpp"
#include "users/crl_push.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

constexpr const char* kCrl = "/etc/openvpn/server/easy-rsa/pki/crl.pem";
constexpr const char* kIndex = "/etc/openvpn/server/easy-rsa/pki/index.txt";

core::Node node_at(const std::string& address) {
  core::Node node;
  node.id = 1;
  node.name = "n1";
  node.ip_address = address;
  return node;
}

// The error text of a push, "" when it returned.
std::string push(const std::string& address) {
  try {
    sync_revocation_list_to_node(node_at(address));
    return "";
  } catch (const CrlPushError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(CrlPushTest, SendsBothFilesAsOneCommandToTheAgentRoot) {
  tarvo::testing::TempRoot root;
  const std::string index = "V\t330101000000Z\t\tAB\tunknown\t/CN=alice\n";
  root.write(kCrl, "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n");
  root.write(kIndex, index);
  HttpServer agent([](const HttpRequest&) { return HttpReply::json(R"({"success": true})"); },
                   "127.0.196.1", nodes::AGENT_PORT);
  EXPECT_EQ(push("127.0.196.1"), "");
  ASSERT_EQ(agent.request_count(), 1u);
  HttpRequest request = agent.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  Json body = pyjson::loads(request.body);
  EXPECT_EQ(body.dump(), Json({{"command", "sync_revocation"},
                               {"crl_pem_b64", crypto::b64encode(root.read(kCrl))},
                               {"index_txt_b64", crypto::b64encode(index)},
                               {"restart_mode", "all"}})
                             .dump());

  // An empty list goes as an empty text.
  root.write(kCrl, "");
  EXPECT_EQ(push("127.0.196.1"), "");
  EXPECT_EQ(pyjson::loads(agent.requests()[1].body)["crl_pem_b64"], "");
}

TEST(CrlPushTest, NothingIsSentWhenEitherFileIsMissing) {
  tarvo::testing::TempRoot root;
  HttpServer agent([](const HttpRequest&) { return HttpReply::json(R"({"success": true})"); },
                   "127.0.196.2", nodes::AGENT_PORT);
  root.write(kCrl, "crl");
  EXPECT_EQ(push("127.0.196.2"), "");
  root.write(kIndex, "");
  std::filesystem::remove(root.path(kCrl));
  EXPECT_EQ(push("127.0.196.2"), "");
  EXPECT_EQ(agent.request_count(), 0u);
}

TEST(CrlPushTest, OnlyATrueSuccessCounts) {
  tarvo::testing::TempRoot root;
  root.write(kCrl, "crl");
  root.write(kIndex, "index");
  struct Case {
    int status;
    std::string body;
    std::string outcome;  // "" taken; else the error text
  } cases[] = {
      {200, R"({"success": true})", ""},
      {200, R"({"results": [{"success": false}, {"success": true}]})", ""},
      {200, R"({"success": false, "results": [{"success": true, "message": "ok"}]})", ""},
      {200, R"({"success": "true"})", R"(error: Unexpected agent response: {"success": "true"})"},
      {200, R"({"success": 1})", R"(error: Unexpected agent response: {"success": 1})"},
      {200, R"({"results": []})", R"(error: Agent error: {"results": []})"},
      {200, R"({"results": [{"success": false, "message": "no PKI"}]})",
       R"(error: Agent error: {"results": [{"success": false, "message": "no PKI"}]})"},
      {200, R"({"results": [1, "true", {"success": 1}]})",
       R"(error: Agent error: {"results": [1, "true", {"success": 1}]})"},
      {200, R"({"results": {"success": true}})",
       R"(error: Unexpected agent response: {"results": {"success": true}})"},
      {200, R"([{"success": true}])", R"(error: Unexpected agent response: [{"success": true}])"},
      {500, "Internal Server Error",
       "error: Agent sync_revocation failed: HTTP 500 Internal Server Error"},
      {403, R"({"success": true})",
       R"(error: Agent sync_revocation failed: HTTP 403 {"success": true})"},
  };
  for (const Case& c : cases) {
    HttpServer agent(
        [&](const HttpRequest&) {
          HttpReply reply{.status = c.status, .body = c.body};
          return reply;
        },
        "127.0.196.3", nodes::AGENT_PORT);
    EXPECT_EQ(push("127.0.196.3"), c.outcome) << c.body;
  }
  // Not JSON: the reader's text.
  HttpServer agent([](const HttpRequest&) { return HttpReply{.body = "<html>"}; }, "127.0.196.4",
                   nodes::AGENT_PORT);
  std::string text = push("127.0.196.4");
  EXPECT_TRUE(text.starts_with("error: ")) << text;
  EXPECT_EQ(text.find("Agent"), std::string::npos) << text;
  // Nobody listening: the HTTP client's text.
  text = push("127.0.196.5");
  EXPECT_TRUE(text.starts_with("error: ") && text.size() > 7) << text;
}

}  // namespace
}  // namespace tarvo::users
