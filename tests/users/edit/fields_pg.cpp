// The field steps of a user edit on both engines, as tables of cases: the stored user, the
// submitted fields, and the outcome: the early-exit message, or the audit entry's details and
// its old and new values, whose JSON texts Python's json.dumps writes for the same dicts.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "core/traffic_state.hpp"
#include "support/tools.hpp"
#include "users/edit/user_edit_fixture.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;
using testing::UserEditTest;
using timeutil::DateTime;

struct FieldCase {
  const char* name;
  std::function<void(core::User&)> setup;  // the stored user
  const char* data;                        // JSON text of the submitted fields
  const char* message;                     // the early exit; nullptr: success
  std::vector<std::string> changes;        // the audit details, in order; none: no entry
  const char* old_values = nullptr;        // Python literal of the old values; nullptr: none
  const char* new_values = nullptr;
  std::function<void(const core::User&)> check = {};  // the stored row afterwards
};

// What the cases compare of a row that an early exit must leave alone.
std::string summary(const core::User& u) {
  auto text = [](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<DateTime>>) {
      return v ? timeutil::to_db_text(*v) : std::string("null");
    } else {
      return v ? pyjson::dumps(Json(*v)) : std::string("null");
    }
  };
  return text(u.max_clients) + " " + text(u.data_limit) + " " + text(u.data_limit_unit) + " " +
         text(u.notes) + " " + text(u.activation_type) + " " + text(u.pending_activation_days) +
         " " + text(u.expiry_date) + " " + text(u.first_connection_at) + " " +
         text(u.allowed_nodes) + " " + text(u.disable_reason) + " " + text(u.disabled_until) + " " +
         text(u.download_bytes);
}

class EditFieldsTest : public UserEditTest {
 protected:
  void SetUp() override {
    UserEditTest::SetUp();
    if (IsSkipped()) return;
    core::with_traffic_state([](Json& state) { state = Json::object(); });
  }

  // json.dumps of each Python literal.
  std::map<std::string, std::string> dumped(const std::vector<FieldCase>& cases) {
    std::vector<std::string> lines;
    for (const FieldCase& c : cases) {
      for (const char* literal : {c.old_values, c.new_values}) {
        if (literal) lines.push_back(tarvo::testing::hex(literal));
      }
    }
    auto out = tarvo::testing::run_python(
        "import ast, json\n"
        "for line in sys.stdin:\n"
        "    print(H(json.dumps(ast.literal_eval(U(line.strip()).decode('utf-8')))))\n",
        lines);
    std::map<std::string, std::string> texts;
    if (!out || out->size() != lines.size()) {
      ADD_FAILURE() << "python3 did not dump the values";
      return texts;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      texts[tarvo::testing::unhex(lines[i])] = tarvo::testing::unhex((*out)[i]);
    }
    return texts;
  }

  void run_cases(const std::vector<FieldCase>& cases) {
    std::map<std::string, std::string> json_of = dumped(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
      const FieldCase& c = cases[i];
      SCOPED_TRACE(c.name);
      std::string name = "u" + std::to_string(i);
      core::User before = user(name, "", c.setup);
      EditResult result = edit(name, pyjson::loads(c.data), true);
      if (c.message) {
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, c.message);
        EXPECT_TRUE(result.user);
        EXPECT_EQ(summary(reload(name)), summary(before));
      } else {
        EXPECT_TRUE(result.ok) << result.message;
      }
      std::vector<core::UserLog> entries;
      for (const core::UserLog& row : audit()) {
        // The background re-provisioning writes an entry of its own.
        if (row.username == name && row.action_type == "UPDATE") entries.push_back(row);
      }
      if (c.changes.empty()) {
        EXPECT_TRUE(entries.empty());
      } else if (entries.size() != 1) {
        ADD_FAILURE() << entries.size() << " audit entries";
      } else {
        std::string details;
        for (const std::string& text : c.changes) details += (details.empty() ? "" : "; ") + text;
        EXPECT_EQ(entries[0].action_type, "UPDATE");
        EXPECT_EQ(entries[0].details, details);
        EXPECT_EQ(entries[0].old_value,
                  c.old_values ? std::optional(json_of[c.old_values]) : std::nullopt);
        EXPECT_EQ(entries[0].new_value,
                  c.new_values ? std::optional(json_of[c.new_values]) : std::nullopt);
        EXPECT_EQ(entries[0].performed_by, "System");
      }
      if (c.check) c.check(reload(name));
    }
  }
};

void none(core::User&) {}

