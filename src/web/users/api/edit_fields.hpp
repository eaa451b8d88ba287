#pragma once
// The two halves of the REST API's user edit around the shared edit procedure: the procedure's
// field map made from the JSON body, and the tracked fields whose changes the API's own audit
// line lists.
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// The field map of an edit body (a JSON object): only the keys the body carries, most of them
// unchanged under their own name; activation_type as its str() trimmed (a false value gives "")
// with edit_use_flexible_days true when that text lower-cased is "flexible_days"; nodes or
// allowed_nodes (this one winning) as selected_nodes, a false value giving []; wg_instances or
// selected_wg_instances as selected_wg_instances, and singbox_inbounds or
// selected_singbox_inbounds as selected_singbox_inbounds: the first of the two that is not
// false, else []; the node ids in their stored form. Other keys (username included) are left
// out. A value of another type or form than its field's kind takes (web/request/field_kinds.hpp:
// a fraction for a count, a switch that is no switch, a list for a password, an id that names
// no node) throws the FieldError naming it.
pyjson::Json api_edit_form_data(db::UnitOfWork& uow, const pyjson::Json& body);

// The 13 tracked fields of a user as stored, in the audit's order: max_clients, data_limit,
// data_limit_unit, notes, activation_type, pending_activation_days, expiry_date (the day
// "%Y-%m-%d" or null), allowed_nodes and the five protocol switches.
pyjson::Json tracked_user_fields(const core::User& user);

// One text per tracked field whose value differs between the two snapshots, in their order:
// "<field>: <old> -> <new>" with Python's text forms (None, True, 10.0); a data limit as
// "<limit> <unit of its snapshot>" or "Unlimited" (null or 0), an empty allowed_nodes as None.
std::vector<std::string> tracked_changes(const pyjson::Json& before, const pyjson::Json& after);

}  // namespace tarvo::web
