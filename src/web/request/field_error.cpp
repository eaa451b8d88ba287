#include "web/request/field_error.hpp"

#include "base/pytext.hpp"
#include "http/json_wanted.hpp"

namespace tarvo::web {

FieldError::FieldError(std::string field, const std::string& message)
    : std::invalid_argument(message), field_(std::move(field)) {}

void refuse_field(std::string_view field, std::string_view must_be) {
  throw FieldError(std::string(field), std::string(field) + " must be " + std::string(must_be));
}

void refuse_body_not_object() {
  throw FieldError("", BODY_NOT_OBJECT_MESSAGE);
}

const pyjson::Json& object_or_refuse(const pyjson::Json& body) {
  if (!body.is_object()) refuse_body_not_object();
  return body;
}

int64_t whole_number_field(const pyjson::Json& value, std::string_view field,
                           std::string_view must_be) {
  std::optional<int64_t> number = pytext::int_of(value);
  if (!number) refuse_field(field, must_be);
  return *number;
}

const std::string& field_text(const pyjson::Json& value, std::string_view field) {
  if (!value.is_string()) refuse_field(field, "text");
  return value.get_ref<const std::string&>();
}

http::Response field_error_reply(const FieldError& error) {
  return http::Response::json({{"success", false}, {"message", std::string(error.what())}}, 400);
}

std::optional<http::Response> answer_field_error(const http::Request& request,
                                                 const std::exception& error) {
  const auto* refused = dynamic_cast<const FieldError*>(&error);
  if (!refused) return std::nullopt;
  if (http::wants_json(request)) return field_error_reply(*refused);
  return http::Response::error(400, refused->what());
}

}  // namespace tarvo::web
