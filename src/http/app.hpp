#pragma once
// The request pipeline in front of a router: before-request hooks, routing, the guard and the
// view, after-request hooks, and the turning of errors into answers. Its handle() is what the
// server calls for every request.
#include <cstdint>
#include <exception>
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
// True when a before-request hook may wait (on the database, say) for this request.
using MayBlock = std::function<bool(const Request&)>;
// Answers an error status instead of the standard error page: for a path no rule serves (404)
// and for an HttpError of that status raised by a hook, a guard or a view. Under /api/ a path
// no rule serves and a method its rule does not take are answered in JSON instead
// ({"success": false, "message": "Not Found"}, or "Method Not Allowed" with Allow), as the
// failures there are.
using ErrorHandler = std::function<Response(Request&, int status)>;
// Answers an exception (other than HttpError) that a hook, a guard or a view let out, after it
// was logged; nothing: the standard 500 answer.
using FailureHandler = std::function<std::optional<Response>(Request&, const std::exception&)>;

class App {
 public:
  explicit App(const Router& router) : router_(router) {}

  // `reads_body`: the hook looks at the request body (a form field, say), so admit() skips it.
  // `may_block`: when it says so for a request, handle_inline() leaves that request to a
  // worker; unset, the hook never waits.
  void before_request(BeforeHook hook, bool reads_body = false, MayBlock may_block = {}) {
    before_.push_back({std::move(hook), reads_body, std::move(may_block)});
  }
  // A hook that reads the body, with `unread`: its answer where that cannot depend on the body,
  // else nothing. admit() runs `unread` in the hook's place, so that its certain refusal comes
  // before the guard's as in handle().
  void before_request_with_body(BeforeHook hook, BeforeHook unread, MayBlock may_block = {}) {
    before_.push_back({std::move(hook), true, std::move(may_block), std::move(unread)});
  }
  void after_request(AfterHook hook) { after_.push_back(std::move(hook)); }
  void error_handler(int status, ErrorHandler handler) { errors_[status] = std::move(handler); }
  void failure_handler(FailureHandler handler) { failure_handler_ = std::move(handler); }
  // The largest body admit() lets a rule without a max_body of its own take (0: no limit of
  // the App's; the server's applies).
  void set_max_body(std::uint64_t bytes) { max_body_ = bytes; }

  // Never throws: HttpError becomes its error page (or the error handler's answer); any other
  // exception is answered by the failure handler, or 500, and logged ("Exception on <path>
  // [<method>]" with its trace), but for a 4xx of the failure handler, the client's own input,
  // which is one warning line ("Refused <path> [<method>] with <status>: <what>"). After-request
  // hooks run on error answers too, newest first.
  Response handle(Request& request) const;

  // For a request whose body has not been read yet, so that a body nobody may send is never
  // read: a path no rule serves, a method its rule does not take and a redirect are answered
  // now, as handle() answers them; for a rule with a guard, the hooks that need no body (and
  // the body hooks' unread forms) and the guard run, and their refusal is the answer. After-request
  // hooks run on every answer given here. nullopt: read the body (at most request.max_body bytes,
  // which it sets from the rule, with the rule's answer to a larger one in request.too_large),
  // then handle() the request.
  std::optional<Response> admit(Request& request) const;

  // handle() for a request whose rule is nonblocking for it and whose hooks never wait for it,
  // so that it can be answered on a socket thread; nullopt for any other request, untouched.
  std::optional<Response> handle_inline(Request& request) const;

 private:
  struct Before {
    BeforeHook hook;
    bool reads_body = false;
    MayBlock may_block{};
    BeforeHook unread{};
  };
  Response handle(Request& request, RouteMatch match) const;
  // Runs `answer`, turning an error into its answer, then, when there is an answer, the
  // after-request hooks.
  std::optional<Response> answered(Request& request,
                                   const std::function<std::optional<Response>()>& answer) const;

  const Router& router_;
  std::vector<Before> before_;
  std::vector<AfterHook> after_;
  std::map<int, ErrorHandler> errors_;
  FailureHandler failure_handler_;
  std::uint64_t max_body_ = 0;

  Response error_page(Request& request, int status, const std::string& description) const;
  Response failure(Request& request, const std::exception& e) const;
};

}  // namespace tarvo::http
