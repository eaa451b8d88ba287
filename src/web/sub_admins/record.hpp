#pragma once
// The one JSON shape in which the REST API shows a sub-admin (reseller account): 26 members
// built from its row, and the count of its users waiting for a re-enable when asked for. The
// password hash, the Telegram id, the calendar and the subscription page's customisation are
// never part of it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// The record of `sub_admin`: `user_count` as given, counted in the unit of work when nothing is
// given; with `with_pending` also `reenable_pending`, the users waiting for a re-enable while
// the sub-admin can serve (0 while it cannot). A permission list holding text that is not JSON
// is given as [] (named in the log once). Reads only.
pyjson::Json sub_admin_record(db::UnitOfWork& uow, const core::SubAdmin& sub_admin,
                              std::optional<int64_t> user_count = std::nullopt,
                              bool with_pending = false);

// A stored JSON list column of the sub-admin (permission lists, servers) decoded as it is; [] for
// null or empty text, and for text that is not JSON (named in the log once).
pyjson::Json decoded_list(const core::SubAdmin& sub_admin, const char* column,
                          const std::optional<std::string>& text);

// The number of users of every sub-admin that owns any, by sub-admin id: one grouped query.
std::map<int64_t, int64_t> user_counts_by_sub_admin(db::UnitOfWork& uow);

}  // namespace tarvo::web
