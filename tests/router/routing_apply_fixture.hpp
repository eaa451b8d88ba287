#pragma once
// The router apply end to end on both engines: the real build over a router database, a
// recording "tarvo-singbox" stand-in behind the executable's installed path (its "check" answer
// scripted per test), recording stand-ins for systemctl and the firewall tools, one domestic
// resolver on loopback that answers every probe, and the panel log in the root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/paths.hpp"
#include "router/config_apply.hpp"
#include "router/dns_ir.hpp"
#include "router/router_rows.hpp"
#include "router/sources.hpp"
#include "support/standins.hpp"

namespace tarvo::router {

// A UDP responder on 127.0.0.1 (a port of its own) that echoes every datagram back.
class EchoResolver {
 public:
  EchoResolver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    socklen_t len = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
    port_ = ntohs(self.sin_port);
    thread_ = std::thread([this] {
      char buffer[512];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer),
                               &peer_len);
        if (n > 0) ::sendto(fd_, buffer, n, 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
      }
    });
  }
  ~EchoResolver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RoutingApplyRoundTrip : public RouterRowsTest {
 protected:
  static constexpr const char* kResolver = "127.0.0.1";

  void SetUp() override {
    RouterRowsTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    singbox::reset_singbox_v2ray_api_support_cache();
    singbox::reset_singbox_clash_secret_cache();
    reset_routing_dns_ir_state();
    reset_routing_tproxy_fingerprint();
    log::setup_panel_log(root().path("/panel.log"));
    standins_ = std::make_unique<testing::Standins>(std::vector<std::string>{
        "systemctl", "iptables", "ip", "sysctl", "netfilter-persistent", "tarvo-singbox"});
    root().write(singbox::SINGBOX_BINARY_PATH, "#!/bin/sh\nexec tarvo-singbox \"$@\"\n", 0755);
    RouterSources sources;
    sources.dns_ir_candidates = {kResolver};
    sources.dns_probe_port = resolver_.port();
    sources.server_ip_probe_address = "127.0.0.1";  // no address of its own: no ip_cidr rule
    sources.connectivity_check_url = "https://check.test/generate_204";
    set_router_sources(sources);
    install_routing_config_apply();
  }
  void TearDown() override {
    set_routing_apply_body({});
    set_router_sources({});
    standins_.reset();
    log::reset_for_tests();
    reset_routing_dns_ir_state();
    reset_routing_tproxy_fingerprint();
    singbox::reset_singbox_clash_secret_cache();
    RouterRowsTest::TearDown();
  }

  RoutingApplyResult apply(bool force = false) {
    return routing_apply_and_reload(database(), force);
  }
  // The check's answer from now on.
  void check_answers(testing::Reply reply) {
    standins_->reply_to("tarvo-singbox", {"check"}, reply);
  }

  void write_config(const std::string& text) { root().write(singbox::SINGBOX_CONFIG_PATH, text); }
  std::string config_text() { return root().read(singbox::SINGBOX_CONFIG_PATH); }
  pyjson::Json config() { return pyjson::loads(config_text()); }
  // The calls of one stand-in as lines, forgotten afterwards.
  std::vector<std::string> take(std::string_view name) {
    std::vector<std::string> out;
    for (const testing::Call& call : standins_->calls(name)) out.push_back(call.line());
    return out;
  }
  std::vector<std::string> firewall_lines() {
    std::vector<std::string> out;
    for (const testing::Call& call : standins_->calls())
      if (call.name() != "systemctl" && call.name() != "tarvo-singbox") out.push_back(call.line());
    return out;
  }
  std::string panel_log() { return root().read("/panel.log"); }

  EchoResolver resolver_;
  std::unique_ptr<testing::Standins> standins_;
};

}  // namespace tarvo::router
