#include "http/app.hpp"

#include <exception>

#include "base/log.hpp"
#include "http/error.hpp"

namespace tarvo::http {

namespace {

Response failure(const Request& request, const std::exception& e) {
  log::write_exception(log::Level::error,
                       "Exception on " + request.path + " [" + request.method + "]", e);
  return Response::error(500);
}

}  // namespace

Response App::error_page(Request& request, int status, const std::string& description) const {
  auto it = errors_.find(status);
  if (it != errors_.end()) return it->second(request, status);
  return Response::error(status, description);
}

Response App::handle(Request& request) const {
  Response response;
  try {
    RouteMatch m = router_.match(request.method, request.path);
    if (m.kind == RouteMatch::Kind::found) {
      request.endpoint = m.rule->endpoint;
      request.view_args = std::move(m.args);
    }
    std::optional<Response> early;
    for (const auto& hook : before_) {
      early = hook(request);
      if (early) break;
    }
    if (early) {
      response = std::move(*early);
    } else if (m.kind == RouteMatch::Kind::not_found) {
      response = error_page(request, 404, {});
    } else {
      response = router_.respond(request, std::move(m));
    }
  } catch (const HttpError& e) {
    try {
      response = error_page(request, e.status(), e.description());
    } catch (const std::exception& inner) {
      response = failure(request, inner);
    }
  } catch (const std::exception& e) {
    response = failure(request, e);
  } catch (...) {
    response = failure(request, std::runtime_error("not a standard exception"));
  }
  for (auto it = after_.rbegin(); it != after_.rend(); ++it) {
    try {
      (*it)(request, response);
    } catch (const std::exception& e) {
      response = failure(request, e);
    }
  }
  return response;
}

}  // namespace tarvo::http
