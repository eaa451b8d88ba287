#include "protocols/openvpn/agent_download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "support/http_server.hpp"
#include "support/temp_root.hpp"
#include "support/test_ca.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

// Not text: the file must arrive byte for byte.
const std::string kAgent = std::string(
    "\x7f"
    "ELF\0\x01\xff agent",
    12);
const std::string kDestination = "/tmp/agent-setup/tarvo-agent";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class AgentDownload : public testing::TempRootTest {
 protected:
  AgentDownload()
      : plain_(
            [](const HttpRequest&) {
              return HttpReply{200, {}, kAgent};
            },
            "127.0.188.21"),
        server_(
            [this](const HttpRequest& request) {
              if (request.path == "/agent") return HttpReply{200, {}, kAgent};
              if (request.path == "/to-http") return HttpReply::redirect(plain_.url("/agent"));
              return HttpReply{404, {}, "not found"};
            },
            ca_.issue("127.0.188.20"), "127.0.188.20") {
    httpclient::set_extra_ca_file(ca_.ca_file());
    root_.write("/tmp/agent-setup/.keep", "");
  }
  ~AgentDownload() override {
    httpclient::set_extra_ca_file("");
    set_agent_download_source({});
  }

  testing::TestCa ca_;
  HttpServer plain_;
  HttpServer server_;
};

TEST_F(AgentDownload, WritesTheFileOnceItsDigestMatches) {
  // Digests are compared without regard to case.
  set_agent_download_source({server_.url("/agent"), upper(crypto::sha256_hex(kAgent))});
  download_node_agent(kDestination);
  EXPECT_EQ(root_.read(kDestination), kAgent);
  EXPECT_EQ(root_.mode(kDestination), 0755);
}

TEST_F(AgentDownload, NothingIsWrittenOnAFailure) {
  const std::string digest = crypto::sha256_hex(kAgent);
  struct Case {
    std::string url;
    std::string sha256;
    std::string failure;
    std::size_t requests;  // reaching the HTTPS server
  };
  const Case cases[] = {
      {server_.url("/agent"), crypto::sha256_hex("another agent"),
       "agent download failed: its SHA-256 digest " + digest +
           " differs from status_script_sha256 " + crypto::sha256_hex("another agent"),
       1},
      {server_.url("/agent"), "",
       "no SHA-256 digest of the agent is set (install.json status_script_sha256)", 0},
      {"", digest, "no download address of the agent is set (install.json status_script_url)", 0},
      {"", "", "no download address of the agent is set", 0},
      {server_.url("/gone"), digest, "agent download failed: HTTP 404", 1},
      {server_.url("/to-http"), digest,
       "agent download failed: outside download refused: a redirect to http://127.0.188.21", 1},
      {"http://192.0.2.1/agent", digest,
       "agent download failed: outside download refused: plain http is allowed to a loopback "
       "address only, not to 192.0.2.1",
       0},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.sha256);
    set_agent_download_source({c.url, c.sha256});
    try {
      download_node_agent(kDestination);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.failure));
    }
    EXPECT_FALSE(root_.exists(kDestination));
    EXPECT_EQ(server_.request_count() - before, c.requests);
    before = server_.request_count();
  }
  EXPECT_EQ(plain_.request_count(), 0u);
}

}  // namespace
}  // namespace tarvo::openvpn
