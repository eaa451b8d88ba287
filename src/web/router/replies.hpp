#pragma once
// The replies the router's JSON endpoints share: a refusal or failure is status 200 with
// success false and the operator's message; a record id in the path that names no record is
// status 404 with the same two keys. Also what their forms share: trimmed fields, and the one
// test of a target (a rule's, a mapping's) with its refusal.
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// 200 {"success": false, "message": message}.
http::Response routing_refusal(const std::string& message);
// 404 {"success": false, "message": message}.
http::Response routing_not_found(const std::string& message);
// 200 {"success": true}, with "message" when one is given.
http::Response routing_success(const std::optional<std::string>& message = {});

// The form field with the white space at both ends removed; "" when it was not posted.
std::string routing_form_field(const http::Request& request, std::string_view name);

// "\"<target>\" is not a known outbound, load balancer, direct or block."
std::string routing_unknown_target_message(const std::string& target);

// Nothing while `target` is one of the valid targets now (exact text), else the refusal.
std::optional<http::Response> refuse_unknown_target(db::Database& db, const std::string& target);

}  // namespace tarvo::web
