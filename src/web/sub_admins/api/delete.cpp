#include "web/sub_admins/api/delete.hpp"

#include <string>

#include "base/pytext.hpp"
#include "web/request/object_api_body.hpp"
#include "web/sub_admins/deletion.hpp"

namespace tarvo::web {

http::Response api_delete_sub_admin(http::Request& request, db::Database& db,
                                    httpclient::Client& node_session) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  const auto [ok, message] =
      delete_sub_admin_and_users(db, node_session, request.view_args.int_arg("sub_admin_id"));
  if (ok) return object_api_reply(200, true, message);
  const bool not_found = pytext::lower(message).find("not found") != std::string::npos;
  return object_api_reply(not_found ? 404 : 500, false, message);
}

}  // namespace tarvo::web
