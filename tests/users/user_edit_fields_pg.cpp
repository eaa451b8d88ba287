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
#include "user_edit_fixture.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;
using testing::UserEditTest;
using timeutil::DateTime;

// A row of the tables that run_cases works through: setup shapes the stored user, data is
// submitted as the edit, and message decides whether a refusal or a success is checked. The rows
// are filled by position, so a new member belongs at the end with a default value; put anywhere
// else, it would shift the values of the existing rows.
struct FieldCase {
  const char* name;
  std::function<void(core::User&)> setup;  // the stored user
  const char* data;                        // JSON text of the submitted fields
  const char* message;                     // the early exit; nullptr: success
  // The texts are joined with "; " and compared as one string, so their order counts. Refused
  // edits leave the list empty as well, which asserts that they write no audit entry.
  std::vector<std::string> changes;        // the audit details, in order; none: no entry
  // The literal is also the key under which run_cases finds its JSON text. A nullptr is itself an
  // expectation: the audit column must then be null.
  const char* old_values = nullptr;        // Python literal of the old values; nullptr: none
  const char* new_values = nullptr;
  // Called last, for refused and successful edits alike, with a row freshly read from the
  // database. An empty function is skipped.
  std::function<void(const core::User&)> check = {};  // the stored row afterwards
};

// What the cases compare of a row that an early exit must leave alone.
std::string summary(const core::User& u) {
  // One generic lambda serves optionals of different types. Timestamps take their database text;
  // the if constexpr keeps the Json conversion from being instantiated for them.
  auto text = [](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<DateTime>>) {
      return v ? timeutil::to_db_text(*v) : std::string("null");
    } else {
      return v ? pyjson::dumps(Json(*v)) : std::string("null");
    }
  };
  // Only the fields joined here are compared after a refusal, so an edit step that writes some
  // other field needs that field added.
  return text(u.max_clients) + " " + text(u.data_limit) + " " + text(u.data_limit_unit) + " " +
         text(u.notes) + " " + text(u.activation_type) + " " + text(u.pending_activation_days) +
         " " + text(u.expiry_date) + " " + text(u.first_connection_at) + " " +
         text(u.allowed_nodes) + " " + text(u.disable_reason) + " " + text(u.disabled_until) + " " +
         text(u.download_bytes);
}

class EditFieldsTest : public UserEditTest {
 protected:
  // The base set-up creates the tables and the temporary root, so it has to run first.
  void SetUp() override {
    UserEditTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be tested again
    // here before anything else is touched.
    if (IsSkipped()) return;
    // The reset test compares the whole traffic state, so each test starts from an empty object.
    core::with_traffic_state([](Json& state) { state = Json::object(); });
  }

  // json.dumps of each Python literal.
  std::map<std::string, std::string> dumped(const std::vector<FieldCase>& cases) {
    // The literals of all cases are gathered first, so that a single Python run serves the whole
    // table.
    std::vector<std::string> lines;
    for (const FieldCase& c : cases) {
      for (const char* literal : {c.old_values, c.new_values}) {
        // As hex, a literal stays on one line of plain ASCII input, even when it holds Persian
        // text.
        if (literal) lines.push_back(tarvo::testing::hex(literal));
      }
    }
    auto out = tarvo::testing::run_python(
        "import ast, json\n"
        "for line in sys.stdin:\n"
        "    print(H(json.dumps(ast.literal_eval(U(line.strip()).decode('utf-8')))))\n",
        lines);
    std::map<std::string, std::string> texts;
    // Results are matched to literals by position, so a differing count makes every pairing
    // doubtful. With the empty map returned here, the later lookups yield empty strings, and the
    // cases that expect values fail too.
    if (!out || out->size() != lines.size()) {
      ADD_FAILURE() << "python3 did not dump the values";
      return texts;
    }
    // The same literal may occur in several cases, such as {'max_clients': '1'}; the repeats write
    // the same text under the same key.
    for (size_t i = 0; i < lines.size(); ++i) {
      texts[tarvo::testing::unhex(lines[i])] = tarvo::testing::unhex((*out)[i]);
    }
    return texts;
  }

