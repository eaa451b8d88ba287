#pragma once
// The panel's web application behind the real HTTP server, as the program serves it: on
// 127.0.0.1 at a free port, with the application's admission check and handler.
#include <memory>

#include "app/web_app.hpp"
#include "http/server.hpp"

namespace tarvo::app {

// The server, started; stop it before the application goes.
inline std::unique_ptr<http::Server> serve_on_loopback(WebApp& app) {
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.admit = [&app](http::Request& r) { return app.admit(r); };
  auto server =
      std::make_unique<http::Server>(options, [&app](http::Request& r) { return app.handle(r); });
  server->start();
  return server;
}

}  // namespace tarvo::app
