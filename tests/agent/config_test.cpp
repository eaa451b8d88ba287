/*
 * Checks how JSON settings become a Config, first from text alone and then from files under a
 * temporary root. The text cases fix the defaults, the single spelling kept for an address and the
 * values refused with ConfigError. The file cases add that a missing settings file gives the
 * defaults, while the node secret comes from a separate file.
 */
#include "agent/config.hpp"

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace {

TEST(AgentConfigTest, ValuesAndDefaults) {
  Config given = parse_config(
      R"({"listen_address": "10.0.0.5", "port": 8506, "main_server": "::ffff:192.0.2.7", "x": 1,
          "openvpn_console_host": "::ffff:127.0.5.1"})");
  EXPECT_EQ(given.listen_address, "10.0.0.5");
  EXPECT_EQ(given.port, 8506);
  // The IPv4-mapped form is reduced to plain IPv4, and the unknown key "x" is ignored.
  EXPECT_EQ(given.main_server, "192.0.2.7");
  EXPECT_EQ(given.openvpn_console_host, "127.0.5.1");

  Config defaults = parse_config("{}");
  EXPECT_EQ(defaults.listen_address, "0.0.0.0");
  EXPECT_EQ(defaults.port, 7506);
  EXPECT_EQ(defaults.main_server, "");
  EXPECT_EQ(defaults.openvpn_console_host, "127.0.0.1");
  EXPECT_EQ(parse_config(R"({"main_server": "2001:DB8::0:1"})").main_server, "2001:db8::1");
}

TEST(AgentConfigTest, MalformedSettingsAreErrors) {
  for (const char* text :
       {"", "{", "[]", R"({"port": "7506"})", R"({"port": 0})", R"({"port": 65536})",
        R"({"port": 75.5})", R"({"port": true})", R"({"listen_address": ""})",
        R"({"listen_address": 1})", R"({"main_server": "panel.example"})",
        R"({"main_server": null})", R"({"openvpn_console_host": "10.0.0.1"})",
        R"({"openvpn_console_host": "localhost"})"}) {
    EXPECT_THROW(parse_config(text), ConfigError) << text;
  }
}

TEST(AgentConfigTest, CanonicalAddresses) {
  EXPECT_EQ(canonical_address("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(canonical_address("::1"), "::1");
  EXPECT_EQ(canonical_address("::ffff:127.0.0.1"), "127.0.0.1");
  // Refusal is an empty result, not an exception. The short form 127.1 is not expanded, nor the
  // trailing space trimmed.
  for (const char* text : {"", "localhost", "127.1", "1.2.3.4 ", "1.2.3.256"}) {
    EXPECT_FALSE(canonical_address(text)) << text;
  }
}

class AgentConfigFileTest : public testing::TempRootTest {};

TEST_F(AgentConfigFileTest, ConfigFileUnderTheRoot) {
  EXPECT_EQ(load_config().port, 7506);  // missing: the defaults
  root_.write(DEFAULT_CONFIG_PATH, R"({"main_server": "10.1.1.1"})");
  EXPECT_EQ(load_config().main_server, "10.1.1.1");
  EXPECT_EQ(load_config_file(root_.path(DEFAULT_CONFIG_PATH)).main_server, "10.1.1.1");
  EXPECT_EQ(load_config_file(root_.path("/etc/none.json")).main_server, "");

  root_.write(DEFAULT_CONFIG_PATH, R"({"port": -1})");
  EXPECT_THROW(load_config(), ConfigError);
  // A settings file that cannot be read is an error, never the defaults.
  EXPECT_THROW(load_config_file(root_.path("/etc")), ConfigError);
}

TEST_F(AgentConfigFileTest, TheNodeSecretBesideTheSettings) {
  root_.write(DEFAULT_CONFIG_PATH, R"({"main_server": "10.1.1.1"})");
  EXPECT_EQ(load_config().secret, std::nullopt);  // a node set up before secrets existed
  const std::string secret(64, 'd');
  // The newline ending the file is not part of the secret.
  root_.write("/etc/tarvo-agent/agent.key", secret + "\n", 0600);
  EXPECT_EQ(load_config().secret, secret);
  EXPECT_EQ(load_config_file(root_.path(DEFAULT_CONFIG_PATH)).secret, secret);
  // A secret file that holds no usable secret stops the start: it is never read as "none".
  for (const char* text : {"", " \n", "short\n"}) {
    root_.write("/etc/tarvo-agent/agent.key", text, 0600);
    EXPECT_THROW(load_config(), ConfigError) << text;
  }
}

}  // namespace
}  // namespace tarvo::agent
