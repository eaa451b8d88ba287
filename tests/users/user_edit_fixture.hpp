#pragma once
// User edits on both engines under a temporary root: the user, sub-admin and audit tables, the
// manual clock, the panel log, recording stand-ins for the host tools the background
// re-provisioning would run, and a tear-down that waits for that re-provisioning to end.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "core/model_audit.hpp"
#include "core/model_servers.hpp"
#include "core/model_users.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "users/user_edit.hpp"
#include "users/user_enable.hpp"

namespace tarvo::users::testing {

using pyjson::Json;

class UserEditTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    db::create_all(database(), core::server_tables());
    db::create_all(database(), core::user_tables());
    db::create_all(database(), core::audit_tables());
    log::setup_panel_log(root().path("/panel.log"));
    standins_ = std::make_unique<tarvo::testing::Standins>(
        std::vector<std::string>{"occtl", "kill", "wg", "wg-quick", "systemctl"});
  }
  void TearDown() override {
    settle();
    standins_.reset();
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  // Waits until the background re-provisioning of every edit has ended.
  void settle() {
    EXPECT_TRUE(tarvo::testing::eventually(
        [] { return edit_reprovisions_in_flight() == 0 && enable_network_tasks_in_flight() == 0; },
        std::chrono::seconds(60)));
  }

  core::User add_user(const std::string& name, const std::function<void(core::User&)>& edit = {}) {
    core::User row;
    row.username = name;
    if (edit) edit(row);
    db::UnitOfWork uow(database());
    core::users().insert(uow, row);
    uow.commit();
    return row;
  }
  core::SubAdmin add_sub_admin(const std::string& name,
                               const std::function<void(core::SubAdmin&)>& edit = {}) {
    core::SubAdmin row;
    row.username = name;
    row.password_hash = "x";
    if (edit) edit(row);
    db::UnitOfWork uow(database());
    core::sub_admins().insert(uow, row);
    uow.commit();
    return row;
  }
  core::User reload(const std::string& name) {
    db::UnitOfWork uow(database());
    return *core::users().first(uow, "WHERE username = :u", {{"u", name}});
  }
  std::vector<core::UserLog> audit() {
    db::UnitOfWork uow(database());
    return core::user_logs().select(uow, "ORDER BY id");
  }
  std::string panel_log() { return root().read("/panel.log"); }

  // Loads the user in a unit of work of its own, as a caller does, and edits it with `data`.
  EditResult edit(const std::string& name, Json data, bool is_api_call = false) {
    db::UnitOfWork uow(database());
    core::User row = *core::users().first(uow, "WHERE username = :u", {{"u", name}});
    last_data_ = std::move(data);
    return update_user_logic(services(), uow, row, last_data_, is_api_call);
  }
  EditServices services() { return {.db = database(), .node_session = client_}; }

  httpclient::Client client_;
  std::unique_ptr<tarvo::testing::Standins> standins_;
  // The field map of the last edit, as the procedure left it.
  Json last_data_;
};

}  // namespace tarvo::users::testing
