#include "agent/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <exception>
#include <functional>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"

namespace tarvo::agent {
namespace {

std::string text_value(const pyjson::Json& doc, const char* key, std::string fallback) {
  auto it = doc.find(key);
  if (it == doc.end()) return fallback;
  if (!it->is_string()) throw ConfigError(std::string("\"") + key + "\" must be text");
  return it->get<std::string>();
}

Config from_file(std::string_view shown_path, std::optional<std::string> content) {
  if (!content) {
    log::warning("Agent settings file {} not found; using the defaults", log::shown(shown_path));
    return {};
  }
  try {
    return parse_config(*content);
  } catch (const ConfigError& e) {
    throw ConfigError("agent settings file " + std::string(shown_path) + ": " + e.what());
  }
}

std::optional<std::string> secret_file(const std::string& shown_path,
                                       std::optional<std::string> content) {
  if (!content) return std::nullopt;
  try {
    return parse_secret(*content);
  } catch (const ConfigError& e) {
    throw ConfigError("agent secret file " + shown_path + ": " + e.what());
  }
}

std::string beside(const std::string& path, const char* name) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(name) : path.substr(0, slash + 1) + name;
}

}  // namespace

std::string parse_secret(std::string_view text) {
  const char* space = " \t\r\n";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) throw ConfigError("the file holds no secret");
  std::size_t last = text.find_last_not_of(space);
  std::string_view secret = text.substr(first, last - first + 1);
  if (secret.size() < 32) throw ConfigError("the secret is shorter than 32 characters");
  return std::string(secret);
}

std::optional<std::string> canonical_address(std::string_view text) {
  std::string input(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, input.c_str(), &v4) == 1) {
    if (!::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, input.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    if (!::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  if (!::inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

bool is_loopback_address(std::string_view text) {
  auto address = canonical_address(text);
  return address && (address->starts_with("127.") || *address == "::1");
}

Config parse_config(std::string_view text) {
  pyjson::Json doc;
  try {
    doc = pyjson::loads(text);
  } catch (const pyjson::ParseError& e) {
    throw ConfigError(std::string("not JSON: ") + e.what());
  }
  if (!doc.is_object()) throw ConfigError("the settings must be a JSON object");
  Config config;
  config.listen_address = text_value(doc, "listen_address", config.listen_address);
  if (config.listen_address.empty()) throw ConfigError("\"listen_address\" must not be empty");
  if (auto it = doc.find("port"); it != doc.end()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1 ||
        it->get<std::int64_t>() > 65535) {
      throw ConfigError("\"port\" must be a whole number from 1 to 65535");
    }
    config.port = static_cast<std::uint16_t>(it->get<std::int64_t>());
  }
  std::string main_server = text_value(doc, "main_server", "");
  if (!main_server.empty()) {
    auto address = canonical_address(main_server);
    if (!address) throw ConfigError("\"main_server\" must be an IP address");
    config.main_server = *address;
  }
  std::string console_host = text_value(doc, "openvpn_console_host", config.openvpn_console_host);
  if (!is_loopback_address(console_host)) {
    throw ConfigError("\"openvpn_console_host\" must be a loopback address");
  }
  config.openvpn_console_host = *canonical_address(console_host);
  return config;
}

namespace {

// The settings at `path` and the node's secret beside them, each file read by `read`.
Config load_with(const std::string& path,
                 const std::function<std::optional<std::string>(const std::string&)>& read) {
  auto read_or_refuse = [&](const std::string& file) {
    try {
      return read(file);
    } catch (const std::system_error& e) {
      throw ConfigError(e.what());
    }
  };
  Config config = from_file(path, read_or_refuse(path));
  const std::string secret_path = beside(path, AGENT_SECRET_FILE_NAME);
  config.secret = secret_file(secret_path, read_or_refuse(secret_path));
  return config;
}

}  // namespace

Config load_config() {
  return load_with(DEFAULT_CONFIG_PATH, [](const std::string& file) { return files::read(file); });
}

Config load_config_file(const std::string& path) {
  return load_with(path, [](const std::string& file) { return files::read_real(file); });
}

}  // namespace tarvo::agent
