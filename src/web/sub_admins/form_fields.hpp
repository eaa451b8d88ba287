#pragma once
// How the add dialog and the edit page of a sub-admin read their posts and answer them. Each
// field is read by the reading the REST API uses for the same column, taking the forms' texts
// (digits of any script, blanks around a number); a value it refuses is refused as a FieldError
// that names the form field and speaks in the forms' words: the field's label where the API's
// message names its key ("Users at most must be a whole number of users from 0 to 2147483647.").
// The page script asks for JSON and puts the refusal beside its field; a plain post gets it as a
// flash on the page it is redirected to.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timeutil.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/field_error.hpp"

namespace tarvo::web {

// The label both forms give `field` ("Traffic quota (GB)" for total_usage_quota_gb); the field
// itself for one they do not show.
std::string_view sub_admin_form_label(std::string_view field);

// `message` in the forms' words: a leading `field` key replaced by its label, ending in a full
// stop.
std::string in_form_words(std::string_view field, std::string_view message);

// read()'s value; a std::invalid_argument it throws (an API reading's FieldError too) becomes
// FieldError(field, in_form_words(field, <its message>)).
template <class Read>
auto form_field_reading(std::string_view field, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::invalid_argument& refused) {
    throw FieldError(std::string(field), in_form_words(field, refused.what()));
  }
}

// The name as typed, trimmed; nothing for nothing or blanks alone. A name the column cannot hold
// is refused: "Username is longer than 80 characters.".
std::optional<std::string> form_sub_admin_name(const http::Args& form);
// max_users_limit: nothing for an absent, empty or blank field (no limit); else a whole number
// (blanks around it, a sign, digits of any script) from 0 to 2147483647, as the API takes it.
std::optional<int> form_users_limit(const http::Args& form);
// total_usage_quota_gb as quota_field() reads it (none for empty or 0).
std::optional<double> form_quota(const http::Args& form);
// price_per_gb and wallet_balance as the API reads them (0 for an absent or empty field).
double form_price_per_gb(const http::Args& form);
double form_wallet_balance(const http::Args& form);
// expiry_date: nothing for an absent or empty field; else form_day()'s day, refused as "Expiry
// date must be a day in the form YYYY-MM-DD.".
std::optional<timeutil::DateTime> form_expiry_day(const http::Args& form);
// A port field (subscription_port, panel_port): nothing for an absent, empty or blank field; a
// whole number (blanks around it, a sign, digits of any script; beyond 64 bits the largest) as
// typed, for the port check to take or refuse; anything else refused as "Error on Subscription
// Port: Port must be a number from 1 to 65535, or empty.".
std::optional<int64_t> form_port(const http::Args& form, std::string_view field);
// check_text_length() in the forms' words ("Currency is longer than 10 characters.").
void check_form_text_length(std::string_view field, std::string_view value, std::size_t limit);

// The answer to a refused post. To the page script (a request that asks for JSON): `status`
// {"success": false, "field": <form field, "" for the form as a whole>, "message": <text>}, and
// no flash; to a plain post: the text flashed (category error) and a redirect to `location`.
http::Response form_refusal(http::Request& request, std::string_view field,
                            const std::string& message, const std::string& location,
                            int status = 400);
http::Response form_refusal(http::Request& request, const FieldError& refused,
                            const std::string& location);
// The answer to a stored post: `message` flashed (category success) for the page at `location`,
// and to the page script {"success": true, "message": <text>, "redirect": <location>}, which it
// then opens; to a plain post the redirect itself.
http::Response form_stored(http::Request& request, const std::string& message,
                           const std::string& location);

}  // namespace tarvo::web
