#pragma once
// The request pipeline in front of a router: before-request hooks, routing, the guard and the
// view, after-request hooks, and the turning of errors into answers. Its handle() is what the
// server calls for every request.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tarvo::http {

// Runs before routing answers; a response it returns is sent instead (later hooks, the guard
// and the view are skipped). request.endpoint and request.view_args are already set.
using BeforeHook = std::function<std::optional<Response>(Request&)>;
// Runs on every response before it is sent, newest registration first (so the session cookie,
// installed first, is written after every other hook).
using AfterHook = std::function<void(Request&, Response&)>;
// Answers an error status instead of the standard error page: for a path no rule serves (404)
// and for an HttpError of that status raised by a hook, a guard or a view.
using ErrorHandler = std::function<Response(Request&, int status)>;

class App {
 public:
  explicit App(const Router& router) : router_(router) {}

  void before_request(BeforeHook hook) { before_.push_back(std::move(hook)); }
  void after_request(AfterHook hook) { after_.push_back(std::move(hook)); }
  void error_handler(int status, ErrorHandler handler) { errors_[status] = std::move(handler); }

  // Never throws: HttpError becomes its error page (or the error handler's answer); any other
  // exception is logged ("Exception on <path> [<method>]") and answered 500. After-request hooks
  // run on error answers too, newest first.
  Response handle(Request& request) const;

 private:
  const Router& router_;
  std::vector<BeforeHook> before_;
  std::vector<AfterHook> after_;
  std::map<int, ErrorHandler> errors_;

  Response error_page(Request& request, int status, const std::string& description) const;
};

}  // namespace tarvo::http