TEST_P(EditFieldsTest, LimitsAndNotes) {
  auto ten_gb = [](core::User& u) { u.data_limit = 10; };
  run_cases({
      {"max_clients from none",
       [](core::User& u) { u.max_clients.reset(); },
       R"({"max_clients": "1"})",
       nullptr,
       {"max_clients: None -> 1"},
       "{'max_clients': 'None'}",
       "{'max_clients': '1'}"},
      {"max_clients cut toward zero",
       none,
       R"({"max_clients": 2.9})",
       nullptr,
       {"max_clients: 1 -> 2"},
       "{'max_clients': '1'}",
       "{'max_clients': '2'}",
       [](const core::User& u) { EXPECT_EQ(u.max_clients, 2); }},
      {"max_clients with a sign and spaces",
       none,
       R"({"max_clients": " +7 "})",
       nullptr,
       {"max_clients: 1 -> 7"},
       "{'max_clients': '1'}",
       "{'max_clients': '7'}"},
      {"max_clients empty counts as one",
       [](core::User& u) { u.max_clients = 3; },
       R"({"max_clients": false})",
       nullptr,
       {"max_clients: 3 -> 1"},
       "{'max_clients': '3'}",
       "{'max_clients': '1'}"},
      {"max_clients unchanged", none, R"({"max_clients": 1})", nullptr, {}},
      {"max_clients zero text",
       none,
       R"({"max_clients": "0", "notes": "x"})",
       "max_clients must be at least 1.",
       {}},
      {"max_clients half", none, R"({"max_clients": 0.5})", "max_clients must be at least 1.", {}},
      {"max_clients decimal text",
       none,
       R"({"max_clients": "2.5"})",
       "max_clients must be a valid integer.",
       {}},
      {"max_clients only spaces",
       none,
       R"({"max_clients": "   "})",
       "max_clients must be a valid integer.",
       {}},
      {"max_clients a list",
       none,
       R"({"max_clients": [2]})",
       "max_clients must be a valid integer.",
       {}},
      {"unit alone",
       ten_gb,
       R"({"data_limit_unit": " mb "})",
       nullptr,
       {"data_limit_unit: GB -> MB"},
       "{'data_limit_unit': 'GB'}",
       "{'data_limit_unit': 'MB'}",
       [](const core::User& u) { EXPECT_EQ(u.data_limit, 10.0); }},
      {"unit null becomes GB",
       [](core::User& u) { u.data_limit_unit = "MB"; },
       R"({"data_limit_unit": null})",
       nullptr,
       {"data_limit_unit: MB -> GB"},
       "{'data_limit_unit': 'MB'}",
       "{'data_limit_unit': 'GB'}"},
      {"unit from none",
       [](core::User& u) { u.data_limit_unit.reset(); },
       R"({"data_limit_unit": "TB"})",
       nullptr,
       {"data_limit_unit: None -> GB"},
       "{'data_limit_unit': None}",
       "{'data_limit_unit': 'GB'}"},
      {"unit and limit",
       ten_gb,
       R"({"data_limit_unit": "MB", "data_limit": "500"})",
       nullptr,
       {"data_limit_unit: GB -> MB", "data_limit: 10.0 GB -> 500.0 MB"},
       "{'data_limit_unit': 'GB', 'data_limit': '10.0'}",
       "{'data_limit_unit': 'MB', 'data_limit': '500.0'}"},
      {"limit in the stored unit",
       [](core::User& u) {
         u.data_limit = 10;
         u.data_limit_unit = "MB";
       },
       R"({"data_limit": 20})",
       nullptr,
       {"data_limit: 10.0 MB -> 20.0 MB"},
       "{'data_limit': '10.0'}",
       "{'data_limit': '20.0'}"},
      {"limit set",
       none,
       R"({"data_limit": "0.01"})",
       nullptr,
       {"data_limit: Unlimited -> 0.01 GB"},
       "{'data_limit': 'None'}",
       "{'data_limit': '0.01'}"},
      {"limit cleared",
       ten_gb,
       R"({"data_limit": "0.00"})",
       nullptr,
       {"data_limit: 10.0 GB -> Unlimited"},
       "{'data_limit': '10.0'}",
       "{'data_limit': 'None'}",
       [](const core::User& u) { EXPECT_EQ(u.data_limit, std::nullopt); }},
      {"limit equal", ten_gb, R"({"data_limit": "10"})", nullptr, {}},
      {"no limit stays none", none, R"({"data_limit": null})", nullptr, {}},
      {"limit with three decimals",
       ten_gb,
       R"({"data_limit_unit": "MB", "data_limit": "10.123"})",
       "Value cannot have more than 2 decimal places.",
       {}},
      {"limit negative",
       none,
       R"({"data_limit": "-5"})",
       "Value must be a positive number (e.g. 10 or 0.5).",
       {}},
      {"limit true",
       none,
       R"({"data_limit": true})",
       "Value must be a positive number (e.g. 10 or 0.5).",
       {}},
      {"notes outside ASCII",
       [](core::User& u) { u.notes = "x"; },
       R"({"notes": "  یادداشت "})",
       nullptr,
       {"notes: x -> یادداشت"},
       "{'notes': 'x'}",
       "{'notes': 'یادداشت'}",
       [](const core::User& u) { EXPECT_EQ(u.notes, "یادداشت"); }},
      {"notes of spaces clear",
       [](core::User& u) { u.notes = "x"; },
       R"({"notes": "   "})",
       nullptr,
       {"notes: x -> Empty"},
       "{'notes': 'x'}",
       "{'notes': ''}",
       [](const core::User& u) { EXPECT_EQ(u.notes, std::nullopt); }},
      {"notes a number",
       none,
       R"({"notes": 42})",
       nullptr,
       {"notes: Empty -> 42"},
       "{'notes': ''}",
       "{'notes': '42'}"},
      {"notes empty on none", none, R"({"notes": ""})", nullptr, {}},
      {"untrimmed note",
       [](core::User& u) { u.notes = " x "; },
       R"({"notes": "x"})",
       nullptr,
       {"notes:  x  -> x"},
       "{'notes': ' x '}",
       "{'notes': 'x'}"},
      {"reset off", none, R"({"reset_activation": "0"})", nullptr, {}},
  });
}

