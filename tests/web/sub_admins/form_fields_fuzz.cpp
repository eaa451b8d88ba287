// A field of the sub-admin add dialog or edit page as any browser may post it: the input is the
// field's text, its bytes that are no UTF-8 replaced as the request layer replaces them. Whatever
// it holds, each form reading gives a value its column keeps (users from 0 to 2147483647, a quota
// above 0 up to 999999999999.99, a finite price of 0 or more, a finite balance, a trimmed name of 1
// to 80 characters) or refuses it with a FieldError naming that form field, in the form's words
// (the field's label, a full stop at the end); nothing else is thrown.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/pytext.hpp"
#include "http/multidict.hpp"
#include "http/urlcode.hpp"
#include "web/request/field_error.hpp"
#include "web/sub_admins/form_fields.hpp"

using namespace tarvo;

namespace {

// Runs one reading of `field` posted as `text`: a refusal must name the field and speak with its
// label (or as the port checks do); any other error is a fault.
template <class Read>
void reading(std::string_view field, const std::string& text, Read&& check) {
  http::Args form;
  form.add(std::string(field), text);
  try {
    check(form);
  } catch (const web::FieldError& refused) {
    const std::string_view message = refused.what();
    const std::string_view label = web::sub_admin_form_label(field);
    const bool worded = message.starts_with(label) || message.starts_with("Error on ");
    if (refused.field() != field || !worded || !message.ends_with('.')) std::abort();
  } catch (const std::exception& fault) {
    std::fprintf(stderr, "%s: %s\n", std::string(field).c_str(), fault.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      http::utf8_replace(std::string_view(reinterpret_cast<const char*>(data), size));
  reading("max_users_limit", text, [](const http::Args& form) {
    if (std::optional<int> limit = web::form_users_limit(form); limit && *limit < 0) std::abort();
  });
  reading("total_usage_quota_gb", text, [](const http::Args& form) {
    std::optional<double> quota = web::form_quota(form);
    if (quota && !(*quota > 0 && *quota <= 999999999999.99)) std::abort();
  });
  reading("price_per_gb", text, [](const http::Args& form) {
    const double price = web::form_price_per_gb(form);
    if (!std::isfinite(price) || price < 0) std::abort();
  });
  reading("wallet_balance", text, [](const http::Args& form) {
    if (!std::isfinite(web::form_wallet_balance(form))) std::abort();
  });
  reading("username", text, [](const http::Args& form) {
    std::optional<std::string> name = web::form_sub_admin_name(form);
    if (name && (name->empty() || pytext::length(*name) > 80 || pytext::strip(*name) != *name))
      std::abort();
  });
  reading("expiry_date", text, [](const http::Args& form) { web::form_expiry_day(form); });
  reading("subscription_port", text,
          [](const http::Args& form) { web::form_port(form, "subscription_port"); });
  reading("currency_unit", text, [&](const http::Args&) {
    web::check_form_text_length("currency_unit", text, 10);
    if (pytext::length(text) > 10) std::abort();
  });
  return 0;
}
