#pragma once
// How a sub-admin's amounts (its traffic quota, price per gigabyte and wallet balance) are shown.
// JSON has no NaN or infinity, and a strict reader (a browser's JSON.parse) refuses a whole reply
// that carries one. The API and the forms store finite numbers only; a row written before they
// did may still hold one, and that value is shown as none.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::users {

// `value`, stored in the sub-admin's column `field`, when it is a finite number; nothing
// otherwise. A value that is no finite number is logged as a warning once per process for each
// sub-admin and column.
std::optional<double> finite_amount(int64_t sub_admin_id, std::string_view field,
                                    const std::optional<double>& value);
// finite_amount() as JSON: the number, or null.
pyjson::Json shown_amount(int64_t sub_admin_id, std::string_view field,
                          const std::optional<double>& value);

// Forgets which values were logged, so that each test logs its own.
void reset_shown_amount_reports_for_tests();

}  // namespace tarvo::users
