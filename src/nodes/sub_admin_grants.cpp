#include "nodes/sub_admin_grants.hpp"

#include <stdexcept>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::nodes {
namespace {

using pyjson::Json;

Json stored_list(const std::optional<std::string>& text, bool unreadable_as_empty) {
  if (!text || text->empty()) return Json::array();
  Json list;
  try {
    list = pyjson::loads(*text);
  } catch (const pyjson::ParseError&) {
    if (unreadable_as_empty) return Json::array();
    throw;
  }
  if (!list.is_array()) throw std::invalid_argument("allowed_servers is not a list");
  return list;
}

}  // namespace

int grant_server_key_to_sub_admins(db::UnitOfWork& uow, const std::string& key,
                                   const ServerKeyGrant& how) {
  std::vector<core::SubAdmin> sub_admins = core::sub_admins().select(uow);
  int granted = 0;
  for (core::SubAdmin& sub_admin : sub_admins) {
    try {
      Json list = stored_list(sub_admin.allowed_servers, how.unreadable_as_empty);
      bool held = false;
      for (const Json& item : list) held = held || (item.is_string() && item == key);
      if (held) continue;
      core::SubAdmin before = sub_admin;
      list.push_back(key);
      sub_admin.allowed_servers = pyjson::dumps(list);
      core::sub_admins().update_changed(uow, sub_admin, before);
      ++granted;
    } catch (const std::exception& e) {
      if (!how.on_error) throw;
      how.on_error(sub_admin, e);
    }
  }
  return granted;
}

}  // namespace tarvo::nodes
