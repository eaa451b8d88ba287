#include "web/sub_admins/form_fields.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "http/json_wanted.hpp"
#include "http/session.hpp"
#include "web/request/form_readings.hpp"
#include "web/sub_admins/body.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The labels of the add dialog and the edit page.
constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
    {"username", "Username"},
    {"password", "Password"},
    {"notes", "Notes"},
    {"expiry_date", "Expiry date"},
    {"max_users_limit", "Users at most"},
    {"total_usage_quota_gb", "Traffic quota (GB)"},
    {"allocation_mode", "Plan"},
    {"currency_unit", "Currency"},
    {"price_per_gb", "Price per GB"},
    {"wallet_balance", "Wallet balance"},
    {"panel_path", "Panel path"},
    {"panel_port", "Panel port"},
    {"subscription_port", "Subscription port"},
};

// The field's text with blanks around it trimmed; nothing when that leaves nothing.
std::optional<std::string> typed(const http::Args& form, std::string_view field) {
  std::optional<std::string> text = form_text(form, field);
  if (!text) return std::nullopt;
  std::string inner = pytext::strip(*text);
  if (inner.empty()) return std::nullopt;
  return inner;
}

[[noreturn]] void refuse_in_form_words(std::string_view field, std::string message) {
  throw FieldError(std::string(field), std::move(message));
}

}  // namespace

std::string_view sub_admin_form_label(std::string_view field) {
  for (const auto& [key, label] : LABELS) {
    if (key == field) return label;
  }
  return field;
}

std::string in_form_words(std::string_view field, std::string_view message) {
  std::string words(message);
  if (message.starts_with(field) && message.substr(field.size()).starts_with(' '))
    words = std::string(sub_admin_form_label(field)) + std::string(message.substr(field.size()));
  if (!words.empty() && words.back() != '.') words += '.';
  return words;
}

std::optional<std::string> form_sub_admin_name(const http::Args& form) {
  return form_field_reading(
      "username", [&] { return sub_admin_name_value(form_text(form, "username").value_or("")); });
}

std::optional<int> form_users_limit(const http::Args& form) {
  constexpr std::string_view kField = "max_users_limit";
  const std::optional<std::string> text = typed(form, kField);
  if (!text) return std::nullopt;
  return form_field_reading(kField, [&] {
    // A number the API would not take as a whole one ("1e309", "2.5", "abc") is refused as a
    // value of the wrong kind, never taken as no limit.
    const std::optional<int64_t> number = pytext::to_int(*text);
    return users_limit_field(number ? Json(*number) : Json(*text));
  });
}

std::optional<double> form_quota(const http::Args& form) {
  return form_field_reading("total_usage_quota_gb", [&] {
    return quota_field(form_text_value(form, "total_usage_quota_gb"));
  });
}

double form_price_per_gb(const http::Args& form) {
  return form_field_reading(
      "price_per_gb", [&] { return price_per_gb_field(form_text_value(form, "price_per_gb")); });
}

double form_wallet_balance(const http::Args& form) {
  return form_field_reading("wallet_balance", [&] {
    return wallet_balance_field(form_text_value(form, "wallet_balance"));
  });
}

std::optional<timeutil::DateTime> form_expiry_day(const http::Args& form) {
  try {
    return form_day(form, "expiry_date");
  } catch (const std::invalid_argument&) {
    refuse_in_form_words("expiry_date", "Expiry date must be a day in the form YYYY-MM-DD.");
  }
}

std::optional<int64_t> form_port(const http::Args& form, std::string_view field) {
  const std::optional<std::string> text = typed(form, field);
  if (!text) return std::nullopt;
  if (pytext::isdecimal(*text))
    return pytext::to_int(*text).value_or(std::numeric_limits<int64_t>::max());
  if (std::optional<int64_t> number = pytext::to_int(*text)) return number;
  const char* name = field == "panel_port" ? "Panel" : "Subscription";
  refuse_in_form_words(field, std::string("Error on ") + name +
                                  " Port: Port must be a number from 1 to 65535, or empty.");
}

void check_form_text_length(std::string_view field, std::string_view value, std::size_t limit) {
  form_field_reading(field, [&] { check_text_length(field, value, limit); });
}

http::Response form_refusal(http::Request& request, std::string_view field,
                            const std::string& message, const std::string& location, int status) {
  if (http::client_wants_json(request)) {
    Json answer = Json::object();
    answer["success"] = false;
    answer["field"] = std::string(field);
    answer["message"] = message;
    return http::Response::json(answer, status);
  }
  http::flash(request, message, "error");
  return http::Response::redirect(location);
}

http::Response form_refusal(http::Request& request, const FieldError& refused,
                            const std::string& location) {
  return form_refusal(request, refused.field(), refused.what(), location);
}

http::Response form_stored(http::Request& request, const std::string& message,
                           const std::string& location) {
  http::flash(request, message, "success");
  if (!http::client_wants_json(request)) return http::Response::redirect(location);
  Json answer = Json::object();
  answer["success"] = true;
  answer["message"] = message;
  answer["redirect"] = location;
  return http::Response::json(answer);
}

}  // namespace tarvo::web
