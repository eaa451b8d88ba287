#include "web/request/write_refusal.hpp"

#include "db/write_gate.hpp"
#include "http/json_wanted.hpp"

namespace tarvo::web {

void answer_refused_writes(http::Request& request, http::Response& response) {
  if (!db::RefusalWatch::refused()) return;
  // The same readers of JSON as the failures the request pipeline answers.
  const std::string message = db::RefusalWatch::refusal_text();
  response = http::wants_json(request)
                 ? http::Response::json({{"success", false}, {"message", message}}, 503)
                 : http::Response::error(503, message);
  response.headers.set("Retry-After", "60");
}

}  // namespace tarvo::web
