#pragma once
// Read access to the tunnel profiles the OpenVPN profiles point at: the main server's, kept as
// objects in the settings list tunnel_profiles, and the nodes', kept as tunnel_profile rows.
// Everything here only reads.
#include <cstdint>
#include <map>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "db/database.hpp"

namespace tarvo::openvpn {

// The settings list tunnel_profiles; an empty list when the key is absent or null, and when it
// holds something else (named in the log once): the main server's other entries still show.
const pyjson::Json& main_tunnel_profiles(const pyjson::Json& settings);

// Whether an entry of tunnel_profiles can be read as a profile: an object with an id (and a name
// when `with_name`). One that cannot is named in the log once; its readers pass it over.
bool main_tunnel_entry_usable(const pyjson::Json& entry, bool with_name = false);

// Whether a stored entry id is the number `id` (an integral JSON number, or a float of that
// value; text never matches).
bool tunnel_id_is(const pyjson::Json& stored, int64_t id);

// The first object of tunnel_profiles whose id equals `id` as a number (an entry without id
// never matches); nullptr when none does. An entry that is not an object is passed over.
const pyjson::Json* find_main_tunnel_profile(const pyjson::Json& settings, int64_t id);

// The rows of server_type "node", in id order.
std::vector<core::TunnelProfile> node_tunnel_profile_rows(db::UnitOfWork& uow);

// The rows that belong to a node, by node id, each node's in id order (one query).
std::map<int64_t, std::vector<core::TunnelProfile>> tunnel_profile_rows_by_node(
    db::UnitOfWork& uow);

}  // namespace tarvo::openvpn
