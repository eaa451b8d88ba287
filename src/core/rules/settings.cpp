/*
 * Checks the members of a settings document against a table that maps a member's name to a
 * function judging its JSON value. Small builders make these functions from the shared text,
 * number and network rules, and nest them for lists of records and for objects. The field name
 * grows on the way down, so a refusal deep inside reads like "tunnel_profiles[2].address must
 * ...". setting_refusal() judges one member, and settings_refusals() runs it over a whole
 * document. The custom admin path stays outside the table because its rule depends on another
 * member.
 */
#include "core/rules/settings.hpp"

#include <functional>
#include <unordered_map>

#include "base/pytext.hpp"
#include "core/rules/keys.hpp"
#include "core/rules/lists.hpp"
#include "core/rules/network.hpp"
#include "core/rules/numbers.hpp"
#include "core/safe_names.hpp"

namespace tarvo::rules {
namespace {

using pyjson::Json;
using Check = std::function<Refusal(const std::string& field, const Json& value)>;

// The value is quoted as JSON and cut by head() at 40, so a large list or object can't flood the
// message. A text therefore appears with its quotation marks.
std::string must_be(const std::string& field, std::string_view what, const Json& value) {
  return field + " must be " + std::string(what) + " (" + pytext::head(pyjson::dumps(value), 40) +
         ")";
}

// A switch, read by its truth: a boolean, a number, null, or a text of one line (the switch
// routes keep what they are sent).
Refusal a_switch(const std::string& field, const Json& value) {
  // Lists and objects are what remains to be refused by kind, at the end.
  if (value.is_boolean() || value.is_number() || value.is_null()) return std::nullopt;
  if (value.is_string()) return one_line(field, value.get_ref<const std::string&>());
  return must_be(field, "true or false", value);
}

// A whole number (a JSON integer, or a text of ASCII digits as the forms may keep it).
std::optional<int64_t> whole_of(const Json& value) {
  // A JSON number with a fraction part, such as 10.0, is not an integer here and gives nothing.
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Any 18 digits fit in int64, so std::stoll can't overflow. A signed text such as "-5" is no
    // whole number here, whereas the JSON integer -5 is one and is left to the caller's range
    // check.
    if (!text.empty() && text.size() <= 18 && pytext::is_ascii_digits(text))
      return std::stoll(text);
  }
  return std::nullopt;
}

Check whole_within(int64_t least, int64_t most) {
  // The bounds are copied into the function, which outlives this call in the table. Kind is tested
  // before range: with 0 to 23, "7" passes, 7.5 is refused as no whole number, and 24 is refused
  // with the range.
  return [least, most](const std::string& field, const Json& value) -> Refusal {
    std::optional<int64_t> number = whole_of(value);
    if (!number) return must_be(field, "a whole number", value);
    return within(field, *number, least, most);
  };
}

Refusal port_member(const std::string& field, const Json& value) {
  std::optional<int64_t> number = whole_of(value);
  // The kind is refused here in the port's own words; a whole number outside the range gets its
  // message from port().
  if (!number) return must_be(field, "a port from 1 to 65535", value);
  return port(field, *number);
}

// A text (null where `nullable`) that passes `rule`.
Check text_by(Refusal (*rule)(std::string_view, std::string_view), bool nullable = false) {
  // `rule` is a plain function pointer, so only functions that take a field and a text fit here; a
  // rule with further parameters needs a lambda, as in members().
  return [rule, nullable](const std::string& field, const Json& value) -> Refusal {
    if (nullable && value.is_null()) return std::nullopt;
    // get_ref() needs a value that is a string, so the kind is settled first. Null also ends here
    // when `nullable` is false.
    if (!value.is_string()) return must_be(field, "text", value);
    return rule(field, value.get_ref<const std::string&>());
  };
}

// Filled during start-up and copied into the table when members() first runs, so members() must
// not be called from another file's static initialisation: the copies could be empty functions,
// which throw when called.
Check line_text = text_by(one_line);

// A text of digits or the empty text, or a whole number: an MTU or a keep-alive.
Refusal digits_or_empty(const std::string& field, const Json& value) {
  // Only the empty text stands for "not set"; null falls through to the refusal below. "0" and 0
  // both pass.
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return std::nullopt;
  std::optional<int64_t> number = whole_of(value);
  if (!number) return must_be(field, "a whole number of 0 or more, or empty", value);
  return not_below_zero(field, *number);
}

Refusal set_member(const std::string& field, const Json& value,
                   std::initializer_list<std::string_view> names) {
  // one_of() compares texts, so another kind is refused before it is reached.
  if (!value.is_string()) return must_be(field, "text", value);
  return one_of(field, value.get_ref<const std::string&>(), names);
}

// A list of records, each field checked by its own rule (fields without one pass). What is no
// list, and an element that is no record, the readers pass over.
Check records(std::vector<std::pair<std::string, Check>> fields) {
  // The rules are captured by value, so the returned function owns them after the builder's
  // argument is gone. The first refusal ends the check: records go in list order, and the fields
  // of a record in the order of `fields`, not of the JSON.
  return [fields](const std::string& field, const Json& value) -> Refusal {
    if (!value.is_array()) return std::nullopt;
    for (size_t i = 0; i < value.size(); ++i) {
      const Json& record = value[i];
      // The index counts skipped elements too, so in [5, {...}] the record is reported as [1], its
      // real place in the list.
      const std::string at = field + "[" + std::to_string(i) + "]";
      if (!record.is_object()) continue;
      for (const auto& [name, check] : fields) {
        auto it = record.find(name);
        // A missing field passes, so no field can be made mandatory through this builder.
        if (it == record.end()) continue;
        if (Refusal refused = check(at + "." + name, *it)) return refused;
      }
    }
    return std::nullopt;
  };
}

// An object whose named fields pass their rules (others pass); what is no object the readers
// pass over.
Check object_of(std::vector<std::pair<std::string, Check>> fields) {
  return [fields](const std::string& field, const Json& value) -> Refusal {
    // Unlike records(), this adds no index: a bad hour count in "telegram" is reported as
    // "telegram.interval_hours".
    if (!value.is_object()) return std::nullopt;
    for (const auto& [name, check] : fields) {
      auto it = value.find(name);
      if (it == value.end()) continue;
      if (Refusal refused = check(field + "." + name, *it)) return refused;
    }
    return std::nullopt;
  };
}

Refusal json_text_list(const std::string& field, const Json& value,
                       Refusal (*rule)(std::string_view, std::string_view)) {
  if (value.is_null()) return std::nullopt;
  // The member holds a list written out as JSON text, so a real JSON array is refused here. The
  // text goes to `rule` undecoded.
  if (!value.is_string()) return must_be(field, "the JSON text of a list, or null", value);
  return rule(field, value.get_ref<const std::string&>());
}

// The texts of a list (other items and what is no list the readers pass over), each of one line.
Refusal text_items(const std::string& field, const Json& value) {
  if (!value.is_array()) return std::nullopt;
  for (size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) continue;
    // Stops at the first bad text; its index is the place in the full list, including items passed
    // over.
    if (Refusal refused = one_line(field + "[" + std::to_string(i) + "]",
                                   value[i].get_ref<const std::string&>())) {
      return refused;
    }
  }
  return std::nullopt;
}

