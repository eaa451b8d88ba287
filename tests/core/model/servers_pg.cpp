#include "core/model/servers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/db_engines.hpp"

namespace tarvo::core {
namespace {

class ServerModelTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    db::create_all(database(), server_tables());
  }
  static constexpr db::DateTime kNow{2024, 3, 20, 12, 0, 0, 250000};
};

TEST_P(ServerModelTest, TablesCarryTheirKeysAndIndexes) {
  db::UnitOfWork uow(database());
  db::Inspector inspector(uow.raw(), engine());
  auto index_names = [&](const std::string& table) {
    std::vector<std::string> names;
    for (const auto& i : inspector.indexes(table)) names.push_back(i.name);
    return names;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(index_names("node"), V{"ix_node_display_order"});
  EXPECT_EQ(index_names("wg_server_identity"),
            (V{"ix_wg_server_identity_iface", "ix_wg_server_identity_ip_address",
               "ix_wg_server_identity_node_id"}));
  EXPECT_EQ(index_names("port_server_association"), V{"idx_port_server_identifier"});
  EXPECT_EQ(index_names("wireguard_server_association"), V{"idx_wg_server_identifier"});
  EXPECT_EQ(index_names("singbox_server_association"), V{"idx_singbox_server_identifier"});
  EXPECT_EQ(inspector.column_names("tunnel_profile").size(), 14u);
  EXPECT_EQ(inspector.column_names("singbox_inbound").size(), 24u);
  EXPECT_EQ(inspector.column_names("node").size(), 22u);
}

TEST_P(ServerModelTest, RowsReadBackWithTheirDefaults) {
  db::UnitOfWork uow(database());
  Node node{.name = "n1", .ip_address = "10.0.0.1", .ssh_password = "pw"};
  nodes().insert(uow, node);
  WireGuardInstance wg{.name = "wg2", .port = 51822, .subnet = "10.202.0.0/16"};
  wireguard_instances().insert(uow, wg);
  SingboxInbound in{.tag = "in-1", .type = "vless", .listen_port = 443};
  singbox_inbounds().insert(uow, in);
  PortProtocol port{.public_port = 1195, .protocol = "udp", .management_port = 11195};
  port_protocols().insert(uow, port);
  TunnelProfile profile{.server_type = "node",
                        .node_id = static_cast<int>(node.id),
                        .name = "Office",
                        .address = "office.example"};
  tunnel_profiles().insert(uow, profile);
  uow.commit();

  db::UnitOfWork read(database());
  auto n = nodes().get(read, node.id);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->openvpn_port, "1194");
  EXPECT_EQ(n->protocol, "udp");
  EXPECT_EQ(n->status, "offline");
  EXPECT_TRUE(n->show_main_config);
  EXPECT_EQ(n->display_order, 0);
  EXPECT_EQ(n->communication_method, "wireguard");
  EXPECT_FALSE(n->last_checked);

  auto w = wireguard_instances().get(read, wg.id);
  EXPECT_EQ(w->is_active, true);
  EXPECT_EQ(w->is_default, false);
  EXPECT_EQ(w->created_at, kNow);
  EXPECT_FALSE(w->mtu);
  auto s = singbox_inbounds().get(read, in.id);
  EXPECT_EQ(s->security, "none");
  EXPECT_EQ(s->is_active, true);
  EXPECT_EQ(s->is_default, false);
  EXPECT_EQ(s->created_at, kNow);
  auto p = port_protocols().get(read, port.id);
  EXPECT_TRUE(p->is_active);
  EXPECT_EQ(p->created_at, kNow);
  auto t = tunnel_profiles().get(read, profile.id);
  EXPECT_EQ(t->visible, true);
  EXPECT_TRUE(t->show_openvpn && t->show_cisco && t->show_l2tp && t->show_wg1 && t->show_singbox);
  EXPECT_FALSE(t->allowed_wg_instances);
  EXPECT_EQ(profile_node(read, *t)->name, "n1");

  // The longest work state fits the status column.
  n->status = "installing_singbox";
  nodes().update(read, *n);
  read.commit();
  EXPECT_EQ(nodes().get(read, node.id)->status, "installing_singbox");
}