  // Runs the cases in order against one database. Each has a user of its own, so an edit in one
  // case does not change the starting row of the next.
  void run_cases(const std::vector<FieldCase>& cases) {
    std::map<std::string, std::string> json_of = dumped(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
      const FieldCase& c = cases[i];
      SCOPED_TRACE(c.name);
      // The name comes from the position in the table: u0, u1 and so on. The activation reset test
      // relies on this when it stores traffic state under "u0".
      std::string name = "u" + std::to_string(i);
      core::User before = add_user(name, c.setup);
      // The final argument marks the edit as an API call. The fixture's edit() does not commit, so
      // a change seen by a later reload was committed by the edit procedure itself.
      EditResult result = edit(name, pyjson::loads(c.data), true);
      if (c.message) {
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, c.message);
        // A refusal still hands back the user along with the message.
        EXPECT_TRUE(result.user);
        // The row is read again in a new unit of work, so this compares what the database holds
        // and not the object the edit worked on.
        EXPECT_EQ(summary(reload(name)), summary(before));
      } else {
        EXPECT_TRUE(result.ok) << result.message;
      }
      // Entries of earlier cases remain in the table, so only those of this case's user are kept.
      std::vector<core::UserLog> entries;
      for (const core::UserLog& row : audit()) {
        if (row.username == name) entries.push_back(row);
      }
      if (c.changes.empty()) {
        EXPECT_TRUE(entries.empty());
      } else if (entries.size() != 1) {
        // The checks below index the first entry, so any count other than one has to be reported
        // here instead.
        ADD_FAILURE() << entries.size() << " audit entries";
      } else {
        std::string details;
        // Two changes become one text, for example "data_limit_unit: GB -> MB; data_limit: 10.0 GB
        // -> 500.0 MB".
        for (const std::string& text : c.changes) details += (details.empty() ? "" : "; ") + text;
        EXPECT_EQ(entries[0].action_type, "UPDATE");
        EXPECT_EQ(entries[0].details, details);
        // A case without a literal expects a null column, which differs from an empty string or an
        // empty JSON object.
        EXPECT_EQ(entries[0].old_value,
                  c.old_values ? std::optional(json_of[c.old_values]) : std::nullopt);
        EXPECT_EQ(entries[0].new_value,
                  c.new_values ? std::optional(json_of[c.new_values]) : std::nullopt);
        // The fixture's edit() names no acting admin, and the entry is then attributed to
        // "System".
        EXPECT_EQ(entries[0].performed_by, "System");
      }
      if (c.check) c.check(reload(name));
    }
  }
};

// Leaves the row at its defaults, which the cases below take to be one client, unit GB, no data
// limit and no notes.
void none(core::User&) {}

// Numbers and texts take different paths for max_clients: 2.9 is cut to 2 and 0.5 to 0, which is
// below 1, while the text "2.5" is no integer at all. Values that end up equal to the stored ones,
// such as "10" against 10.0, leave no audit entry. The refused "0" is sent with a note to show
// that nothing of that request is stored.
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
         // The request names no unit, so the stored MB must appear on both sides of the detail.
         // With the default GB here, a fallback to GB would go unnoticed.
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

// The reset is logged as a detail only: both value columns stay null, although counters and dates
// change.
TEST_P(EditFieldsTest, TheActivationResetZeroesTheCountersAndDropsTheTrafficState) {
  auto used = [](core::User& u) {
    // Every field starts out non-zero or set, so one that the reset missed would show up in the
    // checks.
    u.download_bytes = 500;
    u.upload_bytes = 70;
    u.total_used_bytes = 570;
    u.last_session_download = 5;
    u.last_session_upload = 7;
    u.first_connection_at = DateTime{2024, 3, 1, 10, 0, 0, 0};
    u.last_connection_at = DateTime{2024, 3, 19, 10, 0, 0, 0};
  };
  // The single case below creates user "u0", whose entry has to go. "keep" belongs to nobody in
  // the test and shows that other entries survive.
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
  // Copies the state out, so that it can be compared after the callback has returned.
  core::with_traffic_state([&](Json& s) { state = s; });
  EXPECT_EQ(state, (Json{{"keep", {{"s2", {{"rx", 2}}}}}}));
  // The file has to agree with the state handed to callbacks. It is parsed first, so spacing and
  // layout do not matter.
  EXPECT_EQ(pyjson::loads(root().read(core::TRAFFIC_STATE_FILE)), state);
}

// A TEST_P body runs only for the parameters its suite is instantiated with; this line supplies
// the two engines.
TARVO_ON_BOTH_ENGINES(EditFieldsTest);

}  // namespace
}  // namespace tarvo::users
