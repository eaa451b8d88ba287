#include "backup/telegram_settings.hpp"

#include <stdexcept>

#include "backup/job_scheduler.hpp"
#include "backup/telegram_backup.hpp"
#include "backup/telegram_delivery.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/setting_limits.hpp"
#include "core/settings.hpp"

namespace tarvo::backup {
namespace {

std::pair<int, pyjson::Json> reply(int status, bool success, const std::string& message) {
  return {status, {{"success", success}, {"message", message}}};
}

}  // namespace

int normalise_interval_hours(const pyjson::Json& body) {
  auto it = body.find("interval_hours");
  if (it == body.end()) return TELEGRAM_DEFAULT_INTERVAL_HOURS;
  if (it->is_null() || it->is_array() || it->is_object()) return TELEGRAM_DEFAULT_INTERVAL_HOURS;
  std::optional<int64_t> hours = pytext::int_of(*it);
  // An interval of zero or less is no schedule: the default stands in for it.
  if (!hours || *hours <= 0 || *hours > 1000000) return TELEGRAM_DEFAULT_INTERVAL_HOURS;
  return static_cast<int>(*hours);
}

void register_telegram_backup_job(db::Database* db, double hours) {
  JobScheduler* scheduler = job_scheduler();
  if (!scheduler) return;
  scheduler->add_interval_job(
      TELEGRAM_BACKUP_JOB_ID, [db] { scheduled_backup_to_telegram(db); }, hours * 3600,
      TELEGRAM_BACKUP_JITTER);
}

pyjson::Json stored_telegram_settings() {
  pyjson::Json settings = core::load_settings();
  auto it = settings.find("telegram");
  if (it == settings.end()) return pyjson::Json::object();
  return *it;
}

std::pair<int, pyjson::Json> save_telegram_settings(db::Database* db, const pyjson::Json& body) {
  if (!body.is_object()) return reply(400, false, "The settings must be a JSON object.");
  if (auto refused = core::too_long("The Telegram settings", body, core::SETTING_TEXT_MAX)) {
    return reply(400, false, *refused);
  }
  pyjson::Json record = body;
  int hours = normalise_interval_hours(record);
  record["interval_hours"] = hours;
  core::update_settings([&](pyjson::Json& settings) {
    settings["telegram"] = record;
    return true;
  });
  try {
    register_telegram_backup_job(db, hours);
    log::console("[✓] Telegram scheduler updated/added. Interval: " + std::to_string(hours) +
                 " hours.");
  } catch (const std::exception& e) {
    log::console(std::string("[!] Failed to update Telegram job: ") + e.what());
  }
  return reply(200, true, "Settings updated and scheduler reset.");
}

std::pair<int, pyjson::Json> test_telegram_connection(const pyjson::Json& body) {
  pyjson::Json data = body.is_object() ? body : pyjson::Json::object();
  std::string token = pytext::strip(telegram_text(data.value("token", pyjson::Json())));
  if (token.empty()) return reply(400, false, "Bot token is required.");
  try {
    httpclient::Request request;
    request.method = "GET";
    httpclient::Response response =
        telegram_call(token, "getMe", std::move(request), TELEGRAM_GETME_TIMEOUT,
                      telegram_proxy_of(data), /*check_reply=*/false);
    std::optional<pyjson::Json> answer = response.json();
    if (!answer) throw std::runtime_error("the reply is not JSON");
    if (answer->is_object() && answer->value("ok", pyjson::Json()) == true) {
      pyjson::Json result = answer->value("result", pyjson::Json::object());
      std::string username = "?";
      if (result.is_object() && result.contains("username")) {
        username = telegram_text(result["username"]);
      }
      return reply(200, true, "Connected as @" + username + ".");
    }
    std::string description;
    if (answer->is_object() && answer->contains("description")) {
      description = telegram_text((*answer)["description"]);
    }
    if (description.empty()) description = "Telegram rejected the request.";
    return reply(200, false, mask_telegram_token(description, token));
  } catch (const std::exception& e) {
    return reply(200, false,
                 mask_telegram_token(std::string("Could not reach Telegram: ") + e.what(), token));
  }
}

}  // namespace tarvo::backup