TEST_P(EditFieldsTest, TheActivationResetZeroesTheCountersAndDropsTheTrafficState) {
  auto used = [](core::User& u) {
    u.download_bytes = 500;
    u.upload_bytes = 70;
    u.total_used_bytes = 570;
    u.last_session_download = 5;
    u.last_session_upload = 7;
    u.first_connection_at = DateTime{2024, 3, 1, 10, 0, 0, 0};
    u.last_connection_at = DateTime{2024, 3, 19, 10, 0, 0, 0};
  };
  core::with_traffic_state([](Json& state) {
    state["u0"] = {{"s1", {{"rx", 1}}}};
    state["keep"] = {{"s2", {{"rx", 2}}}};
  });
  run_cases({{"reset",
              used,
              R"({"reset_activation": " yes "})",
              nullptr,
              {"reset_activation: Reset first connection date and traffic"},
              nullptr,
              nullptr,
              [](const core::User& u) {
                EXPECT_EQ(u.download_bytes, 0);
                EXPECT_EQ(u.upload_bytes, 0);
                EXPECT_EQ(u.total_used_bytes, 0);
                EXPECT_EQ(u.last_session_download, 0);
                EXPECT_EQ(u.last_session_upload, 0);
                EXPECT_EQ(u.first_connection_at, std::nullopt);
                EXPECT_EQ(u.last_connection_at, std::nullopt);
              }}});
  Json state;
  core::with_traffic_state([&](Json& s) { state = s; });
  EXPECT_EQ(state, (Json{{"keep", {{"s2", {{"rx", 2}}}}}}));
  EXPECT_EQ(pyjson::loads(root().read(core::TRAFFIC_STATE_FILE)), state);
}

TEST_P(EditFieldsTest, AStagedActivationResetIsDroppedWhenALaterStepEndsTheEdit) {
  core::with_traffic_state([](Json& state) { state["u0"] = {{"s1", {{"rx", 1}}}}; });
  run_cases({{"reset, then no usage days",
              [](core::User& u) { u.download_bytes = 500; },
              R"({"reset_activation": true, "edit_use_flexible_days": true,
                  "pending_activation_days": ""})",
              "Usage Days is required for Flexible activation (a whole number between 1 and 365).",
              {}}});
  Json state;
  core::with_traffic_state([&](Json& s) { state = s; });
  EXPECT_EQ(state, (Json{{"u0", {{"s1", {{"rx", 1}}}}}}));
  EXPECT_FALSE(root().exists(core::TRAFFIC_STATE_FILE));
}

// 2024-03-01 10:00 plus 30 days: running until 2024-03-31 10:00, after the test clock.
void running_flexible(core::User& u) {
  u.activation_type = "flexible_days";
  u.pending_activation_days = 30;
  u.first_connection_at = DateTime{2024, 3, 1, 10, 0, 0, 0};
  u.expiry_date = DateTime{2024, 3, 31, 10, 0, 0, 0};
}
void waiting_flexible(core::User& u) {
  u.activation_type = "flexible_days";
  u.pending_activation_days = 30;
}
void dated(core::User& u) {
  u.expiry_date = DateTime{2025, 1, 31, 10, 0, 0, 0};
}
void expect_day_end(const core::User& u, DateTime day) {
  day.hour = 23, day.minute = 59, day.second = 59;
  EXPECT_EQ(u.expiry_date, day);
}
void expect_running(const core::User& u) {
  EXPECT_EQ(u.activation_type, "flexible_days");
  EXPECT_EQ(u.pending_activation_days, 30);
  EXPECT_EQ(u.first_connection_at, (DateTime{2024, 3, 1, 10, 0, 0, 0}));
  EXPECT_EQ(u.expiry_date, (DateTime{2024, 3, 31, 10, 0, 0, 0}));
}
void expect_waiting(const core::User& u, int days) {
  EXPECT_EQ(u.activation_type, "flexible_days");
  EXPECT_EQ(u.pending_activation_days, days);
  EXPECT_EQ(u.first_connection_at, std::nullopt);
  EXPECT_EQ(u.expiry_date, std::nullopt);
}