// The texts of an object's members, each of one line.
Refusal text_members(const std::string& field, const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // The keys are free, so they aren't judged; a key serves only to name the member in the refusal.
  for (const auto& [key, member] : value.items()) {
    if (!member.is_string()) continue;
    if (Refusal refused = one_line(field + "." + key, member.get_ref<const std::string&>())) {
      return refused;
    }
  }
  return std::nullopt;
}

// An element of the file-name format: its texts of one line (a static element's value is a part
// of every profile's file name; the readers pass over the rest).
Refusal name_element(const std::string& field, const Json& element) {
  if (!element.is_object()) return std::nullopt;
  // Other keys of the element pass unread, and so does a "type" or "value" that is missing or no
  // text.
  for (const char* part : {"type", "value"}) {
    auto it = element.find(part);
    if (it == element.end() || !it->is_string()) continue;
    if (Refusal refused = one_line(field + "." + part, it->get_ref<const std::string&>())) {
      return refused;
    }
  }
  return std::nullopt;
}

const std::unordered_map<std::string, Check>& members() {
  // Built once, on the first call, and read-only afterwards. A member without an entry is accepted
  // whatever its value, so a new setting is unchecked until it gets a line here. These functions
  // see just their own field and value; a rule that needs a second member belongs in
  // setting_refusal(), as custom_admin_path does.
  static const std::unordered_map<std::string, Check> checks = {
      {"api_keys", records({{"key", text_by(url_safe_token)},
                            {"description", line_text},
                            {"created_at", line_text},
                            {"is_active", a_switch}})},
      {"custom_admin_path_enabled", a_switch},
      {"mother_ovpn_name", line_text},
      {"show_mother_main_config", a_switch},
      {"tunnel_profiles",
       records(
           {{"id", whole_within(0, INT64_MAX)},
            {"name", line_text},
            {"address", text_by(host)},
            {"show_openvpn", a_switch},
            {"show_cisco", a_switch},
            {"show_l2tp", a_switch},
            {"show_wg1", a_switch},
            {"show_singbox", a_switch},
            {"visible", a_switch},
            {"allowed_wg_instances",
             [](const std::string& f, const Json& v) { return json_text_list(f, v, name_list); }},
            {"allowed_singbox_inbounds",
             [](const std::string& f, const Json& v) { return json_text_list(f, v, name_list); }},
            {"allowed_openvpn_ports",
             [](const std::string& f, const Json& v) {
               return json_text_list(f, v, port_list);
             }}})},
      {"multi_server_config", object_of({{"enabled", a_switch}, {"selected_servers", text_items}})},
      {"ovpn_filename_format",
       [](const std::string& f, const Json& v) -> Refusal {
         // records() doesn't fit this list because name_element() judges the element as a whole,
         // so the loop and the index in the field name are repeated here.
         if (!v.is_array()) return std::nullopt;
         for (size_t i = 0; i < v.size(); ++i) {
           if (Refusal r = name_element(f + "[" + std::to_string(i) + "]", v[i])) return r;
         }
         return std::nullopt;
       }},
      {"wg1_main_name", line_text},
      {"main_name", line_text},
      {"server_name", line_text},
      {"wg1_name", line_text},
      {"subpage_app_links", text_members},
      {"cisco_default_port", port_member},
      {"wg1_default_port", port_member},
      {"wg1_dns", line_text},
      {"wg1_mtu", digits_or_empty},
      {"wg1_keepalive", digits_or_empty},
      {"wg1_allowed_ips", line_text},
      {"wg1_subnet", text_by(ipv4_network)},
      {"wg1_display_name", line_text},
      {"main_openvpn_display_name", text_by(one_line, true)},
      {"cheater_ban_duration_minutes", whole_within(0, INT64_MAX)},
      {"subscription_port", port_member},
      {"subscription_default_lang",
       [](const std::string& f, const Json& v) {
         return set_member(f, v, {"en", "fa"});
       }},
      {"calendar_system",
       [](const std::string& f, const Json& v) {
         return set_member(f, v, {"gregorian", "jalali"});
       }},
      {"session_timeout_hours", whole_within(1, INT32_MAX)},
      {"singbox_simplified_subscription_box", a_switch},
      {"enable_dynamic_zip", a_switch},
      {"panel_logo_url", text_by(one_line, true)},
      {"show_master_ovpn", a_switch},
      {"telegram", object_of({{"enabled", a_switch},
                              {"token", line_text},
                              {"chat_id",
                               [](const std::string& f, const Json& v) -> Refusal {
                                 // The id may be kept as a number or as text. Other kinds, a
                                 // number with a fraction among them, get line_text's refusal.
                                 if (v.is_number_integer() || v.is_null()) return std::nullopt;
                                 return line_text(f, v);
                               }},
                              {"interval_hours", whole_within(1, INT32_MAX)},
                              {"proxy_enabled", a_switch},
                              {"proxy_url", line_text}})},
      {"local_backup_enabled", a_switch},
      {"local_backup_retention_days", whole_within(0, INT32_MAX)},
      {"auto_backup_enabled", a_switch},
      {"auto_backup_hour", whole_within(0, 23)},
      {"auto_backup_minute", whole_within(0, 59)},
      {"auto_backup_timezone",
       [](const std::string& f, const Json& v) -> Refusal {
         // Checks the form only: 1 to 64 characters and no leading slash, so "Asia/Tehran" and
         // "Etc/GMT+3" pass. No list of zones is consulted, so a well-formed name of no real zone
         // passes too.
         if (v.is_string()) {
           const std::string& zone = v.get_ref<const std::string&>();
           bool named = !zone.empty() && zone.size() <= 64 && zone.front() != '/';
           for (char c : zone) {
             named =
                 named && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '/' || c == '+' || c == '-');
           }
           if (named && zone.find("..") == std::string::npos) return std::nullopt;
         }
         // Shared by both failures, a value that is no text and a text of the wrong form.
         return must_be(f, "a time-zone name such as Asia/Tehran", v);
       }},
      {"telegram_split_size_mb", whole_within(1, INT32_MAX)},
      {"l2tp_default_psk",
       [](const std::string& f, const Json& v) -> Refusal {
         // The kind is tested first, so is_safe_credential() is called with texts only.
         if (v.is_string() && core::is_safe_credential(v.get_ref<const std::string&>())) {
           return std::nullopt;
         }
         return must_be(f, "a key without quotes, colons or control characters", v);
       }},
      {"routing_iran_default_target", line_text},
      {"routing_range_default_off_migrated", a_switch},
      {"dedupe_saved_iptables_rules", a_switch},
      {"subscription_domain", line_text},
      {"subscription_protocol",
       [](const std::string& f, const Json& v) {
         return set_member(f, v, {"http", "https"});
       }},
      {"admin_telegram_id", text_by(one_line, true)},
      {"panel_title", line_text},
      {"main_admin_custom_subpage_html", text_by(free_text, true)},
      {"main_admin_custom_subpage_script", text_by(free_text, true)},
  };
  return checks;
}

