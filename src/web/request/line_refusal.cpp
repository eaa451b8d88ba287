#include "web/request/line_refusal.hpp"

#include "base/line_field.hpp"
#include "http/json_wanted.hpp"

namespace tarvo::web {

http::Response line_refusal_answer(const http::Request& request, const std::exception& refusal) {
  if (http::wants_json(request)) {
    return http::Response::json({{"success", false}, {"message", refusal.what()}}, 500);
  }
  return http::Response::error(500, refusal.what());
}

std::optional<http::Response> answer_line_refusal(const http::Request& request,
                                                  const std::exception& error) {
  if (!dynamic_cast<const line_text::FieldRefused*>(&error)) return std::nullopt;
  return line_refusal_answer(request, error);
}

}  // namespace tarvo::web