TEST_P(EditFieldsTest, ActivationAndExpiry) {
  const char* required =
      "Usage Days is required for Flexible activation (a whole number between 1 and 365).";
  const char* not_whole = "Usage Days must be a whole number between 1 and 365.";
  const char* out_of_range = "pending_activation_days must be between 1 and 365.";
  const std::string restart =
      "first_connection_at: 2024-03-01 10:00:00 -> Reset (new pending-days cycle)";
  run_cases({
      {"fixed to flexible, Persian digits",
       dated,
       R"({"activation_type": "flexible_days", "edit_use_flexible_days": true,
           "pending_activation_days": "۳۰"})",
       nullptr,
       {"activation_type: fixed_date -> flexible_days", "pending_activation_days: None -> 30"},
       "{'activation_type': 'fixed_date', 'pending_activation_days': 'None'}",
       "{'activation_type': 'flexible_days', 'pending_activation_days': '30'}",
       [](const core::User& u) { expect_waiting(u, 30); }},
      {"fixed to flexible, an earlier first connection",
       [](core::User& u) { u.first_connection_at = DateTime{2024, 1, 1, 8, 0, 0, 0}; },
       R"({"activation_type": "flexible_days", "edit_use_flexible_days": true,
           "edit_pending_activation_days_form": " ٣٠ ", "pending_activation_days": "9"})",
       nullptr,
       {"activation_type: fixed_date -> flexible_days", "pending_activation_days: None -> 30",
        "first_connection_at: 2024-01-01 08:00:00 -> Reset (new pending-days cycle)"},
       "{'activation_type': 'fixed_date', 'pending_activation_days': 'None', "
       "'first_connection_at': '2024-01-01 08:00:00'}",
       "{'activation_type': 'flexible_days', 'pending_activation_days': '30', "
       "'first_connection_at': 'Reset'}",
       [](const core::User& u) { expect_waiting(u, 30); }},
      {"flexible without days",
       dated,
       R"({"activation_type": "flexible_days", "edit_use_flexible_days": true,
           "pending_activation_days": ""})",
       required,
       {}},
      {"days with a fraction",
       none,
       R"({"edit_use_flexible_days": true, "pending_activation_days": "30.0"})",
       not_whole,
       {}},
      {"days with a sign",
       none,
       R"({"edit_use_flexible_days": true, "pending_activation_days": "+30"})",
       not_whole,
       {}},
      {"days with a unit",
       none,
       R"({"use_flexible_days": "on", "pending_activation_days": "30 days"})",
       not_whole,
       {}},
      {"days a number with a fraction",
       none,
       R"({"edit_use_flexible_days": true, "pending_activation_days": 30.0})",
       not_whole,
       {}},
      {"days zeros",
       none,
       R"({"edit_use_flexible_days": true, "pending_activation_days": "000"})",
       out_of_range,
       {}},
      {"days too many",
       none,
       R"({"edit_use_flexible_days": true, "pending_activation_days": "366"})",
       out_of_range,
       {}},
      {"days with leading zeros",
       none,
       R"({"edit_use_flexible_days": true, "pending_activation_days": "001"})",
       nullptr,
       {"pending_activation_days: None -> 1"},
       "{'pending_activation_days': 'None'}",
       "{'pending_activation_days': '1'}",
       [](const core::User& u) { expect_waiting(u, 1); }},
      {"waiting keeps its days",
       waiting_flexible,
       R"({"activation_type": "flexible_days", "edit_use_flexible_days": true,
           "pending_activation_days": ""})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) { expect_waiting(u, 30); }},
      {"running, touched",
       running_flexible,
       R"({"activation_type": "flexible_days", "edit_use_flexible_days": true,
           "pending_activation_days": "30", "edit_pending_days_touched": "1"})",
       nullptr,
       {"pending_activation_days: 30 (re-applied, cycle restarted)", restart},
       "{'first_connection_at': '2024-03-01 10:00:00'}",
       "{'first_connection_at': 'Reset'}",
       [](const core::User& u) { expect_waiting(u, 30); }},
      {"running, other days",
       running_flexible,
       R"({"activation_type": "flexible_days", "edit_use_flexible_days": true,
           "pending_activation_days": "45"})",
       nullptr,
       {"pending_activation_days: 30 -> 45", restart},
       "{'pending_activation_days': '30', 'first_connection_at': '2024-03-01 10:00:00'}",
       "{'pending_activation_days': '45', 'first_connection_at': 'Reset'}",
       [](const core::User& u) { expect_waiting(u, 45); }},
      {"running, same days",
       running_flexible,
       R"({"activation_type": "flexible_days", "edit_use_flexible_days": true,
           "pending_activation_days": "30"})",
       nullptr,
       {},
       nullptr,
       nullptr,
       expect_running},
      {"running, the form's fixed mode with its expiry day",
       running_flexible,
       R"({"activation_type": "fixed_date", "edit_use_flexible_days": false,
           "expiry_date_str": "2024-03-31"})",
       nullptr,
       {},
       nullptr,
       nullptr,
       expect_running},
      {"running, the form's fixed mode with another day",
       running_flexible,
       R"({"activation_type": "fixed_date", "edit_use_flexible_days": false,
           "expiry_date_str": "2025-02-01"})",
       nullptr,
       {"activation_type: flexible_days -> fixed_date", "expiry_date: 2024-03-31 -> 2025-02-01"},
       "{'activation_type': 'flexible_days', 'expiry_date': '2024-03-31'}",
       "{'activation_type': 'fixed_date', 'expiry_date': '2025-02-01'}",
       [](const core::User& u) {
         EXPECT_EQ(u.activation_type, "fixed_date");
         EXPECT_EQ(u.pending_activation_days, std::nullopt);
         EXPECT_EQ(u.first_connection_at, (DateTime{2024, 3, 1, 10, 0, 0, 0}));
         expect_day_end(u, {2025, 2, 1});
       }},
      {"the same day keeps its time",
       dated,
       R"({"expiry_date_str": "2025-01-31"})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) {
         EXPECT_EQ(u.expiry_date, (DateTime{2025, 1, 31, 10, 0, 0, 0}));
       }},
      {"a new day",
       dated,
       R"({"expiry_date": " 2025-02-01 ", "expiry_date_str": "2026-01-01"})",
       nullptr,
       {"expiry_date: 2025-01-31 -> 2025-02-01"},
       "{'expiry_date': '2025-01-31'}",
       "{'expiry_date': '2025-02-01'}",
       [](const core::User& u) {
         expect_day_end(u, {2025, 2, 1});
       }},
      {"short month and day",
       none,
       R"({"edit_expiry_date": "2025-1-5"})",
       nullptr,
       {"expiry_date: None -> 2025-01-05"},
       "{'expiry_date': 'None'}",
       "{'expiry_date': '2025-01-05'}",
       [](const core::User& u) {
         expect_day_end(u, {2025, 1, 5});
       }},
      {"slashes",
       dated,
       R"({"expiry_date_str": "2025/01/31"})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) { EXPECT_EQ(u.expiry_date, std::nullopt); }},
      {"no such day",
       dated,
       R"({"expiry_date_str": "2025-02-30"})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) { EXPECT_EQ(u.expiry_date, std::nullopt); }},
      {"a time of day",
       dated,
       R"({"expiry_date_str": "2025-01-31 12:00"})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) { EXPECT_EQ(u.expiry_date, std::nullopt); }},
      {"an empty date field",
       dated,
       R"({"activation_type": "fixed_date", "edit_use_flexible_days": false, "expiry_date_str": ""})",
       nullptr,
       {"expiry_date: 2025-01-31 -> None"},
       "{'expiry_date': '2025-01-31'}",
       "{'expiry_date': 'None'}",
       [](const core::User& u) { EXPECT_EQ(u.expiry_date, std::nullopt); }},
      {"an empty date field, no expiry", none, R"({"expiry_date": null})", nullptr, {}},
      {"no activation keys, fixed",
       dated,
       R"({"notes": ""})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) {
         EXPECT_EQ(u.expiry_date, (DateTime{2025, 1, 31, 10, 0, 0, 0}));
       }},
      {"no activation keys, running",
       running_flexible,
       R"({"notes": ""})",
       nullptr,
       {},
       nullptr,
       nullptr,
       expect_running},
      {"no activation keys, waiting with an expiry",
       [](core::User& u) {
         waiting_flexible(u);
         dated(u);
       },
       R"({})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) { expect_waiting(u, 30); }},
      {"the type in upper case",
       none,
       R"({"activation_type": "FLEXIBLE_DAYS", "edit_use_flexible_days": true,
           "pending_activation_days": 30})",
       nullptr,
       {"pending_activation_days: None -> 30"},
       "{'pending_activation_days': 'None'}",
       "{'pending_activation_days': '30'}",
       [](const core::User& u) { expect_waiting(u, 30); }},
      {"days without a type",
       dated,
       R"({"pending_activation_days": 30})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) {
         EXPECT_EQ(u.activation_type, "fixed_date");
         EXPECT_EQ(u.pending_activation_days, std::nullopt);
       }},
      {"after an activation reset",
       running_flexible,
       R"({"reset_activation": true, "activation_type": "flexible_days",
           "edit_use_flexible_days": true, "pending_activation_days": "30"})",
       nullptr,
       {"reset_activation: Reset first connection date and traffic"},
       nullptr,
       nullptr,
       [](const core::User& u) { expect_waiting(u, 30); }},
  });
}

