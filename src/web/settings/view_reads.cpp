/*
 * Answers many read routes in one reply by pointing the same request at each path in turn and
 * dispatching it through the router. A helper turns exceptions into ordinary responses, so one
 * failing read fills its own entry and the loop goes on. Since the request object is shared, its
 * path, endpoint and variables are saved first and put back at the end.
 */
#include "web/settings/view_reads.hpp"

#include <exception>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "http/error.hpp"
#include "web/request/outage_answer.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// One read's answer as the page would have had it.
http::Response answer_of(http::Request& request, const http::Router& router) {
  try {
    return router.dispatch(request);
  } catch (const http::HttpError& e) {
    return http::Response::error(e.status(), e.description());
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error, "Exception on " + log::shown(request.path) + " [GET]",
                         e);
    // The exception is logged before this test, so an outage leaves a log entry too; the generic
    // 500 is for what is not recognised as an outage.
    if (std::optional<http::Response> outage = answer_outage(request, e)) return *outage;
    return http::Response::json({{"success", false}, {"message", "Internal Server Error"}}, 500);
  }
}

Json body_of(const http::Response& response) {
  if (!response.content_type().starts_with("application/json")) return nullptr;
  try {
    // A body that claims to be JSON but does not parse is reported as null, the same as another
    // content type.
    return pyjson::loads(response.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

http::Response get_server_settings_view(http::Request& request, const http::Router& router) {
  // Each read sees the request as its own: its path, endpoint and (no) variables.
  const std::string path = request.path;
  const std::string endpoint = request.endpoint;
  const http::RouteArgs args = request.view_args;
  Json reads = Json::object();
  for (std::string_view read : SERVER_SETTINGS_VIEW_READS) {
    request.path = std::string(read);
    http::Response answer = answer_of(request, router);
    reads[std::string(read)] = {{"status", answer.status}, {"body", body_of(answer)}};
  }
  // Restored once all reads are done, so that code handling the request afterwards sees the route
  // that was really asked for.
  request.path = path;
  request.endpoint = endpoint;
  request.view_args = args;
  return http::Response::json({{"success", true}, {"reads", std::move(reads)}});
}

}  // namespace tarvo::web
