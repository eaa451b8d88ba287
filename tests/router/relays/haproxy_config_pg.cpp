#include "router/relays/haproxy_config.hpp"

#include <gtest/gtest.h>

#include "base/line_field.hpp"
#include "base/proc.hpp"
#include "rows.hpp"
#include "support/line_breakers.hpp"

namespace tarvo::router {
namespace haproxy_config_pg {
namespace {

const std::string kHeader =
    "global\n    maxconn 4096\n\ndefaults\n    mode tcp\n    timeout connect 5s\n"
    "    timeout client 1h\n    timeout server 1h\n";

std::string panel_block(int64_t id, int bridge_port, int listen_port) {
  return "\nlisten relay_tunnel_" + std::to_string(id) +
         "\n    bind 0.0.0.0:" + std::to_string(bridge_port) +
         " accept-proxy\n    source 0.0.0.0 usesrc clientip\n" +
         "    server target 127.0.0.1:" + std::to_string(listen_port) + "\n";
}

std::string relay_block(int64_t id, int public_port, int bridge_port) {
  return "\nlisten relay_forward_" + std::to_string(id) +
         "\n    bind *:" + std::to_string(public_port) +
         "\n    server target 127.0.240.1:" + std::to_string(bridge_port) + " send-proxy\n";
}

class RoutingRelayHaproxyConfigTest : public RelayRowsTest {
 protected:
  std::string panel_text() {
    db::UnitOfWork uow(database());
    return routing_relay_panel_haproxy_config(uow);
  }
  std::string relay_text(int64_t relay_id) {
    db::UnitOfWork uow(database());
    return routing_relay_side_haproxy_config(uow, *core::routing_relays().get(uow, relay_id),
                                             "127.0.240.1");
  }
  // haproxy's own check of a text (Debian's haproxy; skipped where it is missing).
  void expect_haproxy_accepts(const std::string& text) {
    if (!proc::on_path("haproxy")) GTEST_SKIP() << "haproxy is not installed";
    root().write("/tmp/haproxy.cfg", text);
    proc::Result r = proc::run({"haproxy", "-c", "-f", root().path("/tmp/haproxy.cfg")});
    EXPECT_EQ(r.exit_code, 0) << text << r.out << r.err;
  }
};

TEST_P(RoutingRelayHaproxyConfigTest, WithoutBridgedTunnelsBothTextsAreTheHeader) {
  const int64_t r = relay("edge", "10.0.0.5");
  tunnel(r, 443, std::nullopt, inbound("vless-in"));
  EXPECT_EQ(panel_text(), kHeader);
  EXPECT_EQ(relay_text(r), kHeader);
}

TEST_P(RoutingRelayHaproxyConfigTest, PanelSideHoldsEveryRelayAndEachRelayItsOwn) {
  const int64_t a = relay("edge-a", "10.0.0.5");
  const int64_t b = relay("edge-b", "relay.example.net");
  const int64_t vless = inbound("vless-in");  // listen port 20008
  const int64_t trojan = inbound("trj-in");   // listen port 20006
  const int64_t a1 = tunnel(a, 443, 28000, vless);
  tunnel(a, 8443, std::nullopt, vless);
  const int64_t a3 = tunnel(a, 2053, 28001, trojan);
  const int64_t b1 = tunnel(b, 443, 28002, vless);
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE routing_relay SET status = 'error' WHERE id = :id", {{"id", b}});
  }));

  const std::string panel = panel_text();
  EXPECT_EQ(panel, kHeader + panel_block(a1, 28000, 20008) + panel_block(a3, 28001, 20006) +
                       panel_block(b1, 28002, 20008));
  EXPECT_EQ(relay_text(a), kHeader + relay_block(a1, 443, 28000) + relay_block(a3, 2053, 28001));
  EXPECT_EQ(relay_text(b), kHeader + relay_block(b1, 443, 28002));
  expect_haproxy_accepts(panel);
  expect_haproxy_accepts(relay_text(a));
}

TEST_P(RoutingRelayHaproxyConfigTest, ATunnelWhoseInboundIsGoneStaysOnTheRelaySideOnly) {
  const int64_t r = relay("edge", "10.0.0.5");
  const int64_t gone = inbound("gone-in");
  const int64_t kept = inbound("kept-in");
  const int64_t t1 = tunnel(r, 443, 28000, gone);
  const int64_t t2 = tunnel(r, 444, 28001, kept);
  if (!remove_referenced("singbox_inbound", gone)) {
    GTEST_SKIP() << "the engine keeps the tunnel's references";
  }
  EXPECT_EQ(panel_text(), kHeader + panel_block(t2, 28001, 20007));
  EXPECT_EQ(relay_text(r), kHeader + relay_block(t1, 443, 28000) + relay_block(t2, 444, 28001));
}

// The panel's address goes on a line of the relay's configuration: one that holds a line feed, a
// carriage return or a NUL makes no configuration, and the refusal names it.
TEST_P(RoutingRelayHaproxyConfigTest, APanelAddressThatWouldBreakItsLineMakesNoConfiguration) {
  const int64_t r = relay("edge", "10.0.0.5");
  tunnel(r, 443, 28000, inbound("vless-in"));
  for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
    SCOPED_TRACE(named);
    db::UnitOfWork uow(database());
    try {
      routing_relay_side_haproxy_config(uow, *core::routing_relays().get(uow, r),
                                        "127.0.240.1" + breaker + "listen evil");
      ADD_FAILURE() << "no refusal";
    } catch (const line_text::FieldRefused& e) {
      EXPECT_EQ(std::string(e.what()), "the main server: address holds " + std::string(named) +
                                           ", which cannot stand on a line of a server "
                                           "configuration");
    }
  }
}

TARVO_ON_BOTH_ENGINES(RoutingRelayHaproxyConfigTest);

}  // namespace
}  // namespace haproxy_config_pg
}  // namespace tarvo::router