// The end of a disable set now: the test clock plus 3650 days.
DateTime disable_end() {
  return timeutil::add_days(timeutil::now_local(), 3650);
}
const DateTime kLongAgo{2024, 1, 1, 0, 0, 0, 0};

std::function<void(core::User&)> reason(std::optional<std::string> why,
                                        std::function<void(core::User&)> more = {}) {
  return [why, more](core::User& u) {
    u.disable_reason = why;
    u.disabled_until = kLongAgo;
    if (more) more(u);
  };
}
void past_expiry(core::User& u) {
  u.expiry_date = DateTime{2024, 3, 1, 10, 0, 0, 0};
}
void over_limit(core::User& u) {
  u.data_limit = 1;
  u.download_bytes = 1073741824;
}
void expect_disabled(const core::User& u, const std::string& why) {
  EXPECT_EQ(u.disable_reason, why);
  EXPECT_EQ(u.disabled_until, disable_end());
}
void expect_enabled(const core::User& u) {
  EXPECT_EQ(u.disable_reason, std::nullopt);
  EXPECT_EQ(u.disabled_until, std::nullopt);
}
std::function<void(core::User&)> flexible_since(int days_ago, int days) {
  return [=](core::User& u) {
    u.activation_type = "flexible_days";
    u.pending_activation_days = days;
    u.first_connection_at = timeutil::add_days(timeutil::now_local(), -days_ago);
  };
}