TEST_P(ServerModelTest, UniqueKeysRefuseDuplicates) {
  auto port = [](int pub, const char* proto, int mgmt) {
    return [=](db::UnitOfWork& uow) {
      PortProtocol p{.public_port = pub, .protocol = proto, .management_port = mgmt};
      port_protocols().insert(uow, p);
    };
  };
  EXPECT_TRUE(accepted(port(1194, "udp", 11194)));
  EXPECT_FALSE(accepted(port(1194, "udp", 11195)));  // same port and protocol
  EXPECT_TRUE(accepted(port(1194, "tcp", 21194)));   // other protocol
  EXPECT_FALSE(accepted(port(1200, "tcp", 21194)));  // same management port

  auto wg = [](const char* name) {
    return [=](db::UnitOfWork& uow) {
      WireGuardInstance w{.name = name, .port = 1, .subnet = "10.0.0.0/24"};
      wireguard_instances().insert(uow, w);
    };
  };
  EXPECT_TRUE(accepted(wg("wg2")));
  EXPECT_FALSE(accepted(wg("wg2")));
  auto inbound = [](db::UnitOfWork& uow) {
    SingboxInbound s{.tag = "t", .type = "vmess", .listen_port = 1};
    singbox_inbounds().insert(uow, s);
  };
  EXPECT_TRUE(accepted(inbound));
  EXPECT_FALSE(accepted(inbound));
  // A required column left NULL.
  EXPECT_FALSE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow, "INSERT INTO node (name, ip_address) VALUES ('a', 'b')");
  }));
}

TEST_P(ServerModelTest, DeletingANodeTakesItsProfilesAlong) {
  db::UnitOfWork uow(database());
  Node a{.name = "a", .ip_address = "1", .ssh_password = "p"};
  Node b{.name = "b", .ip_address = "2", .ssh_password = "p"};
  nodes().insert(uow, a);
  nodes().insert(uow, b);
  for (auto* owner : {&a, &a, &b}) {
    TunnelProfile t{.node_id = static_cast<int>(owner->id), .name = "t", .address = "x"};
    tunnel_profiles().insert(uow, t);
  }
  uow.commit();
  EXPECT_EQ(node_tunnel_profiles(uow, a.id).size(), 2u);
  if (engine() == db::Engine::postgres) {
    // Without the cascade the foreign key refuses the deletion.
    EXPECT_FALSE(accepted([&](db::UnitOfWork& u) { nodes().remove(u, a.id); }));
  }
  delete_node(uow, a.id);
  uow.commit();
  EXPECT_FALSE(nodes().get(uow, a.id));
  EXPECT_TRUE(node_tunnel_profiles(uow, a.id).empty());
  EXPECT_EQ(node_tunnel_profiles(uow, b.id).size(), 1u);
}

TEST_P(ServerModelTest, DeletingAnInboundTakesItsMappingAlong) {
  {
    db::UnitOfWork uow(database());
    db::execute(uow,
                "CREATE TABLE routing_mapping (id INTEGER PRIMARY KEY, singbox_inbound_id "
                "INTEGER NOT NULL REFERENCES singbox_inbound (id))");
    uow.commit();
  }
  db::UnitOfWork uow(database());
  SingboxInbound a{.tag = "a", .type = "vless", .listen_port = 1};
  SingboxInbound b{.tag = "b", .type = "vless", .listen_port = 2};
  singbox_inbounds().insert(uow, a);
  singbox_inbounds().insert(uow, b);
  db::execute(uow, "INSERT INTO routing_mapping (id, singbox_inbound_id) VALUES (1, :a), (2, :b)",
              {{"a", a.id}, {"b", b.id}});
  delete_singbox_inbound(uow, a.id);
  uow.commit();
  auto rows = db::query(uow, "SELECT singbox_inbound_id AS i FROM routing_mapping");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].integer("i"), b.id);
  EXPECT_EQ(singbox_inbounds().count(uow), 1);
}

