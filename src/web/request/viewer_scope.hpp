#pragma once
// The session tests of the panel's JSON status views, and whose users a viewer sees: the main
// admin every user, a sub-admin only its own (a sub-admin session without an id none).
#include <cstdint>
#include <optional>
#include <string>

#include "core/user_log.hpp"
#include "db/model.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// 401 {"success": false, "message": "Unauthorized"}: the answer to a caller without a session.
http::Response unauthorized_json();

struct ViewerScope {
  bool everyone = true;                 // not a sub-admin
  std::optional<int64_t> sub_admin_id;  // a sub-admin's own id (none: it sees no user)

  // The scope of a session: a "sub_admin" role sees its own users, every other role all.
  static ViewerScope of(const core::RequestSession& viewer);
  // "" for everyone, else a WHERE clause over table "user" (its value bound in `params`).
  std::string where_clause(db::Params& params) const;
  // A cache key of the scope: "*" for everyone, else the sub-admin's id.
  std::string key() const;
};

}  // namespace tarvo::web
