#include "backup/restore/run_record.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <system_error>

#include "backup/progress_records.hpp"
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
     "Nothing of the live data had been changed; the VPN services were being stopped for it and "
     "may still be stopped."},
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
          {"message", message}};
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
  try {
    files::ensure_dir(fs::path(RESTORE_RUN_RECORD).parent_path().string(), 0700);
    files::replace(RESTORE_RUN_RECORD, pyjson::dumps(record_), 0600);
  } catch (const std::exception& e) {
    if (!failed_)
      log::error("The restore's record {} was not written: {}", RESTORE_RUN_RECORD, e.what());
    failed_ = true;
  }
}

std::optional<pyjson::Json> cut_restore_notice() {
  std::optional<std::string> text;
  try {
    text = files::read_own(RESTORE_RUN_RECORD, files::OWN_MARKER_LIMIT);
    if (!text) return std::nullopt;
    pyjson::Json record = pyjson::loads(*text);
    if (!record.is_object()) throw std::runtime_error("it holds no record");
    return notice_of(record);
  } catch (const std::exception& e) {
    log::error("The record of the last restore, {}, cannot be read: {}", RESTORE_RUN_RECORD,
               e.what());
    return notice_of(pyjson::Json::object());
  }
}

void tell_cut_restore() {
  const std::optional<pyjson::Json> notice = cut_restore_notice();
  if (!notice) return;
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
