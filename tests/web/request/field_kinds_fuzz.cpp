// A field's value as any API client may send it: the input is the JSON value. Whatever it holds,
// every kind of field either reads it into a value of its kind or refuses it with the error that
// names the field; nothing else is thrown and nothing of another kind comes out.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "web/request/field_error.hpp"
#include "web/request/field_kinds.hpp"

using namespace tarvo;

namespace {

// Runs one kind's reading: a FieldError naming "f" is a refusal, any other error a fault.
template <class Read>
void kind(Read&& read) {
  try {
    read();
  } catch (const web::FieldError& refused) {
    if (refused.field() != "f") std::abort();
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pyjson::Json value;
  try {
    value = pyjson::loads(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  kind([&] {
    web::switch_field(value, "f");
    if (value.is_object() || value.is_array()) std::abort();
  });
  kind([&] {
    if (std::optional<int64_t> n = web::whole_number_of(value)) {
      if (value.is_boolean() ||
          (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>())) {
        std::abort();
      }
    }
  });
  kind([&] {
    std::optional<int> n = web::column_number_field(value, "f");
    if (n && *n < 0) std::abort();
  });
  kind([&] {
    const std::string port = web::port_text_field(value, "f");
    if (port.empty() || !pytext::is_ascii_digits(port)) std::abort();
  });
  kind([&] {
    for (int64_t id : web::node_ids_field(value, "f")) {
      if (id < 0) std::abort();
    }
  });
  kind([&] {
    for (const pyjson::Json& key : web::server_keys_field(value, "f")) {
      if (!key.is_string()) std::abort();
    }
  });
  kind([&] { web::check_name_list_field(value, "f"); });
  kind([&] { web::check_day_field(value, "f"); });
  kind([&] { web::text_or_number_field(value, "f"); });
  kind([&] {
    std::optional<double> limit = web::decimal_limit_field(value, "f");
    if (limit && !(*limit > 0)) std::abort();
  });
  return 0;
}
