#include "web/request/write_refusal.hpp"

#include "db/write_gate.hpp"

namespace tarvo::web {

void answer_refused_writes(http::Request& request, http::Response& response) {
  if (!db::RefusalWatch::refused()) return;
  // The same readers of JSON as the failures the request pipeline answers.
  const bool json = request.path.find("/api/") != std::string::npos || request.is_json() ||
                    request.asks_for_json();
  response = json ? http::Response::json(
                        {{"success", false}, {"message", db::WRITES_REFUSED_MESSAGE}}, 503)
                  : http::Response::error(503, db::WRITES_REFUSED_MESSAGE);
  response.headers.set("Retry-After", "60");
}

}  // namespace tarvo::web
