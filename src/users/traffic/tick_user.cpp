/*
 * Makes the tick's small user record in two ways: copied out of a whole core::User, or through a
 * model that binds the same fields to the `user` table. The names here, those in TICK_USER_COLUMNS
 * and the members of TickUser go together, so a column added to one needs adding to the others.
 */
#include "users/traffic/tick_user.hpp"

namespace tarvo::traffic {

// A member left out of this list would take its default from the header (max_clients 1,
// data_limit_unit "GB") instead of the row's value, with no error.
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
  // Built on the first call and shared by the later ones. The id is given apart from the 14 column
  // bindings.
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

}  // namespace tarvo::traffic
