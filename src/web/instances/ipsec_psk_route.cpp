#include "web/instances/ipsec_psk_route.hpp"

#include <string>

#include "base/pytext.hpp"
#include "protocols/l2tp_cisco/ipsec_psk.hpp"

namespace tarvo::web {

http::Response update_ipsec_psk(http::Request& request, db::Database& db) {
  const std::string* sent = request.form().get("new_psk");
  std::string key = sent ? pytext::strip(*sent) : std::string();
  if (!l2tp_cisco::valid_ipsec_psk(key)) {
    return http::Response::json({{"success", false}, {"message", l2tp_cisco::INVALID_PSK_MESSAGE}},
                                400);
  }
  l2tp_cisco::start_ipsec_psk_rollout(db, std::move(key));
  return http::Response::json(
      {{"success", true},
       {"message", "Update started in background. It may take a minute to sync all nodes."}});
}

}  // namespace tarvo::web
