#pragma once
// The agent's settings: a JSON file with the listening address and port, the address of the
// main server, the one sender whose commands the agent carries out, and where the node's OpenVPN
// consoles listen. Beside it, the node's own secret (AGENT_SECRET_FILE_NAME, root's alone), under
// which the panel signs every request.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvo::agent {

// A system path (mapped through paths::real()).
inline constexpr const char* DEFAULT_CONFIG_PATH = "/etc/tarvo-agent/config.json";
inline constexpr std::uint16_t DEFAULT_PORT = 7506;
// The node secret's file, in the folder of the settings file.
inline constexpr const char* AGENT_SECRET_FILE_NAME = "agent.key";

struct Config {
  std::string listen_address = "0.0.0.0";
  std::uint16_t port = DEFAULT_PORT;
  // The main server's IP address in its canonical text form; "" when none is set, and then no
  // command is accepted from anyone.
  std::string main_server{};
  // The loopback address on which the node's OpenVPN management consoles listen.
  std::string openvpn_console_host = "127.0.0.1";
  // The node's secret; nothing when its file is missing (a node set up before secrets existed:
  // requests are then checked by their sender's address alone).
  std::optional<std::string> secret{};
};

// A settings file that exists but cannot be read, is not JSON, or holds a value of the wrong
// kind.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The canonical text of an IPv4 or IPv6 address ("127.0.0.1", "::1"); an IPv4-mapped IPv6
// address ("::ffff:10.0.0.1") gives its IPv4 form. Nothing for text that is not an address.
std::optional<std::string> canonical_address(std::string_view text);

// Whether the text is a loopback address: 127.0.0.0/8 or ::1, IPv4-mapped forms included.
bool is_loopback_address(std::string_view text);

// Settings from JSON text: keys "listen_address" (text), "port" (1 to 65535), "main_server"
// (an IP address, or "" for none) and "openvpn_console_host" (a loopback address); a missing key
// keeps its default, other keys are ignored. Throws ConfigError.
Config parse_config(std::string_view text);

// The node secret from its file's text: the text without surrounding white space, at least 32
// characters of it. Throws ConfigError.
std::string parse_secret(std::string_view text);

// The settings file at DEFAULT_CONFIG_PATH, a system path; the defaults when it is missing. The
// secret's file beside it is read as well; one that exists but cannot be read or holds no
// secret throws ConfigError.
Config load_config();
// The settings file at a path as given on the command line (not mapped), and the secret's file
// beside it; the defaults when the settings file is missing.
Config load_config_file(const std::string& path);

}  // namespace tarvo::agent
