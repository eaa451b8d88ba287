// Which protocols a user is offered, on both engines over the shared cluster: the main server's
// own protocols by its files, the per-protocol lists that leave out a main server without the
// protocol, the add-user dialog's choice for each kind of owner, and the name of wg1.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "server_lists_fixture.hpp"
#include "subscription/protocol_offer.hpp"
#include "subscription/protocol_server_lists.hpp"
#include "subscription/wireguard_lists.hpp"

namespace tarvo::subscription {
namespace {

constexpr const char* L2TP_CONF = "/etc/xl2tpd/xl2tpd.conf";
constexpr const char* CISCO_CONF = "/etc/ocserv/ocserv.conf";
constexpr const char* WG1_CONF = "/etc/wireguard/wg1.conf";

const ProtocolSet ONLY_OPENVPN{.openvpn = true};
const ProtocolSet ALL{
    .openvpn = true, .l2tp = true, .cisco = true, .wireguard = true, .singbox = true};

class ProtocolOfferTest : public ServerListsTest {
 protected:
  void remove(const char* system_path) { std::filesystem::remove(paths::real(system_path)); }
  // Every node offline: only the main server is left to use.
  void nodes_offline() {
    db::UnitOfWork uow(database());
    db::execute(uow, "UPDATE node SET status = 'offline'", {});
    uow.commit();
  }
  ProtocolSet reachable(int64_t user_id, const ProtocolSet& main) {
    core::User u = row(user_id);
    db::UnitOfWork uow(database());
    EndpointWalk walk(uow, u);
    return reachable_protocols(walk, main);
  }
  core::SubAdmin owner_of(int64_t user_id) {
    db::UnitOfWork uow(database());
    return *core::sub_admin_of(uow, row(user_id).sub_admin_id);
  }
  ProtocolSet for_new_user(const core::SubAdmin* owner, const ProtocolSet& main) {
    db::UnitOfWork uow(database());
    return new_user_protocols(uow, owner, main);
  }
  static bool has_main(const Entries& entries) {
    for (const Json& e : entries) {
      const std::string type = e.value("server_type", "");
      if (type == "main" || type == "main_tunnel") return true;
    }
    return false;
  }
};

TEST_P(ProtocolOfferTest, TheMainServerRunsOpenVpnAndWhatIsInstalledOnIt) {
  EXPECT_EQ(main_server_protocols(),
            (ProtocolSet{.openvpn = true, .l2tp = true, .cisco = true, .wireguard = true}));
  remove(L2TP_CONF);
  remove(WG1_CONF);
  root().write("/etc/wireguard/wg1_base.conf", "\n");
  EXPECT_EQ(main_server_protocols(),
            (ProtocolSet{.openvpn = true, .cisco = true, .wireguard = true}));
  remove(CISCO_CONF);
  remove("/etc/wireguard/wg1_base.conf");
  EXPECT_EQ(main_server_protocols(), ONLY_OPENVPN);
}

TEST_P(ProtocolOfferTest, TheListsLeaveOutAMainServerWithoutTheProtocol) {
  struct Case {
    const char* removed;
    std::function<Entries(db::UnitOfWork&, const core::User&)> list;
  };
  const std::vector<Case> cases = {
      {L2TP_CONF, [](db::UnitOfWork& uow,
                     const core::User& u) { return get_l2tp_server_list(uow, u, PROBE); }},
      {CISCO_CONF, [](db::UnitOfWork& uow,
                      const core::User& u) { return get_cisco_server_list(uow, u, PROBE); }},
      {WG1_CONF,
       [](db::UnitOfWork& uow, const core::User& u) { return get_wg1_server_list(uow, u, PROBE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    root().write(c.removed, "\n");
    for (int64_t user : {alice, bob}) {
      Entries with = list(user, c.list);
      EXPECT_TRUE(has_main(with)) << "the main server and its tunnels are offered";
      remove(c.removed);
      Entries without = list(user, c.list);
      root().write(c.removed, "\n");
      EXPECT_FALSE(has_main(without));
      // The nodes stay as they were.
      Entries nodes_only;
      for (const Json& e : with) {
        if (!e.value("server_type", "").starts_with("main")) nodes_only.push_back(e);
      }
      EXPECT_EQ(without, nodes_only);
    }
  }
}

TEST_P(ProtocolOfferTest, ASetUpOfServersAndAKindOfOwnerGiveTheOfferedProtocols) {
  core::SubAdmin restricted = owner_of(bob);  // main_config_0, a main tunnel, Frankfurt
  core::SubAdmin unrestricted = owner_of(dave);
  core::SubAdmin none = owner_of(bob);
  none.allowed_servers = "[]";
  core::SubAdmin nodes_only = owner_of(bob);
  nodes_only.allowed_servers = R"(["node_config_)" + id(fra) + R"("])";
  core::SubAdmin no_l2tp = owner_of(dave);
  no_l2tp.allow_l2tp = false;
  no_l2tp.allow_singbox = false;
  {
    db::UnitOfWork uow(database());
    core::sub_admins().update(uow, no_l2tp);
    uow.commit();
  }
  auto stored = [&](core::SubAdmin& s) {
    db::UnitOfWork uow(database());
    core::sub_admins().update(uow, s);
    uow.commit();
  };
  struct Case {
    const char* name;
    bool nodes_online;
    ProtocolSet main;
    core::SubAdmin* owner;
    ProtocolSet offered;
  };
  ProtocolSet no_l2tp_all = ALL;
  no_l2tp_all.l2tp = no_l2tp_all.singbox = false;
  ProtocolSet no_l2tp_main = ONLY_OPENVPN;
  const std::vector<Case> cases = {
      {"main admin, nodes online, main OpenVPN only", true, ONLY_OPENVPN, nullptr, ALL},
      {"main admin, nodes offline, main OpenVPN only", false, ONLY_OPENVPN, nullptr, ONLY_OPENVPN},
      {"main admin, nodes offline, main runs all", false, ALL, nullptr, ALL},
      {"reseller with main and a node, nodes online", true, ONLY_OPENVPN, &restricted, ALL},
      {"reseller with main and a node, nodes offline", false, ONLY_OPENVPN, &restricted,
       ONLY_OPENVPN},
      {"reseller with every server, nodes offline", false, ONLY_OPENVPN, &unrestricted,
       ONLY_OPENVPN},
      {"reseller without servers", true, ALL, &none, ProtocolSet{}},
      {"reseller with a node only, nodes offline", false, ALL, &nodes_only, ProtocolSet{}},
      {"reseller with a node only, nodes online", true, ONLY_OPENVPN, &nodes_only, ALL},
      {"reseller without L2TP and sing-box", true, ALL, &no_l2tp, no_l2tp_all},
      {"reseller without L2TP, nodes offline", false, ONLY_OPENVPN, &no_l2tp, no_l2tp_main},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      db::UnitOfWork uow(database());
      db::execute(uow, "UPDATE node SET status = 'online' WHERE name <> 'Oslo'", {});
      if (!c.nodes_online) db::execute(uow, "UPDATE node SET status = 'offline'", {});
      uow.commit();
    }
    if (c.owner) stored(*c.owner);
    EXPECT_EQ(for_new_user(c.owner, c.main), c.offered);
  }
}

TEST_P(ProtocolOfferTest, AUsersServersGiveItsReachableProtocols) {
  EXPECT_EQ(reachable(alice, ONLY_OPENVPN), ALL);
  nodes_offline();
  EXPECT_EQ(reachable(alice, ONLY_OPENVPN), ONLY_OPENVPN);
  EXPECT_EQ(reachable(alice, ALL), ALL);
  set_allowed_servers(bob, "[]");
  EXPECT_EQ(reachable(bob, ALL), ProtocolSet{});
}

TEST_P(ProtocolOfferTest, Wg1IsNamedAsTheSettingsPageShowsIt) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "WireGuard Default"},
      {{{"wg1_display_name", ""}}, "WireGuard Default"},
      {{{"wg1_display_name", "   "}}, "WireGuard Default"},
      {{{"wg1_display_name", nullptr}}, "WireGuard Default"},
      {{{"wg1_display_name", " WG Main "}}, "WG Main"},
  };
  for (const auto& [settings, name] : cases) {
    EXPECT_EQ(wg1_display_name(settings), name) << settings.dump();
  }
}

TARVO_ON_BOTH_ENGINES(ProtocolOfferTest);

}  // namespace
}  // namespace tarvo::subscription
