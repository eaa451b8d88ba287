#include "subscription/title.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/crypto.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "subscription/share_links.hpp"
#include "users/display_filters.hpp"

namespace tarvo::subscription {
namespace {

// The title's fixed texts, character for character (Persian yeh is U+06CC).
constexpr const char* VOLUME_MARK = "\U0001F4CA ";  // bar chart
constexpr const char* OF = " \u0627\u0632 ";        // "of"
constexpr const char* UNLIMITED =                   // "unlimited volume"
    "\u062D\u062C\u0645 \u0646\u0627\u0645\u062D\u062F\u0648\u062F";
constexpr const char* EXPIRED =  // "expired"
    "\u26D4 \u0645\u0646\u0642\u0636\u06CC\u200C\u0634\u062F\u0647";
constexpr const char* DAYS_MARK = "\u23F3 ";  // hourglass
constexpr const char* DAYS_LEFT =
    " \u0631\u0648\u0632 \u0645\u0627\u0646\u062F\u0647";  // "days left"
constexpr const char* NO_EXPIRY =                          // "no expiry"
    "\u267E\uFE0F \u0628\u062F\u0648\u0646 \u0627\u0646\u0642\u0636\u0627";

constexpr double MB = 1048576;
constexpr double GB = 1073741824;

std::string volume_part(const core::User& user) {
  const double limit = user.data_limit.value_or(0);
  if (limit == 0) return std::string(VOLUME_MARK) + UNLIMITED;
  const int64_t used = user.download_bytes.value_or(0) + user.upload_bytes.value_or(0);
  const double total = limit * (user.data_limit_unit == "MB" ? MB : GB);
  const double remaining = std::max(0.0, total - static_cast<double>(used));
  return std::string(VOLUME_MARK) + users::format_bytes(remaining) + OF +
         users::format_bytes(total);
}

std::string time_part(const core::User& user) {
  if (!user.expiry_date) return NO_EXPIRY;
  const double seconds = timeutil::diff_seconds(*user.expiry_date, timeutil::now_local());
  const auto days = static_cast<int64_t>(std::floor(seconds / 86400));
  if (days < 0) return EXPIRED;
  return DAYS_MARK + std::to_string(days) + DAYS_LEFT;
}

std::string dummy_entry(std::string_view real_host, std::string_view remark) {
  line_text::require_on_line("the main server", "domain", real_host, line_text::SHARE_LINK);
  return "vless://" + crypto::uuid4() + "@" + std::string(real_host) + ":" +
         std::to_string(DUMMY_ENTRY_PORT) + "?type=tcp&security=none&headerType=none#" +
         encode_remark(remark);
}

}  // namespace

std::optional<std::string> build_singbox_subscription_title(const core::User& user) {
  try {
    return volume_part(user) + " | " + time_part(user);
  } catch (const std::exception& e) {
    log::error("build_singbox_subscription_title failed for {}: {}", log::shown(user.username),
               e.what());
    return std::nullopt;
  }
}

std::optional<std::string> build_singbox_subscription_info_entry(const core::User& user,
                                                                 std::string_view real_host) {
  try {
    std::optional<std::string> title = build_singbox_subscription_title(user);
    if (!title || title->empty()) return std::nullopt;
    return dummy_entry(real_host, *title);
  } catch (const std::exception& e) {
    log::error("build_singbox_subscription_info_entry failed for {}: {}", log::shown(user.username),
               e.what());
    return std::nullopt;
  }
}

std::optional<std::string> build_singbox_subscription_message_entry(std::string_view real_host,
                                                                    std::string_view message) {
  try {
    return dummy_entry(real_host, message);
  } catch (const std::exception& e) {
    log::error("build_singbox_subscription_message_entry failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace tarvo::subscription