TEST_P(EditFieldsTest, StatusAndDisableReasons) {
  run_cases({
      {"manual disable",
       none,
       R"({"is_disabled": true})",
       nullptr,
       {"disabled: MANUAL_DISABLE (was active)"},
       "{'disable_reason': 'active'}",
       "{'disable_reason': 'MANUAL_DISABLE'}",
       [](const core::User& u) { expect_disabled(u, "MANUAL_DISABLE"); }},
      {"manual disable again",
       reason("MANUAL_DISABLE"),
       R"({"is_disabled": "on"})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) { EXPECT_EQ(u.disabled_until, kLongAgo); }},
      {"manual disable over a ban",
       reason("CONNECTION_LIMIT"),
       R"({"is_disabled": " YES "})",
       nullptr,
       {"disabled: MANUAL_DISABLE (was CONNECTION_LIMIT)"},
       "{'disable_reason': 'CONNECTION_LIMIT'}",
       "{'disable_reason': 'MANUAL_DISABLE'}",
       [](const core::User& u) { expect_disabled(u, "MANUAL_DISABLE"); }},
      {"manual enable of an expired user",
       reason("MANUAL", past_expiry),
       R"({"is_disabled": "no"})",
       nullptr,
       {"enabled: Manual disable removed (was MANUAL)", "disable_reason: active -> EXPIRED"},
       "{'disable_reason': 'active'}",
       "{'disable_reason': 'EXPIRED'}",
       [](const core::User& u) { expect_disabled(u, "EXPIRED"); }},
      {"manual enable by null",
       reason("MANUAL_DISABLE"),
       R"({"is_disabled": null})",
       nullptr,
       {"enabled: Manual disable removed (was MANUAL_DISABLE)"},
       "{'disable_reason': 'MANUAL_DISABLE'}",
       "{'disable_reason': 'active'}",
       expect_enabled},
      {"enable leaves a quota reason",
       reason("SUB_ADMIN_QUOTA"),
       R"({"is_disabled": false})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) {
         EXPECT_EQ(u.disable_reason, "SUB_ADMIN_QUOTA");
         EXPECT_EQ(u.disabled_until, kLongAgo);
       }},
      {"a manual disable without the key",
       reason("MANUAL_DISABLE", past_expiry),
       R"({})",
       nullptr,
       {},
       nullptr,
       nullptr,
       [](const core::User& u) { EXPECT_EQ(u.disable_reason, "MANUAL_DISABLE"); }},
      {"expiry moved ahead",
       reason("EXPIRED", past_expiry),
       R"({"expiry_date_str": "2025-01-31"})",
       nullptr,
       {"expiry_date: 2024-03-01 -> 2025-01-31", "disable_reason: EXPIRED -> None (auto-enabled)"},
       "{'expiry_date': '2024-03-01', 'disable_reason': 'EXPIRED'}",
       "{'expiry_date': '2025-01-31', 'disable_reason': 'None'}",
       expect_enabled},
      {"data limit raised",
       reason("DATA_LIMIT_EXCEEDED", over_limit),
       R"({"data_limit": "5"})",
       nullptr,
       {"data_limit: 1.0 GB -> 5.0 GB",
        "disable_reason: DATA_LIMIT_EXCEEDED -> None (auto-enabled)"},
       "{'data_limit': '1.0', 'disable_reason': 'DATA_LIMIT_EXCEEDED'}",
       "{'data_limit': '5.0', 'disable_reason': 'None'}",
       expect_enabled},
      {"only notes while over the limit",
       reason("DATA_LIMIT_EXCEEDED", over_limit),
       R"({"notes": "n"})",
       nullptr,
       {"notes: Empty -> n"},
       "{'notes': ''}",
       "{'notes': 'n'}",
       [](const core::User& u) { expect_disabled(u, "DATA_LIMIT_EXCEEDED"); }},
      {"over the limit and expired",
       [](core::User& u) {
         over_limit(u);
         past_expiry(u);
       },
       R"({})",
       nullptr,
       {"disable_reason: active -> DATA_LIMIT_EXCEEDED"},
       "{'disable_reason': 'active'}",
       "{'disable_reason': 'DATA_LIMIT_EXCEEDED'}",
       [](const core::User& u) { expect_disabled(u, "DATA_LIMIT_EXCEEDED"); }},
      {"expired, now over the limit",
       reason("EXPIRED", over_limit),
       R"({})",
       nullptr,
       {"disable_reason: EXPIRED -> DATA_LIMIT_EXCEEDED"},
       "{'disable_reason': 'EXPIRED'}",
       "{'disable_reason': 'DATA_LIMIT_EXCEEDED'}",
       [](const core::User& u) { expect_disabled(u, "DATA_LIMIT_EXCEEDED"); }},
      {"flexible, the period just ended",
       flexible_since(30, 30),
       R"({})",
       nullptr,
       {"disable_reason: active -> EXPIRED"},
       "{'disable_reason': 'active'}",
       "{'disable_reason': 'EXPIRED'}",
       [](const core::User& u) { expect_disabled(u, "EXPIRED"); }},
      {"flexible, a day left",
       flexible_since(30, 31),
       R"({})",
       nullptr,
       {},
       nullptr,
       nullptr,
       expect_enabled},
      {"flexible, not connected yet",
       reason("EXPIRED",
              [](core::User& u) {
                waiting_flexible(u);
                past_expiry(u);
              }),
       R"({})",
       nullptr,
       {"disable_reason: EXPIRED -> None (auto-enabled)"},
       "{'disable_reason': 'EXPIRED'}",
       "{'disable_reason': 'None'}",
       expect_enabled},
      {"another reason",
       reason("GENERAL_DISABLE"),
       R"({})",
       nullptr,
       {"disable_reason: GENERAL_DISABLE -> None (auto-enabled)"},
       "{'disable_reason': 'GENERAL_DISABLE'}",
       "{'disable_reason': 'None'}",
       expect_enabled},
      {"an empty reason",
       reason(""),
       R"({})",
       nullptr,
       {"disable_reason:  -> None (auto-enabled)"},
       "{'disable_reason': ''}",
       "{'disable_reason': 'None'}",
       expect_enabled},
      {"an end without a reason",
       reason(std::nullopt),
       R"({})",
       nullptr,
       {},
       nullptr,
       nullptr,
       expect_enabled},
  });
}

std::function<void(core::User&)> nodes(std::optional<std::string> list,
                                       std::optional<int64_t> owner = std::nullopt) {
  return [=](core::User& u) {
    u.allowed_nodes = list;
    u.sub_admin_id = owner;
  };
}
std::function<void(const core::User&)> expect_nodes(std::optional<std::string> list) {
  return [=](const core::User& u) { EXPECT_EQ(u.allowed_nodes, list); };
}

