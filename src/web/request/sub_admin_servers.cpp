#include "web/request/sub_admin_servers.hpp"

#include <exception>

#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "http/session.hpp"

namespace tarvo::web {

pyjson::Json get_current_sub_admin_allowed_servers(http::Request& request, db::Database& db) {
  const http::Session& session = http::session(request);
  if (session.get_string("user_role") != "sub_admin") return pyjson::Json::array();
  db::UnitOfWork uow(db);
  return get_current_sub_admin_allowed_servers(request, uow);
}

pyjson::Json get_current_sub_admin_allowed_servers(http::Request& request, db::UnitOfWork& uow) {
  pyjson::Json none = pyjson::Json::array();
  const http::Session& session = http::session(request);
  if (session.get_string("user_role") != "sub_admin") return none;
  const pyjson::Json* id = session.get("sub_admin_id");
  if (!id || !pytext::truthy(*id) || !id->is_number_integer()) return none;
  std::optional<core::SubAdmin> row = core::sub_admins().get(uow, id->get<int64_t>());
  if (!row || !row->allowed_servers || row->allowed_servers->empty()) return none;
  try {
    pyjson::Json list = pyjson::loads(*row->allowed_servers);
    return list.is_array() ? list : none;
  } catch (const std::exception&) {
    return none;
  }
}

}  // namespace tarvo::web
