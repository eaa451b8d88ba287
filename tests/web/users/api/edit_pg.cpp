// The REST API's user edit on both engines through the web application on loopback, with the
// main admin's key and sub-admins' key rows: the scope and body refusals, the body's readings
// and the tracked fields' change texts of the API's own audit line beside the edit procedure's
// line, the procedure's refusals passed on unchanged, a failure after the edit was saved, and
// the user's edit lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/model/servers.hpp"
#include "support/api_user_fixture.hpp"
#include "users/data_record.hpp"
#include "users/edit/user_edit.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

class ApiUserEditTest : public testing::ApiUserTest {
 protected:
  // The node rows 1 to `count` of the case's fresh database.
  void nodes(int64_t count) {
    for (int64_t id = 1; id <= count; ++id) {
      core::Node row;
      row.name = "n" + std::to_string(id);
      row.ip_address = "192.0.2." + std::to_string(id);
      ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
      ASSERT_EQ(row.id, id);
    }
  }
  RouteReply put(const std::string& name, const std::string& key, const std::string& body,
                 const std::string& type = "application/json") {
    return api("PUT", "/api/v1/users/" + name, key, body, type);
  }
  // The details of the API's own UPDATE lines.
  std::vector<std::string> api_lines(const std::string& name) {
    std::vector<std::string> out;
    for (const core::UserLog& line : audit(name, "UPDATE")) {
      if (line.performed_by.starts_with("API")) out.push_back(line.details.value_or(""));
    }
    return out;
  }
};

TEST_P(ApiUserEditTest, ScopeAndBodyRefusalsChangeNothing) {
  const int64_t shop = sub_admin("shop");
  const int64_t other = sub_admin("other");
  const std::string shop_key = sub_admin_key(shop);
  user("mine", shop);
  user("theirs", other);
  user("unowned");
  const json not_found = {{"success", false}, {"message", "User not found or permission denied"}};
  const json empty = {{"success", false}, {"message", "Request body must be JSON and not empty"}};
  const json csrf = {{"success", false},
                     {"message", "CSRF token missing or invalid. Please refresh the page."}};
  struct Case {
    const char* name;
    std::string key;
    std::string body, type;
    int status;
    json reply;  // null: the server's own reply
  };
  const std::string edit = R"({"max_clients": 5})";
  const Case cases[] = {
      {"ghost", kMainKey, edit, "application/json", 404, not_found},
      {"theirs", shop_key, edit, "application/json", 404, not_found},
      {"unowned", shop_key, edit, "application/json", 404, not_found},
      {"Mine", shop_key, edit, "application/json", 404, not_found},
      // Without a key the CSRF refusal comes before the key guard; an unknown key is the key
      // guard's to refuse.
      {"mine", "", edit, "application/json", 403, csrf},
      {"mine",
       "old-key",
       edit,
       "application/json",
       403,
       {{"success", false}, {"message", "Invalid or inactive API key"}}},
      {"mine", shop_key, "{}", "application/json", 400, empty},
      {"mine", shop_key, "null", "application/json", 400, empty},
      {"mine", shop_key, "[]", "application/json", 400, empty},
      {"mine", shop_key, "0", "application/json", 400, empty},
      {"mine", shop_key, R"([{"max_clients": 5}])", "application/json", 400, empty},
      {"mine", shop_key, R"("max_clients")", "application/json", 400, empty},
      // Under the API the server's refusal is JSON too.
      {"mine",
       shop_key,
       edit,
       "text/plain",
       415,
       {{"success", false},
        {"message", "The request body must be JSON (Content-Type: application/json)."}}},
      {"mine", shop_key, "{max_clients", "application/json", 400, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body + " " + c.type);
    RouteReply reply = put(c.name, c.key, c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.reply.is_null()) {
      EXPECT_EQ(reply.json, c.reply);
    } else {
      EXPECT_FALSE(reply.json.is_object() && reply.json.contains("success")) << reply.body;
    }
  }
  for (const char* name : {"mine", "theirs", "unowned"}) {
    EXPECT_EQ(reload(name).max_clients, 1) << name;
    EXPECT_TRUE(audit(name, "UPDATE").empty()) << name;
  }
}