TEST_P(EditFieldsTest, NodeSelection) {
  auto owner = [this](const char* name, const char* servers) {
    return add_sub_admin(name, [&](core::SubAdmin& s) { s.allowed_servers = servers; }).id;
  };
  int64_t grants_two = owner("two", R"(["node_config_1", "node_config_2", "main_config_0"])");
  int64_t grants_none = owner("none", "[]");
  int64_t unreadable = owner("broken", "not json");
  run_cases({
      {"no node keys",
       nodes("3,5"),
       R"({"notes": ""})",
       nullptr,
       {},
       nullptr,
       nullptr,
       expect_nodes("3,5")},
      {"nothing selected",
       nodes("3,5"),
       R"({"selected_nodes": []})",
       nullptr,
       {"allowed_nodes: 3,5 -> None"},
       "{'allowed_nodes': '3,5'}",
       "{'allowed_nodes': ''}",
       expect_nodes("")},
      {"null selected",
       nodes("3,5"),
       R"({"selected_nodes": null})",
       nullptr,
       {"allowed_nodes: 3,5 -> None"},
       "{'allowed_nodes': '3,5'}",
       "{'allowed_nodes': ''}"},
      {"first node",
       nodes(""),
       R"({"selected_nodes": ["3"]})",
       nullptr,
       {"allowed_nodes: None -> 3"},
       "{'allowed_nodes': ''}",
       "{'allowed_nodes': '3'}",
       expect_nodes("3")},
      {"unset stays unset",
       nodes(std::nullopt),
       R"({"selected_nodes": []})",
       nullptr,
       {},
       nullptr,
       nullptr,
       expect_nodes(std::nullopt)},
      {"same order", nodes("3,5"), R"({"selected_nodes": ["3", "5"]})", nullptr, {}},
      {"other order",
       nodes("3,5"),
       R"({"selected_nodes": ["5", "3"]})",
       nullptr,
       {"allowed_nodes: 3,5 -> 5,3"},
       "{'allowed_nodes': '3,5'}",
       "{'allowed_nodes': '5,3'}"},
      {"stored with a space",
       nodes("1, 2"),
       R"({"selected_nodes": [1, 2]})",
       nullptr,
       {"allowed_nodes: 1, 2 -> 1,2"},
       "{'allowed_nodes': '1, 2'}",
       "{'allowed_nodes': '1,2'}"},
      {"numbers, spaces and blanks",
       nodes(""),
       R"({"selected_nodes": [3, " 5 ", "", 3]})",
       nullptr,
       {"allowed_nodes: None -> 3,5,3"},
       "{'allowed_nodes': ''}",
       "{'allowed_nodes': '3,5,3'}"},
      {"a single number",
       nodes(""),
       R"({"selected_nodes": 4})",
       nullptr,
       {"allowed_nodes: None -> 4"},
       "{'allowed_nodes': ''}",
       "{'allowed_nodes': '4'}"},
      {"a single text",
       nodes(""),
       R"({"selected_nodes": "1,2"})",
       nullptr,
       {"allowed_nodes: None -> 1,2"},
       "{'allowed_nodes': ''}",
       "{'allowed_nodes': '1,2'}"},
      {"within the owner's grant",
       nodes("", grants_two),
       R"({"selected_nodes": ["1", " 2 ", "3", "x", "", "-1", "1.0"]})",
       nullptr,
       {"allowed_nodes: None -> 1,2"},
       "{'allowed_nodes': ''}",
       "{'allowed_nodes': '1,2'}",
       expect_nodes("1,2")},
      {"the owner's user, a single text",
       nodes("7", grants_two),
       R"({"selected_nodes": "1,2"})",
       nullptr,
       {"allowed_nodes: 7 -> None"},
       "{'allowed_nodes': '7'}",
       "{'allowed_nodes': ''}"},
      {"an owner granting no node",
       nodes("1", grants_none),
       R"({"selected_nodes": ["1"]})",
       nullptr,
       {"allowed_nodes: 1 -> None"},
       "{'allowed_nodes': '1'}",
       "{'allowed_nodes': ''}"},
      {"an owner whose list cannot be read",
       nodes("1", unreadable),
       R"({"selected_nodes": ["1"]})",
       nullptr,
       {"allowed_nodes: 1 -> None"},
       "{'allowed_nodes': '1'}",
       "{'allowed_nodes': ''}"},
  });
}

