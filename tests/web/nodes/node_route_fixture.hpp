#pragma once
// The node routes' tests on top of the user routes' fixture: node rows stored and read back, and
// the host tools with the real sshpass (for routes whose login test or deletion job must reach a
// throw-away node host or meet a closed port).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/servers.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {

class NodeRouteTest : public UserRouteTest {
 protected:
  static std::vector<std::string> tools_with_real_sshpass() {
    std::vector<std::string> names;
    for (const std::string& name : tarvo::testing::Standins::host_tools()) {
      if (name != "sshpass") names.push_back(name);
    }
    return names;
  }
  // An "online" node with the model's defaults and the password "stored-root-pw".
  int64_t node(const std::string& name, const std::string& address,
               const std::function<void(core::Node&)>& edit = {}) {
    core::Node n;
    n.name = name;
    n.ip_address = address;
    n.ssh_password = "stored-root-pw";
    n.status = "online";
    // Its own secret, as the set-up gives every node.
    n.agent_secret = std::string(64, '0');
    if (edit) edit(n);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
    return n.id;
  }
  std::optional<core::Node> stored(int64_t id) {
    db::UnitOfWork uow(database());
    return core::nodes().get(uow, id);
  }
  std::vector<core::Node> all_nodes() {
    db::UnitOfWork uow(database());
    return core::nodes().select(uow, "ORDER BY id");
  }
};

}  // namespace tarvo::app::testing
