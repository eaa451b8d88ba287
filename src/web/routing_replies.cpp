#include "web/routing_replies.hpp"

#include "base/pyjson.hpp"

namespace tarvo::web {

http::Response routing_refusal(const std::string& message) {
  return http::Response::json(pyjson::Json{{"success", false}, {"message", message}});
}

http::Response routing_not_found(const std::string& message) {
  return http::Response::json(pyjson::Json{{"success", false}, {"message", message}}, 404);
}

}  // namespace tarvo::web