TEST_P(EditFieldsTest, ProtocolSwitchesCredentialsAndSelections) {
  int64_t no_wg1 = add_sub_admin("nowg", [](core::SubAdmin& s) {
                     s.allow_wg1 = false;
                     s.allowed_wg_instances = R"(["wg2"])";
                   }).id;
  int64_t no_singbox = add_sub_admin("nosb", [](core::SubAdmin& s) { s.allow_singbox = false; }).id;
  auto l2tp = [](const char* password) {
    return [=](core::User& u) {
      u.enable_l2tp = true;
      u.l2tp_password = password;
    };
  };
  auto l2tp_is = [](const char* password) {
    return [=](const core::User& u) { EXPECT_EQ(u.l2tp_password, password); };
  };
  const std::string long_password(51, 'p');
  const std::string long_case = R"({"cisco_password": ")" + long_password + R"("})";
  run_cases({
      {"l2tp switched on without password",
       none,
       R"({"enable_l2tp": " yes "})",
       nullptr,
       {"enable_l2tp: False -> True", "l2tp_password: auto-generated"},
       "{'enable_l2tp': 'False'}",
       "{'enable_l2tp': 'True'}",
       [](const core::User& u) { EXPECT_EQ(u.l2tp_password.value_or("").size(), 8u); }},
      {"nothing sent, password stored",
       l2tp("abc"),
       "{}",
       nullptr,
       {},
       nullptr,
       nullptr,
       l2tp_is("abc")},
      {"nothing sent, no password", l2tp(""), "{}", nullptr, {"l2tp_password: auto-generated"}},
      {"password trimmed",
       l2tp("old"),
       R"({"l2tp_password": "  new pw \n"})",
       nullptr,
       {"l2tp_password: [HIDDEN] -> [UPDATED]"},
       "{'l2tp_password': '[HIDDEN]'}",
       "{'l2tp_password': '[HIDDEN]'}",
       l2tp_is("new pw")},
      {"same password again", l2tp("same"), R"({"l2tp_password": " same "})", nullptr, {}},
      {"spaces keep the password",
       l2tp("x"),
       R"({"l2tp_password": "   "})",
       nullptr,
       {},
       nullptr,
       nullptr,
       l2tp_is("x")},
      {"colon refused",
       l2tp("x"),
       R"({"l2tp_password": "a:b"})",
       "Invalid L2TP password: quotes, colons and control characters are not allowed.",
       {}},
      {"longer than the column",
       none,
       long_case.c_str(),
       "Invalid Cisco password: quotes, colons and control characters are not allowed.",
       {}},
      {"valid l2tp, refused cisco",
       l2tp("x"),
       R"({"l2tp_password": "good", "cisco_password": "it's"})",
       "Invalid Cisco password: quotes, colons and control characters are not allowed.",
       {},
       nullptr,
       nullptr,
       l2tp_is("x")},
      {"cisco off keeps its password",
       [](core::User& u) {
         u.enable_cisco = true;
         u.cisco_password = "c";
       },
       R"({"enable_cisco": "2"})",
       nullptr,
       {"enable_cisco: True -> False"},
       "{'enable_cisco': 'True'}",
       "{'enable_cisco': 'False'}",
       [](const core::User& u) { EXPECT_EQ(u.cisco_password, "c"); }},
      {"wg1 on without credentials",
       none,
       R"({"enable_wg1": "on"})",
       nullptr,
       {"enable_wg1: False -> True", "wg1_credentials: generated (public_key, ip)"},
       "{'enable_wg1': 'False'}",
       "{'enable_wg1': 'True'}",
       [](const core::User& u) {
         EXPECT_EQ(u.wg1_public_key, kPublicKey);
         EXPECT_FALSE(u.wg1_ip.value_or("").empty());
         EXPECT_TRUE(u.enable_wg1);
       }},
      {"wg1 credentials stored with the edit",
       [](core::User& u) { u.enable_wg1 = true; },
       R"({"max_clients": 4})",
       nullptr,
       {"max_clients: 1 -> 4", "wg1_credentials: generated (public_key, ip)"},
       "{'max_clients': '1'}",
       "{'max_clients': '4'}",
       [](const core::User& u) {
         EXPECT_EQ(u.max_clients, 4);
         EXPECT_FALSE(u.wg1_ip.value_or("").empty());
       }},
      {"openvpn off",
       none,
       R"({"enable_openvpn": 0})",
       nullptr,
       {"enable_openvpn: True -> False"},
       "{'enable_openvpn': 'True'}",
       "{'enable_openvpn': 'False'}"},
      {"openvpn same", none, R"({"enable_openvpn": "on"})", nullptr, {}},
      {"singbox on without credentials",
       none,
       R"({"enable_singbox": "yes"})",
       nullptr,
       {"enable_singbox: False -> True", "singbox_credentials: generated (uuid, password)"},
       "{'enable_singbox': 'False'}",
       "{'enable_singbox': 'True'}",
       [](const core::User& u) {
         EXPECT_EQ(u.singbox_uuid.value_or("").size(), 36u);
         EXPECT_EQ(u.singbox_password.value_or("").size(), 24u);
       }},
      {"instances added and removed",
       [](core::User& u) { u.allowed_wg_instances = R"(["wg2","wg3"])"; },
       R"({"selected_wg_instances": ["wg4", " wg3 ", "", "wg4"]})",
       nullptr,
       {"wg_instances: added wg4; removed wg2"},
       R"({'selected_wg_instances': '["wg2","wg3"]'})",
       R"({'selected_wg_instances': '["wg4", "wg3", "wg4"]'})"},
      {"instances reordered",
       [](core::User& u) { u.allowed_wg_instances = R"(["a", "b"])"; },
       R"({"selected_wg_instances": ["b", "a"]})",
       nullptr,
       {"wg_instances: "},
       R"({'selected_wg_instances': '["a", "b"]'})",
       R"({'selected_wg_instances': '["b", "a"]'})"},
      {"instances unset and none sent", none, R"({"selected_wg_instances": []})", nullptr, {}},
      {"instances a text counts as none",
       [](core::User& u) { u.allowed_wg_instances = R"(["wg2"])"; },
       R"({"selected_wg_instances": "wg2,wg3"})",
       nullptr,
       {"wg_instances: removed wg2"},
       R"({'selected_wg_instances': '["wg2"]'})",
       "{'selected_wg_instances': '[]'}"},
      {"owner without wg1",
       [=](core::User& u) { u.sub_admin_id = no_wg1; },
       R"({"selected_wg_instances": ["wg1", "wg2", "wg9"]})",
       nullptr,
       {"wg_instances: added wg2"},
       "{'selected_wg_instances': '[]'}",
       R"({'selected_wg_instances': '["wg2"]'})"},
      {"inbounds escaped and sorted",
       none,
       R"({"selected_singbox_inbounds": ["\u00e9", 5]})",
       nullptr,
       {"singbox_inbounds: added 5, \xc3\xa9"},
       "{'selected_singbox_inbounds': '[]'}",
       R"({'selected_singbox_inbounds': '["\\u00e9", "5"]'})"},
      {"owner without singbox",
       [=](core::User& u) {
         u.sub_admin_id = no_singbox;
         u.allowed_singbox_inbounds = R"(["a"])";
       },
       R"({"selected_singbox_inbounds": ["a"]})",
       nullptr,
       {"singbox_inbounds: removed a"},
       R"({'selected_singbox_inbounds': '["a"]'})",
       "{'selected_singbox_inbounds': '[]'}"},
  });
}

TARVO_ON_BOTH_ENGINES(EditFieldsTest);

}  // namespace
}  // namespace tarvo::users
