#pragma once
// A user's row as the traffic tick holds it: the columns the tick reads or writes, and the id.
// The tick reads only these (secrets, notes and protocol keys are not the tick's), so each of its
// users is a small record that is read straight from the engine's values.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/users.hpp"
#include "db/model.hpp"

namespace tarvo::traffic {

struct TickUser {
  int64_t id = 0;
  std::string username;
  std::optional<timeutil::DateTime> expiry_date;
  std::optional<int> max_clients = 1;
  std::optional<timeutil::DateTime> disabled_until;
  std::optional<double> data_limit;  // in data_limit_unit
  std::optional<std::string> data_limit_unit = "GB";
  std::optional<int64_t> download_bytes = 0;
  std::optional<int64_t> upload_bytes = 0;
  std::optional<std::string> activation_type = "fixed_date";
  std::optional<int> pending_activation_days;
  std::optional<timeutil::DateTime> first_connection_at;
  std::optional<int64_t> sub_admin_id;
  std::optional<timeutil::DateTime> last_connection_at;
  std::optional<std::string> disable_reason;

  TickUser() = default;
  // The tick's columns of a whole row.
  explicit TickUser(const core::User& row);
  bool operator==(const TickUser&) const = default;
};

// The columns of TickUser but the id.
inline constexpr std::array<const char*, 14> TICK_USER_COLUMNS = {"username",
                                                                  "expiry_date",
                                                                  "max_clients",
                                                                  "disabled_until",
                                                                  "data_limit",
                                                                  "data_limit_unit",
                                                                  "download_bytes",
                                                                  "upload_bytes",
                                                                  "activation_type",
                                                                  "pending_activation_days",
                                                                  "first_connection_at",
                                                                  "sub_admin_id",
                                                                  "last_connection_at",
                                                                  "disable_reason"};

// The model of TickUser over the `user` table.
const db::Model<TickUser>& tick_users();

}  // namespace tarvo::traffic
