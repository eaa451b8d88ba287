#include "users/creation/journal.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/pyjson.hpp"
#include "core/traffic_state.hpp"

namespace tarvo::users {
namespace {

std::mutex& journal_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string> parse_names(const std::string& text) {
  pyjson::Json list;
  try {
    list = pyjson::loads(text);
  } catch (const std::exception& e) {
    throw CreationJournalError(std::string("the creation journal is not JSON: ") + e.what());
  }
  if (!list.is_array()) throw CreationJournalError("the creation journal is not a list");
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const pyjson::Json& item : list) {
    if (!item.is_string()) throw CreationJournalError("the creation journal holds a non-text");
    names.push_back(item.get<std::string>());
  }
  return names;
}

// Callers hold journal_lock().
std::vector<std::string> read_names() {
  std::optional<std::string> text;
  try {
    text = files::read_own(CREATION_JOURNAL_PATH);
  } catch (const std::exception& e) {
    throw CreationJournalError(std::string("the creation journal cannot be read: ") + e.what());
  }
  if (!text) return {};
  return parse_names(*text);
}

void write_names(const std::vector<std::string>& names) {
  pyjson::Json list = pyjson::Json::array();
  for (const std::string& name : names) list.push_back(name);
  try {
    files::ensure_own_dir(core::PERSISTENT_DATA_PATH, 0700);
    files::replace(CREATION_JOURNAL_PATH, pyjson::dumps(list), 0600);
  } catch (const std::exception& e) {
    throw CreationJournalError(std::string("the creation journal cannot be written: ") + e.what());
  }
}

}  // namespace

CreationJournalEntry::CreationJournalEntry(std::string username) : username_(std::move(username)) {
  std::lock_guard lock(journal_lock());
  std::vector<std::string> names = read_names();
  names.push_back(username_);
  write_names(names);
  held_ = true;
}

CreationJournalEntry::~CreationJournalEntry() {
  release();
}

void CreationJournalEntry::release() {
  if (!held_) return;
  held_ = false;
  try {
    std::lock_guard lock(journal_lock());
    std::vector<std::string> names = read_names();
    auto it = std::find(names.begin(), names.end(), username_);
    if (it == names.end()) return;
    names.erase(it);
    write_names(names);
  } catch (const std::exception& e) {
    log::error("The creation of {} stays in the creation journal: {}", log::shown(username_),
               e.what());
  }
}

std::vector<std::string> creation_journal_names() {
  std::lock_guard lock(journal_lock());
  return read_names();
}

void remove_from_creation_journal(const std::string& username) {
  std::lock_guard lock(journal_lock());
  std::vector<std::string> names = read_names();
  auto left = std::remove(names.begin(), names.end(), username);
  if (left == names.end()) return;
  names.erase(left, names.end());
  write_names(names);
}

void set_aside_creation_journal() {
  std::lock_guard lock(journal_lock());
  try {
    std::optional<std::string> text = files::read_own(CREATION_JOURNAL_PATH);
    if (text) files::replace(CREATION_JOURNAL_CORRUPT_COPY, *text, 0600);
  } catch (const std::exception& e) {
    throw CreationJournalError(std::string("the creation journal cannot be copied: ") + e.what());
  }
  write_names({});
}

}  // namespace tarvo::users
