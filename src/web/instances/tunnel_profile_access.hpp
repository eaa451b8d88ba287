#pragma once
// The sub-admins' access to one tunnel: its server key (tunnel_server_key) in their
// allowed_servers, a JSON array of keys. Every function works on every sub-admin row, active or
// not, by id, inside the caller's unit of work, which commits.
#include <cstdint>
#include <set>
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// [{id, username, has_access}] for every sub-admin: has_access when the stored list is a JSON
// array holding `key` (a null, empty, malformed or non-array list gives false).
pyjson::Json tunnel_access_list(db::UnitOfWork& uow, const std::string& key);

// The grant of a new tunnel: each sub-admin of `ids` whose list lacks `key` gets it appended (a
// list that is missing, malformed or not an array is replaced by [key]). Returns how many were
// written; ids that name nobody are passed over.
int grant_tunnel_key(db::UnitOfWork& uow, const std::string& key, const std::set<int64_t>& ids);

// The access change of an edit: the sub-admins of `ids` gain `key` at the end of their list
// when they lack it, every other one loses its first copy; unchanged rows are not written. A
// null or empty list counts as []. Throws (leaving the rest to the caller's rollback) for a list
// that is not JSON, one whose membership cannot be tested (a number, true, false, null) and one
// that would need a change but is not an array.
void replace_tunnel_access(db::UnitOfWork& uow, const std::string& key,
                           const std::set<int64_t>& ids);

// Takes every copy of `key` out of every list that is a JSON array holding it: a key that a
// deleted tunnel left behind must not reach the new tunnel that reuses its id.
void drop_stale_tunnel_key(db::UnitOfWork& uow, const std::string& key);

}  // namespace tarvo::web
