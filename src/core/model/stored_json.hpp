#pragma once
// The JSON texts that rows and the settings document hold (the permission and instance lists,
// the router's tags and configurations, a reply's attachments, the settings' tunnel profiles),
// read by lists, pages and jobs. A text that is no JSON, or JSON of another kind than its reader
// takes, is read as nothing (an empty list or object) and named in the log once
// (db::name_read_as), so one row's or one setting's fault stays its own and every other row is
// read. The writers that change such a value keep refusing one they cannot read, so nothing is
// saved over it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::core {

// Where a stored text comes from: a table's row and column, or the settings document ("settings"
// as the table, no id, the member as the column).
struct StoredPlace {
  std::string_view table;
  std::optional<int64_t> id;
  std::optional<std::string_view> name;  // the row's name, where it has one
  std::string_view column;
};

// The JSON of a stored text; nothing for a null or empty text, and for a text that is no JSON.
std::optional<pyjson::Json> stored_json(const StoredPlace& at,
                                        const std::optional<std::string>& text);
// The list a stored text holds: an empty list for a null or empty text, for one that is no JSON
// and for JSON of another kind.
pyjson::Json stored_list(const StoredPlace& at, const std::optional<std::string>& text);

// The settings document's member `key` when it is a list (an object): an empty one when the
// member is absent or null, and when it is of another kind.
const pyjson::Json& settings_list(const pyjson::Json& settings, std::string_view key);
const pyjson::Json& settings_object(const pyjson::Json& settings, std::string_view key);
// Names once an entry of a settings list that a reader passes over: "The settings'
// tunnel_profiles holds an entry that is not an object, 5; it is passed over".
void name_passed_over_setting(std::string_view key, const pyjson::Json& entry,
                              std::string_view why);

}  // namespace tarvo::core
