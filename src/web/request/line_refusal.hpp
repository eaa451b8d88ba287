#pragma once
// The answer of a request whose writer refused a stored field that cannot stand on a line of
// what it writes (line_text::FieldRefused): 500 with the refusal's words, which name the row and
// the field, in JSON ({"success": false, "message": ...}) for the API and the page scripts, as
// the error page otherwise; never a profile, configuration or list that is cut short.
#include <exception>
#include <optional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

http::Response line_refusal_answer(const http::Request& request, const std::exception& refusal);

// The request pipeline's failure handler: line_refusal_answer() for a line_text::FieldRefused,
// nothing for any other error.
std::optional<http::Response> answer_line_refusal(const http::Request& request,
                                                  const std::exception& error);

}  // namespace tarvo::web
