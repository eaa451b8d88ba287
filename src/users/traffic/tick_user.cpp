#include "users/traffic/tick_user.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace tarvo::traffic {

TickUser::TickUser(const core::User& row)
    : id(row.id),
      username(row.username),
      expiry_date(row.expiry_date),
      max_clients(row.max_clients),
      disabled_until(row.disabled_until),
      data_limit(row.data_limit),
      data_limit_unit(row.data_limit_unit),
      download_bytes(row.download_bytes),
      upload_bytes(row.upload_bytes),
      activation_type(row.activation_type),
      pending_activation_days(row.pending_activation_days),
      first_connection_at(row.first_connection_at),
      sub_admin_id(row.sub_admin_id),
      last_connection_at(row.last_connection_at),
      disable_reason(row.disable_reason) {}

const db::Model<TickUser>& tick_users() {
  using U = TickUser;
  static const db::Model<U> m(core::user_table(),
                              {
                                  {"username", &U::username},
                                  {"expiry_date", &U::expiry_date},
                                  {"max_clients", &U::max_clients},
                                  {"disabled_until", &U::disabled_until},
                                  {"data_limit", &U::data_limit},
                                  {"data_limit_unit", &U::data_limit_unit},
                                  {"download_bytes", &U::download_bytes},
                                  {"upload_bytes", &U::upload_bytes},
                                  {"activation_type", &U::activation_type},
                                  {"pending_activation_days", &U::pending_activation_days},
                                  {"first_connection_at", &U::first_connection_at},
                                  {"sub_admin_id", &U::sub_admin_id},
                                  {"last_connection_at", &U::last_connection_at},
                                  {"disable_reason", &U::disable_reason},
                              },
                              &U::id);
  return m;
}

namespace {

// Where each of the tick's columns (TICK_USER_COLUMNS, then the id) sits in a query's rows.
using Places = std::array<size_t, TICK_USER_COLUMNS.size() + 1>;

Places places_in(const std::vector<std::string>& names) {
  Places at{};
  for (size_t k = 0; k < at.size(); ++k) {
    const std::string_view column = k < TICK_USER_COLUMNS.size() ? TICK_USER_COLUMNS[k] : "id";
    auto it = std::find(names.begin(), names.end(), column);
    if (it == names.end())
      throw std::out_of_range("no column " + std::string(column) + " in the row");
    at[k] = static_cast<size_t>(it - names.begin());
  }
  return at;
}

// The declared type of each of TICK_USER_COLUMNS.
const std::array<db::ColumnType, TICK_USER_COLUMNS.size()>& column_types() {
  static const auto types = [] {
    std::array<db::ColumnType, TICK_USER_COLUMNS.size()> out{};
    for (size_t k = 0; k < out.size(); ++k)
      out[k] = db::detail::column_of(core::user_table(), TICK_USER_COLUMNS[k]).type;
    return out;
  }();
  return types;
}

void fill(const db::TypedRow& row, const Places& at, TickUser& u) {
  const auto& type = column_types();
  static_assert(TICK_USER_COLUMNS.size() == 14);
  row.read_into(at[0], type[0], u.username);
  row.read_into(at[1], type[1], u.expiry_date);
  row.read_into(at[2], type[2], u.max_clients);
  row.read_into(at[3], type[3], u.disabled_until);
  row.read_into(at[4], type[4], u.data_limit);
  row.read_into(at[5], type[5], u.data_limit_unit);
  row.read_into(at[6], type[6], u.download_bytes);
  row.read_into(at[7], type[7], u.upload_bytes);
  row.read_into(at[8], type[8], u.activation_type);
  row.read_into(at[9], type[9], u.pending_activation_days);
  row.read_into(at[10], type[10], u.first_connection_at);
  row.read_into(at[11], type[11], u.sub_admin_id);
  row.read_into(at[12], type[12], u.last_connection_at);
  row.read_into(at[13], type[13], u.disable_reason);
  if (std::optional<int64_t> id = row.id(at[14])) u.id = *id;
}

}  // namespace

void append_tick_users(db::UnitOfWork& uow, const std::string& tail, const db::Params& params,
                       std::vector<TickUser>& out) {
  static const std::vector<std::string> wanted = [] {
    std::vector<std::string> names(TICK_USER_COLUMNS.begin(), TICK_USER_COLUMNS.end());
    names.emplace_back("id");
    return names;
  }();
  const db::Table& table = core::user_table();
  const std::string sql = "SELECT " +
                          db::detail::select_list(table, uow.database().engine(), &wanted) +
                          " FROM " + db::quote_identifier(table.name) + " " + tail;
  std::optional<Places> at;
  db::query_typed(uow, sql, params, [&](const db::TypedRow& row) {
    if (!at) at = places_in(row.names());
    TickUser& user = out.emplace_back();
    try {
      fill(row, *at, user);
    } catch (...) {
      out.pop_back();
      throw;
    }
  });
}

}  // namespace tarvo::traffic
