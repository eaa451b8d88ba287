#pragma once
// A server on a free loopback port with a router of the test's own, and raw exchanges with it.
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "http/app.hpp"
#include "http/server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_root.hpp"

namespace tarvo::http {

class ServerTest : public tarvo::testing::TempRootTest {
 protected:
  ServerTest() : app_(router_) {}

  void start(ServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    options.form.spool_dir = root_.path("/tmp");
    server_ = std::make_unique<Server>(options, [this](Request& r) { return app_.handle(r); });
    server_->start();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  httpclient::Response post(std::string path, std::string body, std::string type) {
    httpclient::Request request;
    request.method = "POST";
    request.url = url(path);
    request.body = std::move(body);
    request.headers.add("Content-Type", std::move(type));
    return client_.send(request);
  }

  Router router_;
  App app_;
  std::unique_ptr<Server> server_;
  httpclient::Client client_;
};

// Raw text written on a fresh connection, and everything read back until the server closes.
inline std::string exchange(std::uint16_t port, const std::string& text) {
  return tarvo::testing::raw_exchange("127.0.0.1", port, text).bytes;
}

// 127.0.0.1 stands for a reverse proxy on the host: never capped.
inline bool from_proxy(const std::string& address) {
  return address == "127.0.0.1";
}

}  // namespace tarvo::http
