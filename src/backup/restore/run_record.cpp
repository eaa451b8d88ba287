#include "backup/restore/run_record.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <system_error>

#include "backup/progress_records.hpp"
#include "backup/restore/services.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

struct StateWords {
  LiveDataState state;
  const char* name;
  const char* text;
};

constexpr std::array<StateWords, 5> kStates = {{
    {LiveDataState::unchanged, "unchanged", "Nothing of the live data had been changed."},
    {LiveDataState::services_stopped, "services_stopped",
     "Nothing of the live data had been changed; the VPN services were being stopped for it."},
    {LiveDataState::files, "files",
     "The backup's files were being written over the live ones, so some of the live files may "
     "be the backup's; the database had not been changed."},
    {LiveDataState::database, "database",
     "The backup's files had been written over the live ones, and its rows were being merged into "
     "the database in one transaction: unless that had just been committed, the cut undid it, "
     "so the files are the backup's and the database is as it was."},
    {LiveDataState::restored, "restored",
     "The backup's files and rows had been restored; what comes after them (the usage "
     "statistics, the services' start, the sync to the nodes) may not have run."},
}};

const StateWords* words_of(const std::string& name) {
  for (const StateWords& words : kStates) {
    if (name == words.name) return &words;
  }
  return nullptr;
}