TEST_P(ApiUserEditTest, TrackedChangesMakeTheApiAuditLine) {
  using Setup = std::function<void(core::User&)>;
  const Setup limited = [](core::User& u) { u.data_limit = 1.5; };
  struct Case {
    const char* what;
    Setup setup;
    std::string body;
    std::string details;  // "" when the API writes no line
  };
  const std::vector<Case> cases = {
      {"a limit of 3", {}, R"({"max_clients": 3})", "max_clients: 1 -> 3"},
      {"limit 0 counts as 1", [](core::User& u) { u.max_clients = 2; }, R"({"max_clients": 0})",
       "max_clients: 2 -> 1"},
      {"null reads as 1", [](core::User& u) { u.max_clients = 4; }, R"({"max_clients": null})",
       "max_clients: 4 -> 1"},
      {"a limit in MB", limited, R"({"data_limit": 0.5, "data_limit_unit": "mb"})",
       "data_limit: 1.5 GB -> 0.5 MB; data_limit_unit: GB -> MB"},
      {"no limit", limited, R"({"data_limit": null})", "data_limit: 1.5 GB -> Unlimited"},
      {"a whole limit", {}, R"({"data_limit": "10"})", "data_limit: Unlimited -> 10.0 GB"},
      {"notes", {}, R"({"notes": "  vip  "})", "notes: None -> vip"},
      {"switch by yes", {}, R"({"enable_l2tp": " YES "})", "enable_l2tp: False -> True"},
      {"switch by 1", {}, R"({"enable_cisco": 1})", "enable_cisco: False -> True"},
      {"a switch word for off",
       [](core::User& u) {
         u.enable_l2tp = true;
         u.l2tp_password = "l2tpPass1";
       },
       R"({"enable_l2tp": " False"})", "enable_l2tp: True -> False"},
      {"allowed_nodes wins", [](core::User& u) { u.allowed_nodes = "1"; },
       R"({"nodes": [2], "allowed_nodes": [3, 4]})", "allowed_nodes: 1 -> 3,4"},
      {"nodes alone", {}, R"({"nodes": ["5"]})", "allowed_nodes: None -> 5"},
      {"ids in the stored form", {}, R"({"nodes": " 2,3 "})", "allowed_nodes: None -> 2,3"},
      {"allowed_nodes null", [](core::User& u) { u.allowed_nodes = "1,2"; },
       R"({"allowed_nodes": null})", "allowed_nodes: 1,2 -> None"},
      {"an expiry", {}, R"({"expiry_date": "2031-05-06"})", "expiry_date: None -> 2031-05-06"},
      {"the expiry from expiry_date_str",
       {},
       R"({"expiry_date": "", "expiry_date_str": "2032-01-02"})",
       "expiry_date: None -> 2032-01-02"},
      {"expiry removed",
       [](core::User& u) { u.expiry_date = timeutil::DateTime{2031, 5, 6, 23, 59, 59}; },
       R"({"expiry_date": null})", "expiry_date: 2031-05-06 -> None"},
      {"only a password",
       [](core::User& u) {
         u.enable_l2tp = true;
         u.l2tp_password = "l2tpPass1";
       },
       R"({"l2tp_password": "newPass22"})", ""},
      {"only the manual disable", {}, R"({"is_disabled": true})", ""},
      {"instances: the list that is not empty",
       {},
       R"({"wg_instances": [], "selected_wg_instances": ["wg2"]})",
       ""},
      {"no rename", {}, R"({"username": "renamed", "max_clients": 2})", "max_clients: 1 -> 2"},
      {"nothing tracked changes", {}, R"({"max_clients": 1, "enable_openvpn": "on"})", ""},
  };
  ASSERT_NO_FATAL_FAILURE(nodes(5));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "u" + std::to_string(i);
    user(name, std::nullopt, c.setup);
    RouteReply reply = put(name, kMainKey, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto snapshot = users::user_status_snapshot();
    json expected = {{"success", true},
                     {"message", "User updated successfully."},
                     {"user", json(users::get_user_data_dict(reload(name), &snapshot))}};
    // The nodes granted are offline: the answer says they were not reached.
    if (c.body.find("nodes") != std::string::npos && reply.json.contains("warnings")) {
      expected["message"] = reply.json["message"];
      expected["warnings"] = reply.json["warnings"];
    }
    EXPECT_EQ(reply.json, expected);
    if (c.details.empty()) {
      EXPECT_TRUE(api_lines(name).empty());
    } else {
      std::vector<core::UserLog> lines = audit(name, "UPDATE");
      ASSERT_EQ(lines.size(), 2u) << "the edit procedure's line, then the API's";
      EXPECT_EQ(lines[0].performed_by, "System");
      EXPECT_EQ(lines[1].performed_by, "API (Main Admin)");
      EXPECT_EQ(lines[1].details, "User updated via API: " + c.details);
      EXPECT_EQ(lines[1].performed_by_sub_admin_id, std::nullopt);
    }
  }
  EXPECT_EQ(reload("u17").l2tp_password, "newPass22");
  EXPECT_EQ(audit("u17", "UPDATE").size(), 1u) << "the edit procedure's own line stays";
  EXPECT_EQ(reload("u18").disable_reason, "MANUAL_DISABLE");
  EXPECT_EQ(reload("u19").allowed_wg_instances, R"(["wg2"])");
  EXPECT_TRUE(reload("u20").username == "u20");
  EXPECT_EQ(panel_log().find("newPass22"), std::string::npos) << "no body is logged";
}

