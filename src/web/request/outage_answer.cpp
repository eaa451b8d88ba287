#include "web/request/outage_answer.hpp"

#include "db/outage.hpp"
#include "http/json_wanted.hpp"

namespace tarvo::web {

http::Response outage_answer(const http::Request& request) {
  http::Response response =
      http::wants_json(request)
          ? http::Response::json({{"success", false}, {"message", db::OUTAGE_MESSAGE}}, 503)
          : http::Response::error(503, db::OUTAGE_MESSAGE);
  response.headers.set("Retry-After", "60");
  return response;
}

std::optional<http::Response> answer_outage(http::Request& request, const std::exception& error) {
  if (!db::is_outage(error)) return std::nullopt;
  return outage_answer(request);
}

}  // namespace tarvo::web
