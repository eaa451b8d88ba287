/*
 * Lets only a main-admin key through, hands the deletion to delete_sub_admin_and_users and turns
 * its result into an HTTP reply.
 */
#include "web/sub_admins/api/delete.hpp"

#include <string>

#include "base/pytext.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"
#include "web/sub_admins/deletion.hpp"

namespace tarvo::web {

http::Response api_delete_sub_admin(http::Request& request, db::Database& db,
                                    httpclient::Client& node_session) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  const auto [ok, message] =
      delete_sub_admin_and_users(db, node_session, request.view_args.int_arg("sub_admin_id"));
  if (ok) return reply(true, message);
  // The deletion reports its failures only as text, so rewording its "not found" message would
  // turn this 404 into a 500.
  const bool not_found = pytext::lower(message).find("not found") != std::string::npos;
  return reply(false, message, not_found ? 404 : 500);
}

}  // namespace tarvo::web
