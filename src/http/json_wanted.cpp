#include "http/json_wanted.hpp"

#include <string>

#include "http/error.hpp"

namespace tarvo::http {

bool wants_json(const Request& request) {
  return request.json_route || client_wants_json(request);
}

bool client_wants_json(const Request& request) {
  return api_path(request.path) || request.is_json() || request.asks_for_json();
}

bool refusal_in_json(const Request& request, int status) {
  if (api_path(request.path)) return true;
  return request.json_route && (status == 413 || status == 503 || status == 507);
}

bool api_path(std::string_view path) {
  return path.find("/api/") != std::string_view::npos;
}

Response json_error(int status) {
  // The one refusal whose reason a client can act on without reading the docs.
  std::string message = status == 415
                            ? "The request body must be JSON (Content-Type: application/json)."
                            : std::string(reason_phrase(status));
  return Response::json({{"success", false}, {"message", std::move(message)}}, status);
}

}  // namespace tarvo::http
