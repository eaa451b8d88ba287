#pragma once
// A client's own input of the wrong type or form: a field of a JSON body or query that is not
// what it must be, or a body that is no JSON object. It is answered 400 with a message that
// names the field and what it must be ("expiry_days must be a whole number of days"), in the
// JSON shape of the API ({"success": false, "message": ...}), never with a conversion's own text.
// A view that answers its failures itself answers this one with field_error_reply(); anything
// that reaches the request pipeline is answered by answer_field_error().
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr const char* BODY_NOT_OBJECT_MESSAGE = "the body must be a JSON object";

class FieldError : public std::invalid_argument {
 public:
  // `field` is empty for the body as a whole.
  FieldError(std::string field, const std::string& message);
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// Throws FieldError(field, "<field> must be <must_be>").
[[noreturn]] void refuse_field(std::string_view field, std::string_view must_be);
// Throws FieldError("", BODY_NOT_OBJECT_MESSAGE).
[[noreturn]] void refuse_body_not_object();
// The body when it is a JSON object; refuse_body_not_object() otherwise.
const pyjson::Json& object_or_refuse(const pyjson::Json& body);

// The value of `read()`; a std::invalid_argument it throws (the reading's refusal of the value)
// becomes refuse_field(field, must_be).
template <class Read>
auto field_reading(std::string_view field, std::string_view must_be, Read&& read)
    -> decltype(read()) {
  try {
    return read();
  } catch (const FieldError&) {
    throw;
  } catch (const std::invalid_argument&) {
    refuse_field(field, must_be);
  }
}

// Python's int() of a field (a number cut to its whole part, a boolean, text holding a whole
// number); anything else is refused as "<field> must be <must_be>".
int64_t whole_number_field(const pyjson::Json& value, std::string_view field,
                           std::string_view must_be = "a whole number");
// The text of a field that must be text; anything else is refused as "<field> must be text".
const std::string& field_text(const pyjson::Json& value, std::string_view field);

// 400 {"success": false, "message": <the error's message>}.
http::Response field_error_reply(const FieldError& error);
// The request pipeline's answer to a FieldError: field_error_reply() for a request answered in
// JSON, the 400 error page with the message otherwise; nothing for any other error.
std::optional<http::Response> answer_field_error(const http::Request& request,
                                                 const std::exception& error);

}  // namespace tarvo::web
