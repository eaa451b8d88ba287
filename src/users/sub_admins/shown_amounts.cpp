#include "users/sub_admins/shown_amounts.hpp"

#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/pytext.hpp"

namespace tarvo::users {
namespace {

// The sub-admins and columns whose value that is no number was logged already. A few entries
// at most: only rows written before the readings refused such values, until they are set again.
std::mutex logged_mutex;
std::set<std::pair<int64_t, std::string>> logged;

bool first_report(int64_t sub_admin_id, std::string_view field) {
  std::lock_guard lock(logged_mutex);
  return logged.emplace(sub_admin_id, std::string(field)).second;
}

}  // namespace

std::optional<double> finite_amount(int64_t sub_admin_id, std::string_view field,
                                    const std::optional<double>& value) {
  if (!value || std::isfinite(*value)) return value;
  if (first_report(sub_admin_id, field)) {
    log::warning(
        "Sub-admin {} holds {} in {}, which is no number; it is shown as empty until it is "
        "set again.",
        sub_admin_id, pytext::float_repr(*value), field);
  }
  return std::nullopt;
}

pyjson::Json shown_amount(int64_t sub_admin_id, std::string_view field,
                          const std::optional<double>& value) {
  const std::optional<double> shown = finite_amount(sub_admin_id, field, value);
  return shown ? pyjson::Json(*shown) : pyjson::Json(nullptr);
}

void reset_shown_amount_reports_for_tests() {
  std::lock_guard lock(logged_mutex);
  logged.clear();
}

}  // namespace tarvo::users
