#include "http/app.hpp"

#include <exception>
#include <stdexcept>

#include "base/log.hpp"
#include "http/disk_full.hpp"
#include "http/error.hpp"
#include "http/json_wanted.hpp"

namespace tarvo::http {

// The answer to an error of the application: logged whole, answered without its text. An upload
// that its disk could not hold is told as such; a refusal of the client's own input (a 4xx of the
// failure handler) is one warning line without the trace.
Response App::failure(Request& request, const std::exception& e) const {
  if (const auto* full = dynamic_cast<const DiskFull*>(&e)) {
    log::warning("Upload to {} [{}] not kept: {}", log::shown(request.path),
                 log::shown(request.method), e.what());
    return disk_full_answer(request, full->needed());
  }
  std::optional<Response> answer;
  if (failure_handler_) {
    try {
      answer = failure_handler_(request, e);
    } catch (const std::exception& inner) {
      log::write_exception(log::Level::error, "The answer to an error failed", inner);
      answer.reset();
    }
  }
  // A client's own bad input is no fault of the server: one plain line, no trace.
  if (answer && answer->status < 500) {
    log::warning("Refused {} [{}] with {}: {}", log::shown(request.path),
                 log::shown(request.method), answer->status, e.what());
    return std::move(*answer);
  }
  log::write_exception(
      log::Level::error,
      "Exception on " + log::shown(request.path) + " [" + log::shown(request.method) + "]", e);
  if (answer) return std::move(*answer);
  if (client_wants_json(request)) {
    return Response::json({{"success", false}, {"message", "Internal Server Error"}}, 500);
  }
  return Response::error(500);
}

Response App::error_page(Request& request, int status, const std::string& description) const {
  auto it = errors_.find(status);
  if (it != errors_.end()) return it->second(request, status);
  if (refusal_in_json(request, status)) return json_error(status);
  return Response::error(status, description);
}

std::optional<Response> App::answered(
    Request& request, const std::function<std::optional<Response>()>& answer) const {
  Response response;
  try {
    std::optional<Response> given = answer();
    if (!given) return std::nullopt;
    response = std::move(*given);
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

Response App::handle(Request& request) const {
  return handle(request, router_.match(request.method, request.path));
}

std::optional<Response> App::handle_inline(Request& request) const {
  RouteMatch m = router_.match(request.method, request.path);
  if (m.kind != RouteMatch::Kind::found || !m.rule->nonblocking) return std::nullopt;
  // The rule's variables are the request's own while its predicate looks.
  request.view_args = m.args;
  if (!m.rule->nonblocking(request)) return std::nullopt;
  for (const auto& before : before_) {
    if (before.may_block && before.may_block(request)) return std::nullopt;
  }
  return handle(request, std::move(m));
}

Response App::handle(Request& request, RouteMatch match) const {
  return *answered(request, [&]() -> std::optional<Response> {
    RouteMatch m = std::move(match);
    if (m.kind == RouteMatch::Kind::found) {
      request.endpoint = m.rule->endpoint;
      request.json_route = m.rule->answers_json;
      request.view_args = std::move(m.args);
    }
    for (const auto& before : before_) {
      if (auto early = before.hook(request)) return std::move(*early);
    }
    // A path or method that no API rule serves is answered in JSON, as the API's failures are.
    if (m.kind == RouteMatch::Kind::not_found) {
      return api_path(request.path) ? json_error(404) : error_page(request, 404, {});
    }
    if (m.kind == RouteMatch::Kind::method_not_allowed && api_path(request.path)) {
      Response refused = router_.respond(request, std::move(m));
      if (refused.status != 405) return refused;  // OPTIONS: the bare answer with Allow
      Response answer = json_error(405);
      answer.headers.set("Allow", refused.headers.value("Allow"));
      return answer;
    }
    return router_.respond(request, std::move(m));
  });
}

std::optional<Response> App::admit(Request& request) const {
  RouteMatch m = router_.match(request.method, request.path);
  if (m.kind != RouteMatch::Kind::found) return handle(request);
  request.max_body = m.rule->max_body ? m.rule->max_body : max_body_;
  request.json_route = m.rule->answers_json;
  // The rule's own answer to a body it does not take, ready before any of the body is read; a
  // JSON rule's is JSON.
  auto ready_too_large = [&] {
    if (!m.rule->too_large) {
      if (m.rule->answers_json) request.too_large = json_error(413);
      return;
    }
    request.endpoint = m.rule->endpoint;
    request.view_args = m.args;
    request.too_large =
        answered(request, [&]() -> std::optional<Response> { return m.rule->too_large(request); });
  };
  if (!m.rule->guard) {
    ready_too_large();
    return std::nullopt;
  }
  std::optional<Response> refused = answered(request, [&]() -> std::optional<Response> {
    request.endpoint = m.rule->endpoint;
    request.view_args = m.args;
    for (const auto& before : before_) {
      const BeforeHook& hook = before.reads_body ? before.unread : before.hook;
      if (!hook) continue;
      if (auto early = hook(request)) return early;
    }
    return m.rule->guard(request);
  });
  if (!refused) ready_too_large();
  return refused;
}

}  // namespace tarvo::http