TEST_P(ServerModelTest, IdentityUpdateMovesUpdatedAtOnly) {
  db::UnitOfWork uow(database());
  WgServerIdentity id{.node_id = 3, .iface = "wg1", .private_key = "k", .public_key = "p"};
  wg_server_identities().insert(uow, id);
  timeutil::advance(90);
  id.origin = "shared";
  wg_server_identities().update(uow, id);
  uow.commit();
  auto got = wg_server_identities().get(uow, id.id);
  EXPECT_EQ(got->origin, "shared");
  EXPECT_EQ(got->created_at, kNow);
  EXPECT_EQ(got->updated_at, (db::DateTime{2024, 3, 20, 12, 1, 30, 250000}));
}

TEST_P(ServerModelTest, ServerAssignments) {
  db::UnitOfWork uow(database());
  PortProtocol p1{.public_port = 1195, .protocol = "udp", .management_port = 11195};
  PortProtocol p2{.public_port = 1196, .protocol = "udp", .management_port = 11196};
  port_protocols().insert(uow, p1);
  port_protocols().insert(uow, p2);
  port_servers().add(uow, p1.id, "node_2");
  port_servers().add(uow, p1.id, "main");
  port_servers().add(uow, p2.id, "main");
  uow.commit();
  EXPECT_EQ(port_servers().servers_of(uow, p1.id), (std::vector<std::string>{"main", "node_2"}));
  EXPECT_EQ(port_servers().objects_on(uow, "main"), (std::vector<int64_t>{p1.id, p2.id}));
  EXPECT_FALSE(accepted([&](db::UnitOfWork& u) { port_servers().add(u, p1.id, "main"); }));
  port_servers().remove_server(uow, "main");
  uow.commit();
  EXPECT_EQ(port_servers().servers_of(uow, p1.id), (std::vector<std::string>{"node_2"}));
  port_servers().remove_object(uow, p1.id);
  uow.commit();
  EXPECT_TRUE(port_servers().servers_of(uow, p1.id).empty());

  WireGuardInstance wg{.name = "wg2", .port = 1, .subnet = "10.0.0.0/24"};
  wireguard_instances().insert(uow, wg);
  wireguard_servers().add(uow, wg.id, "node_5");
  SingboxInbound in{.tag = "a", .type = "trojan", .listen_port = 8443};
  singbox_inbounds().insert(uow, in);
  singbox_servers().add(uow, in.id, "main");
  uow.commit();
  EXPECT_EQ(wireguard_servers().objects_on(uow, "node_5"), (std::vector<int64_t>{wg.id}));
  EXPECT_EQ(singbox_servers().servers_of(uow, in.id), (std::vector<std::string>{"main"}));
}

TEST(ServerModelText, DerivedNamesAndTextForms) {
  PortProtocol tcp{.public_port = 1195, .protocol = "tcp", .management_port = 21195};
  EXPECT_EQ(config_file_name(tcp), "server-1195-tcp.conf");
  EXPECT_EQ(service_name(tcp), "openvpn-server@server-1195-tcp.service");
  EXPECT_EQ(repr(tcp), "<PortProtocol 1195/tcp on mgmt 21195>");
  PortProtocol odd{.public_port = 443, .protocol = ".conf", .management_port = 1};
  EXPECT_EQ(service_name(odd), "openvpn-server@server-443-.service");  // every ".conf" goes
  EXPECT_EQ(repr(TunnelProfile{.name = "Office"}), "<TunnelProfile Office>");
  EXPECT_EQ(repr(WireGuardInstance{.name = "wg2"}), "<WireGuardInstance wg2>");
  EXPECT_EQ(repr(SingboxInbound{.tag = "in-1", .type = "vless"}), "<SingboxInbound in-1 (vless)>");
}

TARVO_ON_BOTH_ENGINES(ServerModelTest);

}  // namespace
}  // namespace tarvo::core
