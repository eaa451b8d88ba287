#pragma once
// What the router's rule and mapping endpoints share: their JSON replies ({success} with a
// message when there is one, status 200 unless a path id named nothing), their trimmed form
// fields, and the one test of a target with its refusal.
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// {"success": <success>} with "message" when one is given.
http::Response routing_reply(bool success, const std::optional<std::string>& message = {},
                             int status = 200);

// The form field with the white space at both ends removed; "" when it was not posted.
std::string routing_form_field(const http::Request& request, std::string_view name);

// "\"<target>\" is not a known outbound, load balancer, direct or block."
std::string routing_unknown_target_message(const std::string& target);

// Nothing while `target` is one of the valid targets now (exact text), else the refusal.
std::optional<http::Response> refuse_unknown_target(db::Database& db, const std::string& target);

}  // namespace tarvo::web
