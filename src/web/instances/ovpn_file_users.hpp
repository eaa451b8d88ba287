#pragma once
// Every user with its validity, limits and usage flags, and whether its OpenVPN client profile
// is stored in OVPN_FILES_DIR. Reads only.
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// One record per user with a name, in id order: username, expiry_date ("%Y-%m-%d" or
// "Unlimited"), max_clients, data_limit, data_limit_unit, download_bytes, upload_bytes (as
// stored), is_expired (null without an expiry), is_data_limited, allowed_nodes (the stored
// text), has_ovpn_file, notes ("" when unset). Never throws: a failure is logged ("Error in
// get_user_list_from_ovpn_files: <error>") and the records made before it are returned.
pyjson::Json get_user_list_from_ovpn_files(db::Database& db);

}  // namespace tarvo::web
