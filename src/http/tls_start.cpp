#include "http/tls_start.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "http/tls.hpp"

namespace tarvo::http::tls {

namespace {

void print_critical(const std::string& detail) {
  log::console("==================================================");
  log::console("!!! ❌ A CRITICAL ERROR OCCURRED during server startup !!!");
  log::console(detail);
  log::console("==================================================");
}

std::string port_in_use(std::uint16_t port) {
  return "Error: Port " + std::to_string(port) + " is already in use. Kill previous process.";
}

}  // namespace

std::uint16_t panel_port() {
  const char* value = std::getenv("PANEL_PORT");
  if (value == nullptr) return 8090;
  auto number = pytext::to_int(value);
  if (!number || *number < 0 || *number > 65535) {
    throw std::invalid_argument(std::string("PANEL_PORT is not a port number: ") + value);
  }
  return static_cast<std::uint16_t>(*number);
}

std::unique_ptr<Server> start_panel_server(Handler handler, ServerOptions options) {
  options.port = panel_port();
  std::uint16_t port = options.port;
  try {
    options.tls = load_contexts();
    if (options.tls) {
      log::console("--- 🌐 Starting SNI-Enabled Secure Server on port " + std::to_string(port) +
                   " ---");
    } else {
      log::console("--- ⚠️ NO SSL FOUND. Starting HTTP Server on port " + std::to_string(port) +
                   " ---");
    }
    auto server = std::make_unique<Server>(std::move(options), std::move(handler));
    server->start();
    return server;
  } catch (const PortInUse&) {
    print_critical(port_in_use(port));
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (text.find("Address already in use") != std::string::npos) {
      print_critical(port_in_use(port));
    } else {
      print_critical("An unexpected error occurred: " + text);
    }
  }
  return nullptr;
}

}  // namespace tarvo::http::tls