// A value of a type or form its field does not take is refused, naming the field, before the
// edit starts: no expiry cleared by a day that is none, no switch turned off by a number, no
// str() of an object stored.
TEST_P(ApiUserEditTest, MistypedFieldsAreRefusedAndNothingChanges) {
  const core::User eve = user("eve", std::nullopt, [](core::User& u) {
    u.expiry_date = timeutil::DateTime{2031, 5, 6, 23, 59, 59};
    u.notes = "kept";
    u.allowed_nodes = "1";
  });
  ASSERT_NO_FATAL_FAILURE(nodes(3));
  const std::vector<std::optional<std::string>> before = row_values("user", eve.id);
  const std::string day = "a day in the form YYYY-MM-DD, or empty";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"expiry_date": "not-a-date"})", "expiry_date must be " + day},
      {R"({"expiry_date": "9999-99-99"})", "expiry_date must be " + day},
      {R"({"expiry_date": "2031-02-30"})", "expiry_date must be " + day},
      {R"({"expiry_date": {}})", "expiry_date must be " + day},
      {R"({"max_clients": 3, "expiry_date_str": 20310506})", "expiry_date_str must be " + day},
      {R"({"enable_openvpn": 2})", "enable_openvpn must be true or false"},
      {R"({"enable_l2tp": [true]})", "enable_l2tp must be true or false"},
      {R"({"is_disabled": {"on": 1}})", "is_disabled must be true or false"},
      {R"({"notes": {"a": 1}})", "notes must be text"},
      {R"({"notes": 5})", "notes must be text"},
      {R"({"allowed_nodes": "x"})", "allowed_nodes must be a list of node ids"},
      {R"({"allowed_nodes": [2, "two"]})", "allowed_nodes must be a list of node ids"},
      {R"({"nodes": [1.5]})", "nodes must be a list of node ids"},
      {R"({"nodes": -3})", "nodes must be a list of node ids"},
      {R"({"nodes": "all"})", "nodes must be a list of node ids"},
      {R"({"allowed_nodes": 7})", "allowed_nodes must be a list of node ids: no node has the id 7"},
      {R"({"allowed_nodes": [2, "9"]})",
       "allowed_nodes must be a list of node ids: no node has the id 9"},
      {R"({"cisco_password": [1]})", "cisco_password must be text"},
      {R"({"l2tp_password": true, "enable_l2tp": true})", "l2tp_password must be text"},
      {R"({"max_clients": 1.5})", "max_clients must be a valid integer."},
      {R"({"max_clients": true})", "max_clients must be a valid integer."},
      {R"({"max_clients": [3]})", "max_clients must be a valid integer."},
      {R"({"pending_activation_days": 30.5, "activation_type": "flexible_days"})",
       "pending_activation_days must be a whole number between 1 and 365"},
      {R"({"enable_openvpn": "x7"})", "enable_openvpn must be true or false"},
      {R"({"enable_l2tp": "enabled"})", "enable_l2tp must be true or false"},
      {R"({"data_limit": "Unlimited"})", "data_limit must be a positive number (e.g. 10 or 0.5)."},
      {R"({"data_limit": 2.555})", "data_limit cannot have more than 2 decimal places."},
      {R"({"data_limit": [1]})", "data_limit must be a positive number (e.g. 10 or 0.5)."},
      {R"({"data_limit_unit": {"MB": 1}})", "data_limit_unit must be text"},
      {R"({"activation_type": ["flexible_days"]})", "activation_type must be text"},
      {R"({"wg_instances": "wg2"})", "wg_instances must be a list of names"},
      {R"({"selected_singbox_inbounds": [true]})",
       "selected_singbox_inbounds must be a list of names"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    RouteReply reply = put("eve", kMainKey, body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", message}}));
    EXPECT_EQ(row_values("user", eve.id), before);
  }
  EXPECT_TRUE(audit("eve", "UPDATE").empty());

  // The forms the fields take pass: a switch by text, ids in the stored form, a day with blanks.
  RouteReply reply = put("eve", kMainKey,
                         R"({"enable_openvpn": "off", "allowed_nodes": "2,3",
                             "expiry_date": " 2032-01-02 ", "notes": null})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const core::User after = reload("eve");
  EXPECT_FALSE(after.enable_openvpn);
  EXPECT_EQ(after.allowed_nodes, "2,3");
  EXPECT_EQ(after.expiry_date, (timeutil::DateTime{2032, 1, 2, 23, 59, 59}));
}

