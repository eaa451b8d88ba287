#include "web/users/bulk_edit_users.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/rules/rows.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "db/outage.hpp"
#include "db/schema.hpp"
#include "users/value_parsers.hpp"
#include "web/request/guards.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"
#include "web/users/after_commit.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

struct BadNumber {};

// days_to_add: a false value is 0, a text of digits (any script) its value, any other text 0;
// a digit text that is not a decimal integer, or any other true value, is refused.
int64_t days_to_add(const Json& value) {
  if (!pytext::truthy(value)) return 0;
  if (!value.is_string()) throw BadNumber{};
  const std::string& text = value.get_ref<const std::string&>();
  if (!pytext::isdigit(text)) return 0;
  std::optional<int64_t> days = pytext::to_int(text);
  if (!days) throw BadNumber{};
  return *days;
}

timeutil::DateTime extended_expiry(const timeutil::DateTime& expiry, int64_t days) {
  timeutil::DateTime end_of_day = expiry;
  end_of_day.hour = 23;
  end_of_day.minute = 59;
  end_of_day.second = 59;
  return timeutil::add_days(end_of_day, days);  // past year 9999: std::out_of_range
}

// The scope's users after `after_id`, the next page in primary-key order, with the columns the
// extension reads.
std::vector<core::User> next_page(db::UnitOfWork& uow, const core::RequestSession& viewer,
                                  int64_t after_id) {
  const bool sub_admin = viewer.user_role == "sub_admin";
  db::Params params{{"after", after_id}, {"n", BULK_EDIT_PAGE_SIZE}};
  if (sub_admin) {
    params.emplace_back("owner", viewer.sub_admin_id ? db::Value(*viewer.sub_admin_id)
                                                     : db::Value(std::monostate{}));
  }
  return core::users().select_columns(
      uow,
      {"expiry_date", "activation_type", "pending_activation_days", "data_limit",
       "data_limit_unit"},
      std::string("WHERE ") + (sub_admin ? "sub_admin_id = :owner" : "sub_admin_id IS NULL") +
          " AND id > :after ORDER BY id LIMIT :n",
      params);
}

// The changed columns of a page, one prepared statement per column set.
class PageWriter {
 public:
  explicit PageWriter(db::UnitOfWork& uow)
      : expiry_(uow, "UPDATE " + table() + " SET expiry_date = :v WHERE id = :id"),
        pending_(uow, "UPDATE " + table() + " SET pending_activation_days = :v WHERE id = :id"),
        limit_(uow, "UPDATE " + table() + " SET data_limit = :v, data_limit_unit = :unit" +
                        " WHERE id = :id") {}

  void write(const core::User& before, const core::User& after) {
    if (after.expiry_date != before.expiry_date) {
      expiry_.run({{"v", *after.expiry_date}, {"id", after.id}});
    }
    if (after.pending_activation_days != before.pending_activation_days) {
      pending_.run({{"v", int64_t{*after.pending_activation_days}}, {"id", after.id}});
    }
    if (after.data_limit != before.data_limit || after.data_limit_unit != before.data_limit_unit) {
      limit_.run({{"v", *after.data_limit}, {"unit", *after.data_limit_unit}, {"id", after.id}});
    }
  }

 private:
  static std::string table() { return db::quote_identifier("user"); }
  db::RepeatedStatement expiry_, pending_, limit_;
};

// What the extension stored: the users it updated, and what ended it before the last page when
// something did.
struct Extended {
  int64_t updated = 0;
  std::optional<std::string> stopped;
};

