#pragma once
// The start of the panel's one listener: HTTPS with the TLS contexts found in the SSL folder,
// or plain HTTP when there is no certificate, on the port named by PANEL_PORT.
#include <cstdint>
#include <memory>

#include "http/server.hpp"

namespace tarvo::http::tls {

// PANEL_PORT as a whole number, 8090 when unset. Throws std::invalid_argument when it is not a
// port number.
std::uint16_t panel_port();

// Loads the certificates, prints which way the port is served and starts the server on
// options.address and panel_port() (options.port and options.tls are replaced). Any failure
// (the port taken, a default certificate that cannot be loaded) prints the critical start-up
// lines and gives nullptr.
std::unique_ptr<Server> start_panel_server(Handler handler, ServerOptions options = {});

}  // namespace tarvo::http::tls
