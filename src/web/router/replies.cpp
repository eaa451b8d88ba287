#include "web/router/replies.hpp"

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "router/targets.hpp"
#include "web/request/form_readings.hpp"

namespace tarvo::web {

http::Response routing_refusal(const std::string& message) {
  return http::Response::json(pyjson::Json{{"success", false}, {"message", message}});
}

http::Response routing_not_found(const std::string& message) {
  return http::Response::json(pyjson::Json{{"success", false}, {"message", message}}, 404);
}

http::Response routing_success(const std::optional<std::string>& message) {
  pyjson::Json body = {{"success", true}};
  if (message) body["message"] = *message;
  return http::Response::json(body);
}

std::string routing_form_field(const http::Request& request, std::string_view name) {
  return pytext::strip(form_text(request.form(), name).value_or(""));
}

std::string routing_unknown_target_message(const std::string& target) {
  return "\"" + target + "\" is not a known outbound, load balancer, direct or block.";
}

std::optional<http::Response> refuse_unknown_target(db::Database& db, const std::string& target) {
  if (router::routing_valid_targets(db).contains(target)) return std::nullopt;
  return routing_refusal(routing_unknown_target_message(target));
}

}  // namespace tarvo::web