std::string text_of(const pyjson::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> texts_of(const pyjson::Json& record, const char* key) {
  std::vector<std::string> out;
  auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return out;
  for (const pyjson::Json& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The services part of a notice: null unless the run had stopped services it did not start
// again.
pyjson::Json services_of(const pyjson::Json& record) {
  const std::vector<std::string> stopped = texts_of(record, "stopped_services");
  if (stopped.empty()) return nullptr;
  pyjson::Json services = {{"stopped", stopped},
                           {"started_at", nullptr},
                           {"started", pyjson::Json::array()},
                           {"failed", pyjson::Json::array()}};
  auto again = record.find("services_started_again");
  if (again == record.end() || !again->is_object()) return services;
  services["started_at"] = text_of(*again, "at");
  services["started"] = texts_of(*again, "started");
  if (auto failed = again->find("failed"); failed != again->end() && failed->is_array()) {
    for (const pyjson::Json& item : *failed) {
      if (item.is_object()) {
        services["failed"].push_back(
            {{"unit", text_of(item, "unit")}, {"error", text_of(item, "error")}});
      }
    }
  }
  return services;
}

// What became of the services, in words (with a leading space), or "".
std::string services_text(const pyjson::Json& services, const StateWords* words) {
  if (services.is_null()) {
    const bool stopping = words && words->state == LiveDataState::services_stopped;
    return stopping ? " They may still be stopped." : "";
  }
  const std::string stopped = listed(services["stopped"].get<std::vector<std::string>>());
  if (!services["started_at"].is_string()) {
    return " The VPN services it had stopped (" + stopped + ") may still be stopped.";
  }
  const std::string at = services["started_at"].get<std::string>();
  const std::string started = listed(services["started"].get<std::vector<std::string>>());
  std::string failed;
  for (const pyjson::Json& item : services["failed"]) {
    failed += (failed.empty() ? "" : ", ") + item["unit"].get<std::string>() + " (" +
              item["error"].get<std::string>() + ")";
  }
  if (started.empty()) {
    return " The VPN services it had stopped did not start again at the panel's start at " + at +
           ": " + failed + ".";
  }
  std::string out = " The VPN services it had stopped were started again at the panel's start at " +
                    at + ": " + started;
  if (!failed.empty()) out += "; these did not start and are stopped: " + failed;
  return out + ".";
}

// The notice of a record that was read: what it says, in the status's words.
pyjson::Json notice_of(const pyjson::Json& record) {
  const std::string started = text_of(record, "started_at");
  const std::string step = text_of(record, "step");
  const std::string snapshot = text_of(record, "snapshot");
  const StateWords* words = words_of(text_of(record, "live_data"));
  int progress = 0;
  if (auto it = record.find("progress"); it != record.end() && it->is_number_integer()) {
    progress = it->get<int>();
  }
  std::string message = "The last restore";
  if (!started.empty()) message += ", started at " + started + ",";
  message += " was cut by the panel's end";
  if (!step.empty()) message += " at the step \"" + step + "\"";
  message += ". ";
  message += words ? words->text : "What had become of the live data by then is not known.";
  const pyjson::Json services = services_of(record);
  message += services_text(services, words);
  const bool changing = !words || words->state >= LiveDataState::files;
  if (!snapshot.empty()) {
    message += " The safety snapshot of the data as they were before it is " + snapshot +
               (changing ? ", in the stored backups: restore it to go back." : ".");
  }
  return {{"started_at", started.empty() ? pyjson::Json() : pyjson::Json(started)},
          {"step", step.empty() ? pyjson::Json() : pyjson::Json(step)},
          {"progress", progress},
          {"live_data", words ? pyjson::Json(words->name) : pyjson::Json()},
          {"live_data_text", words ? pyjson::Json(words->text) : pyjson::Json()},
          {"snapshot", snapshot.empty() ? pyjson::Json() : pyjson::Json(snapshot)},
          {"services", services},
          {"message", message}};
}

// Writes a record in the place of the one there: the error's text when that fails.
std::optional<std::string> write_record(const pyjson::Json& record) {
  try {
    files::ensure_dir(fs::path(RESTORE_RUN_RECORD).parent_path().string(), 0700);
    files::replace(RESTORE_RUN_RECORD, pyjson::dumps(record), 0600);
    return std::nullopt;
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The record that stands, as read: nothing when there is none; an empty one when it cannot be
// read or parsed (logged).
std::optional<pyjson::Json> read_record() {
  try {
    std::optional<std::string> text = files::read_own(RESTORE_RUN_RECORD, files::OWN_MARKER_LIMIT);
    if (!text) return std::nullopt;
    pyjson::Json record = pyjson::loads(*text);
    if (!record.is_object()) throw std::runtime_error("it holds no record");
    return record;
  } catch (const std::exception& e) {
    log::error("The record of the last restore, {}, cannot be read: {}", RESTORE_RUN_RECORD,
               e.what());
    return pyjson::Json::object();
  }
}

// Starts the services the record names as stopped and not started again, and keeps in it what
// became of them.
void start_stopped_services(pyjson::Json& record) {
  const std::vector<std::string> stopped = texts_of(record, "stopped_services");
  if (stopped.empty() || record.contains("services_started_again")) return;
  log::warning("Restore: the cut restore had stopped {}: starting them again",
               log::shown(listed(stopped)));
  const UnitStarts starts = start_cut_restore_units(stopped);
  pyjson::Json failed = pyjson::Json::array();
  for (const auto& [unit, error] : starts.failed)
    failed.push_back({{"unit", unit}, {"error", error}});
  record["services_started_again"] = {
      {"at", timeutil::strftime(timeutil::now_local(), "%Y-%m-%d %H:%M:%S")},
      {"started", starts.started},
      {"failed", failed}};
  if (std::optional<std::string> error = write_record(record)) {
    log::error("The restore's record {} was not written: {}", RESTORE_RUN_RECORD, *error);
  }
}

}  // namespace

RestoreRunRecord::RestoreRunRecord()
    : record_({{"started_at", timeutil::strftime(timeutil::now_local(), "%Y-%m-%d %H:%M:%S")},
               {"step", "Starting..."},
               {"progress", 0},
               {"live_data", "unchanged"},
               {"snapshot", nullptr}}) {
  write();
}

void RestoreRunRecord::step(int progress, const std::string& text,
                            std::optional<LiveDataState> state) {
  record_["progress"] = progress;
  record_["step"] = text;
  if (state) set_live_data(*state);
  write();
}

void RestoreRunRecord::live_data(LiveDataState state) {
  set_live_data(state);
  write();
}

void RestoreRunRecord::set_live_data(LiveDataState state) {
  for (const StateWords& words : kStates) {
    if (words.state == state) record_["live_data"] = words.name;
  }
}

void RestoreRunRecord::stopping_services(const std::vector<std::string>& units) {
  record_["stopped_services"] = units;
}

void RestoreRunRecord::services_started() {
  record_.erase("stopped_services");
  write();
}

void RestoreRunRecord::snapshot(const std::string& path) {
  record_["snapshot"] = path;
  write();
}

void RestoreRunRecord::end() {
  std::error_code ec;
  fs::remove(paths::real(RESTORE_RUN_RECORD), ec);
  if (ec)
    log::error("The restore's record {} was not removed: {}", RESTORE_RUN_RECORD, ec.message());
}

void RestoreRunRecord::write() {
  std::optional<std::string> error = write_record(record_);
  if (error && !failed_) {
    log::error("The restore's record {} was not written: {}", RESTORE_RUN_RECORD, *error);
  }
  failed_ = failed_ || error.has_value();
}

std::optional<pyjson::Json> cut_restore_notice() {
  const std::optional<pyjson::Json> record = read_record();
  if (!record) return std::nullopt;
  return notice_of(*record);
}

void tell_cut_restore() {
  std::optional<pyjson::Json> record = read_record();
  if (!record) return;
  start_stopped_services(*record);
  const std::optional<pyjson::Json> notice = notice_of(*record);
  log::warning("Restore: {}", (*notice)["message"].get<std::string>());
  restore_status().update([&notice](pyjson::Json& status) {
    status["running"] = false;
    status["completed"] = false;
    status["progress"] = (*notice)["progress"];
    status["current_step"] = (*notice)["step"].is_string() ? (*notice)["step"] : pyjson::Json("");
    status["error"] = (*notice)["message"];
    status["interrupted"] = *notice;
  });
}

}  // namespace tarvo::backup
