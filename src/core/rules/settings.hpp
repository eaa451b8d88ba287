#pragma once
// One rule per member of the settings document: the members the panel reads, each with the rule
// of the form or API call that writes it (ports, DNS and AllowedIPs lists, networks, names of a
// set, hours and minutes, one-line texts, and the records of the list members), so that the
// settings forms, the settings store and the restore take the same values. Members the panel
// never reads and the database members (this machine's own, never taken from a backup) have no
// rule.
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "core/rules/text.hpp"

namespace tarvo::rules {

// The refusal of one member's value in `document` ("<member> must ...", a record's field named
// "<member>[<index>].<field>"), or nothing.
Refusal setting_refusal(std::string_view member, const pyjson::Json& value,
                        const pyjson::Json& document);
// The refusal of each member of `document` that fails its rule, in the document's order.
std::vector<std::string> settings_refusals(const pyjson::Json& document);

}  // namespace tarvo::rules