bool switched_on(const Json& document, const char* member) {
  // A document that is no object, or one without the member, counts as off. The value is read by
  // its truth because a_switch() lets numbers, null and texts through as well as booleans.
  if (!document.is_object()) return false;
  auto it = document.find(member);
  return it != document.end() && pytext::truthy(*it);
}

}  // namespace

// `value` is what gets judged; `document` is consulted only for the switch beside
// custom_admin_path. It must therefore hold the switch as it will be after the change, or the path
// is judged by the old state.
Refusal setting_refusal(std::string_view member, const Json& value, const Json& document) {
  const std::string field(member);
  if (member == "custom_admin_path") {
    if (!value.is_string()) return must_be(field, "text", value);
    const std::string& path = value.get_ref<const std::string&>();
    // These two tests hold even while the custom path is off; the stricter form below applies once
    // it is on. For example, "a.b" is accepted while off and refused while on, because of the dot.
    if (Refusal refused = one_line(field, path)) return refused;
    if (path.find('/') != std::string::npos) return must_be(field, "a path without \"/\"", value);
    if (!switched_on(document, "custom_admin_path_enabled")) return std::nullopt;
    // The length decides the starting value, and the loop can only turn it false. The empty path
    // skips the loop and is refused by its length.
    bool named = !path.empty() && path.size() <= 50;
    for (char c : path) {
      named = named && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-');
    }
    if (named) return std::nullopt;
    return must_be(field, "1 to 50 letters, digits, \"-\" or \"_\" while it is enabled", value);
  }
  auto found = members().find(field);
  // An unknown member is no error, so documents with extra members pass.
  if (found == members().end()) return std::nullopt;
  return found->second(field, value);
}

std::vector<std::string> settings_refusals(const Json& document) {
  std::vector<std::string> refused;
  // A document that is no object gives an empty list, the same answer as one without faults; a
  // caller that needs an object has to test for it.
  if (!document.is_object()) return refused;
  for (const auto& [member, value] : document.items()) {
    // Goes on after a refusal, so the caller gets the faults of all members at once, though at
    // most one per member: a list with two bad records reports the first. The whole document is
    // handed along so that the path and its switch are judged together.
    if (Refusal words = setting_refusal(member, value, document)) refused.push_back(*words);
  }
  return refused;
}

}  // namespace tarvo::rules
