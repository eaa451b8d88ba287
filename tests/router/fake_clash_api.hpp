#pragma once
// A fake Clash API of the panel's sing-box on a loopback address: it answers every request with
// one reply, and the sing-box API base points at it while it lives (then back at the real one,
// with the cached API secret forgotten).
#include <string>

#include "protocols/singbox/config.hpp"
#include "protocols/singbox/paths.hpp"
#include "support/http_server.hpp"

namespace tarvo::router {

class FakeClashApi {
 public:
  FakeClashApi(testing::HttpReply reply, const std::string& address)
      : server_([reply](const testing::HttpRequest&) { return reply; }, address) {
    singbox::set_singbox_clash_api_base(server_.url(""));
  }
  ~FakeClashApi() {
    singbox::set_singbox_clash_api_base(singbox::SINGBOX_CLASH_API);
    singbox::reset_singbox_clash_secret_cache();
  }
  FakeClashApi(const FakeClashApi&) = delete;
  FakeClashApi& operator=(const FakeClashApi&) = delete;

  testing::HttpServer& server() { return server_; }

 private:
  testing::HttpServer server_;
};

}  // namespace tarvo::router
