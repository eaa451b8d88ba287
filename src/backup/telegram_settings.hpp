#pragma once
// The `telegram` settings record of the backup bot (token, chat, proxy, interval): its read and
// save routes, the re-registration of the scheduled Telegram backup on save, and the
// connection test of a token and proxy typed in the form.
#include <string>
#include <utility>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

inline constexpr const char* TELEGRAM_BACKUP_JOB_ID = "telegram_backup";
inline constexpr int TELEGRAM_DEFAULT_INTERVAL_HOURS = 6;
inline constexpr double TELEGRAM_BACKUP_JITTER = 300;
inline constexpr double TELEGRAM_GETME_TIMEOUT = 15;

// interval_hours as a save stores it: a number cut toward zero (true 1, false 0), or a text of
// decimal digits with an optional sign and blanks; anything else, and a result of zero or less,
// gives 6.
int normalise_interval_hours(const pyjson::Json& body);

// Adds (or replaces) the job telegram_backup on the installed scheduler: a direct run of the
// scheduled Telegram backup on `db` every `hours` hours, jitter 300 s. Throws what the
// scheduler throws; does nothing without a scheduler.
void register_telegram_backup_job(db::Database* db, double hours);

// GET /get_telegram_settings: the stored record as it is, {} while none was saved.
pyjson::Json stored_telegram_settings();

// POST /save_telegram_settings with the request's JSON body (null when none or not JSON): the
// status and reply. An object replaces the record (interval_hours normalised) and the job is
// registered again with its interval ("[✓] ..." or "[!] ..." on the console); anything else is
// refused with 400 before anything is stored.
std::pair<int, pyjson::Json> save_telegram_settings(db::Database* db, const pyjson::Json& body);

// POST /test_telegram_connection with the body read leniently: getMe with the typed token and
// proxy within 15 s; the status and reply (200 unless the token is blank: 400).
std::pair<int, pyjson::Json> test_telegram_connection(const pyjson::Json& body);

}  // namespace tarvo::backup
