// A sub-admin's name or amount as any API client or form may send it: the input is the JSON
// value. Whatever it holds, each reading gives a value of its kind (a finite balance, a finite
// price of 0 or more, a quota above 0 that its column keeps, a trimmed name of 1 to 80
// characters) or refuses it with the error that names its field; nothing else is thrown.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "web/request/field_error.hpp"
#include "web/sub_admins/body.hpp"

using namespace tarvo;

namespace {

// Runs one reading: a FieldError naming `field` is a refusal, any other error a fault.
template <class Read>
void reading(std::string_view field, Read&& read) {
  try {
    read();
  } catch (const web::FieldError& refused) {
    if (refused.field() != field) std::abort();
  } catch (...) {
    std::abort();
  }
}

size_t characters(std::string_view text) {
  size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pyjson::Json value;
  try {
    value = pyjson::loads(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  reading("wallet_balance", [&] {
    if (!std::isfinite(web::wallet_balance_field(value))) std::abort();
  });
  reading("price_per_gb", [&] {
    const double price = web::price_per_gb_field(value);
    if (!std::isfinite(price) || price < 0) std::abort();
  });
  reading("total_usage_quota_gb", [&] {
    std::optional<double> quota = web::quota_field(value);
    if (quota && !(*quota > 0 && *quota <= 999999999999.99)) std::abort();
  });
  // The forms' reading of the same quota refuses alike, with its own words.
  try {
    web::quota_value(value);
  } catch (const web::FieldError&) {
    std::abort();
  } catch (const std::invalid_argument&) {
  }
  reading("username", [&] {
    const std::string name = web::sub_admin_name_field(value);
    if (name.empty() || characters(name) > 80 || pytext::strip(name) != name) std::abort();
  });
  return 0;
}