// Page after page, each a transaction of its own. A page that fails is run again on a fresh
// connection through a short outage of the database (as the steps after a commit are); its
// commit is settled first, so a page the server committed is never extended twice. An error after
// some pages were stored ends the run with them told; one before any was stored reaches the caller.
Extended extend_scope(db::Database& db, const core::RequestSession& viewer, int64_t days,
                      double gigabytes) {
  Extended done;
  int64_t after_id = 0;
  try {
    for (bool more = true; more;) {
      int64_t updated = 0;
      int64_t last_id = after_id;
      db::run_through_outage(
          db,
          [&](db::UnitOfWork& uow) {
            updated = 0;
            uow.begin_write();
            std::vector<core::User> page = next_page(uow, viewer, after_id);
            if (page.empty()) {
              more = false;
              return;
            }
            {
              PageWriter writer(uow);
              for (const core::User& before : page) {
                core::User after = before;
                if (!extend_user(after, days, gigabytes)) continue;
                // The extended values by the columns' rules: one that a form would refuse is
                // not stored (the data limit past what the column keeps, for one).
                if (auto refused = rules::changed_refusal(core::users(), after, before)) {
                  log::warning("Bulk edit: user {} was left as it was: {}", after.id,
                               refused->message);
                  continue;
                }
                writer.write(before, after);
                ++updated;
              }
            }
            db::commit_settled(uow);
            last_id = page.back().id;
          },
          AFTER_COMMIT_WAIT);
      done.updated += updated;
      after_id = last_id;
    }
  } catch (const std::exception& e) {
    if (done.updated == 0) throw;
    log::write_exception(
        log::Level::error,
        "Bulk edit stopped after " + std::to_string(done.updated) + " user(s): " + e.what(), e);
    done.stopped = after_commit_failure(e);
  }
  return done;
}

}  // namespace

bool extend_user(core::User& user, int64_t days, double gigabytes) {
  bool changed = false;
  if (days > 0) {
    if (user.expiry_date) {
      user.expiry_date = extended_expiry(*user.expiry_date, days);
      changed = true;
    } else if (user.activation_type == std::optional<std::string>("flexible_days") &&
               user.pending_activation_days) {
      const int64_t pending = int64_t{*user.pending_activation_days} + days;
      if (pending > std::numeric_limits<int>::max()) {
        throw std::out_of_range("integer out of range");
      }
      user.pending_activation_days = static_cast<int>(pending);
      changed = true;
    }
  }
  if (gigabytes > 0 && user.data_limit) {
    const double current = user.data_limit_unit == std::optional<std::string>("MB")
                               ? *user.data_limit / 1024.0
                               : *user.data_limit;
    user.data_limit = std::round((current + gigabytes) * 100.0) / 100.0;
    user.data_limit_unit = "GB";
    changed = true;
  }
  return changed;
}

http::Response bulk_edit_users(http::Request& request, db::Database& db) {
  const core::RequestSession viewer = audit_session(request);
  if (viewer.user_role != "main_admin" && viewer.user_role != "sub_admin") {
    return reply(false, "Permission denied.", 403);
  }
  std::optional<Json> body = body_object(request);
  if (!body) return body_not_an_object();
  int64_t days = 0;
  try {
    days = days_to_add(body_value(*body, "days_to_add"));
  } catch (const BadNumber&) {
    return reply(false, "Invalid number format.", 400);
  }
  double gigabytes = 0;
  try {
    gigabytes = users::parse_decimal_amount(body_value(*body, "data_to_add"));
  } catch (const std::invalid_argument& refusal) {
    return reply(false, db::shown_error_text(refusal), 400);
  }
  if (days <= 0 && gigabytes <= 0) return reply(false, "No changes specified.", 400);

  try {
    const Extended done = extend_scope(db, viewer, days, gigabytes);
    const std::string count = std::to_string(done.updated);
    if (!done.stopped) {
      return reply(true, count +
                             " user(s) have been updated successfully. Page will reload to show "
                             "changes.");
    }
    // What was stored is told, with why the others were not.
    const std::string warning = "the other users were not updated: " + *done.stopped;
    return http::Response::json({{"success", true},
                                 {"message", count + " user(s) have been updated; " + warning +
                                                 ". Page will reload to show changes."},
                                 {"warnings", Json::array({warning})}});
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error, std::string("Error during bulk edit: ") + e.what(), e);
    return reply(false, "An internal server error occurred during bulk edit.", 500);
  }
}

}  // namespace tarvo::web
