#include "users/live_status.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/ssh.hpp"
#include "users/status_cache.hpp"

namespace tarvo::users {

pyjson::Json LiveStatusRecord::to_json() const {
  pyjson::Json out = pyjson::Json::object();
  out["active"] = active;
  out["max_clients"] = max_clients ? pyjson::Json(*max_clients) : pyjson::Json();
  out["bytes_received"] = bytes_received;
  out["bytes_sent"] = bytes_sent;
  return out;
}

LiveStatusRecord is_user_online(db::UnitOfWork& uow, const std::string& username,
                                const core::User* user_obj) {
  try {
    std::optional<core::User> looked_up;
    if (!user_obj) {
      looked_up = core::users().first(uow, "WHERE username = :u", {{"u", username}});
      if (!looked_up) return {};
      user_obj = &*looked_up;
    }
    std::optional<UserLiveStatus> entry = user_live_status(username);
    LiveStatusRecord record;
    record.active = entry ? entry->active : 0;
    record.max_clients = user_obj->max_clients;
    record.bytes_received = user_obj->download_bytes.value_or(0);
    record.bytes_sent = user_obj->upload_bytes.value_or(0);
    return record;
  } catch (const std::exception& e) {
    log::error("Error in is_user_online for {}: {}", log::shown(username), e.what());
    return {};
  }
}

pyjson::Json get_all_users_status_from_node(httpclient::Client& client, const core::Node& node,
                                            bool aggregated, const AgentStatusLimits& limits) {
  std::string target_ip = nodes::get_node_agent_ip(node);
  httpclient::Request request;
  request.url = nodes::agent_url(target_ip, "");
  request.connect_timeout = limits.connect;
  request.read_timeout = limits.read;
  httpclient::Response response = client.send(request);
  if (!response.answered()) {
    log::warning("Could not get status from node agent at {}: {}", log::shown(target_ip),
                 response.error_text);
    return pyjson::Json::object();
  }
  if (response.status != 200 || pytext::strip(response.body).empty()) {
    return pyjson::Json::object();
  }
  pyjson::Json reply;
  try {
    reply = pyjson::loads(response.body);
  } catch (const std::exception& e) {
    log::warning("Could not get status from node agent at {}: {}", log::shown(target_ip), e.what());
    return pyjson::Json::object();
  }
  if (!reply.is_object()) {
    throw std::runtime_error("node agent status at " + target_ip + " is not an object");
  }
  auto member = reply.find(aggregated ? "aggregated" : "detailed");
  if (member == reply.end() || member->is_null()) return pyjson::Json::object();
  return *member;
}

}  // namespace tarvo::users
