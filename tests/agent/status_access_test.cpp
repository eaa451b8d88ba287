// Who may read the agent's status, and connect at all: the main server and the node itself
// (loopback), nobody else.
#include <gtest/gtest.h>

#include <string>

#include "agent/server.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace {

// Calls the access checks directly, without a socket, so a peer can be any text, even one that no
// real connection would report.
class StatusAccessTest : public testing::TempRootTest {
 protected:
  // Only the two values that decide access are set; the rest of the configuration and request keep
  // their defaults.
  http::Response status_for(const std::string& peer, const std::string& main_server) {
    Config config;
    config.main_server = main_server;
    http::Request request;
    request.remote_addr = peer;
    return handle_status(config, request);
  }
};

TEST_F(StatusAccessTest, OtherPeersAreRefused) {
  struct Case {
    const char* peer;
    const char* main_server;
  };
  for (const Case& c : {Case{"198.51.100.7", "192.0.2.1"}, Case{"::ffff:198.51.100.7", "192.0.2.1"},
                        Case{"2001:db8::7", "192.0.2.1"}, Case{"198.51.100.7", ""},
                        Case{"126.255.255.255", "192.0.2.1"}, Case{"::2", "192.0.2.1"},
                        Case{"", "192.0.2.1"}, Case{"not an address", "192.0.2.1"}}) {
    http::Response response = status_for(c.peer, c.main_server);
    EXPECT_EQ(response.status, 403) << c.peer;
    EXPECT_EQ(response.body, R"({"success": false, "message": "Forbidden", "refused": "sender"})")
        << c.peer;
    // Nor may they connect: such a peer is closed before a byte is read.
    Config config;
    config.main_server = c.main_server;
    EXPECT_FALSE(may_connect(config, c.peer)) << c.peer;
  }
}

TEST_F(StatusAccessTest, TheMainServerAndLoopbackPeersReadIt) {
  testing::Standins standins;
  // Every wg call fails here, and the status must still be answered with 200.
  standins.reply("wg", {.status = 1});
  struct Case {
    const char* peer;
    const char* main_server;
  };
  for (const Case& c :
       {Case{"192.0.2.1", "192.0.2.1"}, Case{"::ffff:192.0.2.1", "192.0.2.1"},
        Case{"127.0.0.1", "192.0.2.1"}, Case{"::ffff:127.9.8.7", ""}, Case{"::1", "192.0.2.1"}}) {
    http::Response response = status_for(c.peer, c.main_server);
    EXPECT_EQ(response.status, 200) << c.peer;
    EXPECT_NE(response.body.find("\"sessions\""), std::string::npos) << c.peer;
    Config config;
    config.main_server = c.main_server;
    EXPECT_TRUE(may_connect(config, c.peer)) << c.peer;
  }
}

}  // namespace
}  // namespace tarvo::agent