TEST_P(ApiUserEditTest, FlexibleActivationFromTheTrimmedType) {
  user("flex");
  RouteReply reply = put("flex", kMainKey, R"({"activation_type": "flexible_days"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json, json({{"success", false},
                              {"message",
                               "Usage Days is required for Flexible activation (a whole number "
                               "between 1 and 365)."}}));
  EXPECT_EQ(reload("flex").activation_type, "fixed_date");

  reply = put("flex", kMainKey,
              R"({"activation_type": "  Flexible_Days ", "pending_activation_days": 30})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  core::User after = reload("flex");
  EXPECT_EQ(after.activation_type, "flexible_days");
  EXPECT_EQ(after.pending_activation_days, 30);
  std::vector<core::UserLog> lines = audit("flex", "UPDATE");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].details,
            "User updated via API: activation_type: fixed_date -> flexible_days; "
            "pending_activation_days: None -> 30");
}

TEST_P(ApiUserEditTest, RefusalsOfTheEditProcedurePassUnchanged) {
  const int64_t shop = sub_admin("shop");
  const std::string key = sub_admin_key(shop);
  user("bob", shop, [](core::User& u) {
    u.max_clients = 2;
    u.data_limit = 1.5;
  });
  struct Case {
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"max_clients": -2, "notes": "x"})", "max_clients must be at least 1."},
      {R"({"max_clients": "abc"})", "max_clients must be a valid integer."},
      {R"({"data_limit": "Unlimited"})", "data_limit must be a positive number (e.g. 10 or 0.5)."},
      {R"({"data_limit": 2.555})", "data_limit cannot have more than 2 decimal places."},
      {R"({"pending_activation_days": 400, "activation_type": "flexible_days"})",
       "pending_activation_days must be between 1 and 365."},
      {R"({"l2tp_password": "a:b", "enable_l2tp": true})",
       "Invalid L2TP password: quotes, colons and control characters are not allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RouteReply reply = put("bob", key, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", c.message}}));
  }
  core::User after = reload("bob");
  EXPECT_EQ(after.max_clients, 2);
  EXPECT_EQ(after.data_limit, 1.5);
  EXPECT_EQ(after.notes, std::nullopt);
  EXPECT_FALSE(after.enable_l2tp);
  EXPECT_TRUE(audit("bob", "UPDATE").empty());

  // The owner's key names its sub-admin; a main key on the same user names the main admin.
  ASSERT_EQ(put("bob", key, R"({"max_clients": 3})").status, 200);
  ASSERT_EQ(put("bob", kMainKey, R"({"max_clients": 4})").status, 200);
  std::vector<std::string> performers;
  for (const core::UserLog& line : audit("bob", "UPDATE")) performers.push_back(line.performed_by);
  EXPECT_EQ(performers, (std::vector<std::string>{"System", "API (Sub-Admin: shop)", "System",
                                                  "API (Main Admin)"}));
  EXPECT_EQ(api_lines("bob"),
            (std::vector<std::string>{"User updated via API: max_clients: 2 -> 3",
                                      "User updated via API: max_clients: 3 -> 4"}));
}

TEST_P(ApiUserEditTest, AStoredListThatIsNotJsonIsAnsweredAsNone) {
  // The record of a user whose list is not JSON (a hand edit) gives the list as none; the edit
  // is saved, audited and answered.
  user("carl", std::nullopt, [](core::User& u) { u.allowed_singbox_inbounds = "[not json"; });
  RouteReply reply = put("carl", kMainKey, R"({"max_clients": 3, "notes": "secret-note"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json["success"], true) << reply.body;
  EXPECT_EQ(reply.json["user"]["allowed_singbox_inbounds"], json::array()) << reply.body;
  EXPECT_EQ(reload("carl").max_clients, 3);
  EXPECT_EQ(api_lines("carl"),
            std::vector<std::string>{"User updated via API: max_clients: 1 -> 3; notes: None -> "
                                     "secret-note"});
}

TEST_P(ApiUserEditTest, TheEditAndItsSnapshotsWaitForTheUsersEditLock) {
  core::User dora = user("dora");
  auto lock = std::make_unique<exec::KeyLocks::Guard>(users::lock_user_edit(dora.id));
  std::atomic<bool> answered{false};
  std::thread call([&] {
    put("dora", kMainKey, R"({"max_clients": 6})");
    answered = true;
  });
  // A real wait: the edit runs on the server's worker and only a lock release can free it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered.load());
  // Another edit, holding the lock, stores its own limit meanwhile.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::User row = core::users().get(uow, dora.id).value();
    row.max_clients = 5;
    core::users().update(uow, row);
  }));
  lock.reset();
  call.join();
  EXPECT_EQ(reload("dora").max_clients, 6);
  EXPECT_EQ(api_lines("dora"),
            std::vector<std::string>{"User updated via API: max_clients: 5 -> 6"})
      << "the change from the limit the waiting edit found";
}

TARVO_ON_BOTH_ENGINES(ApiUserEditTest);

}  // namespace
}  // namespace tarvo::app
