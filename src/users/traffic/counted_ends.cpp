/*
 * Keeps one process-wide snapshot of counted session ends and traffic resets, mirrored in a JSON
 * file. Readers take it as a shared pointer and look things up without a lock. A writer copies the
 * current snapshot, changes and prunes the copy, puts it in place and then saves it, all under one
 * mutex, so a reader still holding the older snapshot sees no change. The first use after a start
 * or a reread loads the file.
 */
#include "users/traffic/counted_ends.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"

namespace tarvo::traffic {

using Json = pyjson::Json;

bool shows_counted_end(const CountedEnd& end, const SessionRecord& live) {
  // A listing taken before the end shows the session as it was then.
  if (live.listed_at && *live.listed_at <= end.ended_at) return true;
  // A peer's key is used again when it is made anew, so past the listing time neither its start
  // nor its tag can tell the two apart: it is taken as new.
  if (end.peer) return false;
  // With both starts known they alone decide, even under a tagged key: starts 1000 and 1002 are
  // one session, 1000 and 1003 are two.
  if (live.connected_at && end.start)
    return std::fabs(*live.connected_at - *end.start) <= SAME_START_SLACK;
  return end.tagged;
}

// The pointer leads into this snapshot, so the caller must hold the snapshot for as long as it
// uses the result.
const CountedEnd* CountedEnds::find(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &it->second;
}

std::optional<double> CountedEnds::reset_of(std::string_view user) const {
  auto it = resets_.find(user);
  if (it == resets_.end()) return std::nullopt;
  return it->second;
}

// The memory's one owner: MEMORY_LOCK guards MEMORY (null until the file was read) and is held
// across the file's read and write, so that the file never goes back to an earlier memory.
class CountedEndsStore {
 public:
  static std::shared_ptr<const CountedEnds> current() {
    std::lock_guard lock(mutex_);
    load_once();
    return memory_;
  }

  static void note(std::vector<CountedEnd> ends) {
    std::lock_guard lock(mutex_);
    load_once();
    auto next = std::make_shared<CountedEnds>(*memory_);
    bool changed = false;
    for (CountedEnd& end : ends) {
      // On a key already kept, try_emplace leaves the old end in place. The comparison covers
      // counted_at too, so an end noted again with a later time replaces the old one and is kept
      // longer.
      auto [it, added] = next->by_key_.try_emplace(end.key, end);
      if (!added) {
        if (it->second == end) continue;
        it->second = std::move(end);
      }
      changed = true;
    }
    changed |= prune(*next, timeutil::now());
    if (!changed) return;
    // Put in place before the save, so that a failed write still leaves the new ends in force in
    // this process.
    memory_ = std::move(next);
    save(*memory_);
  }

  enum class Forget { reread, empty, with_file };
  static void note_resets(const std::vector<std::string>& users, double at) {
    std::lock_guard lock(mutex_);
    load_once();
    auto next = std::make_shared<CountedEnds>(*memory_);
    // A user's later reset overwrites the earlier one; a single time per user is enough.
    for (const std::string& user : users) next->resets_.insert_or_assign(user, at);
    prune(*next, timeutil::now());
    memory_ = std::move(next);
    save(*memory_);
  }

  static void forget(Forget how) {
    std::lock_guard lock(mutex_);
    if (how == Forget::reread) {
      memory_.reset();
      return;
    }
    // An empty memory is not null, so load_once does not read the file again; only the null left
    // by a reread makes it do so.
    memory_ = std::make_shared<const CountedEnds>();
    if (how != Forget::with_file) return;
    std::error_code ec;
    std::filesystem::remove(paths::real(COUNTED_ENDS_FILE), ec);
  }

 private:
  // Lets go of the resets and the ends noted too long ago, then of the oldest ends past the
  // bound. True when any went.
  static bool prune(CountedEnds& memory, double now) {
    // Nothing is added here, so comparing sizes before and after is enough to tell whether
    // something went. An end exactly COUNTED_END_KEEP seconds old stays.
    const size_t resets = memory.resets_.size();
    std::erase_if(memory.resets_,
                  [now](const auto& item) { return now - item.second > COUNTED_RESET_KEEP; });
    const size_t before = memory.by_key_.size();
    std::erase_if(memory.by_key_, [now](const auto& item) {
      return now - item.second.counted_at > COUNTED_END_KEEP;
    });
    if (memory.by_key_.size() > COUNTED_ENDS_MOST) {
      std::vector<const CountedEnd*> by_age;
      by_age.reserve(memory.by_key_.size());
      for (const auto& [key, end] : memory.by_key_) by_age.push_back(&end);
      const size_t excess = memory.by_key_.size() - COUNTED_ENDS_MOST;
      // Only the oldest need to be separated, not sorted: with 50003 ends the excess is 3, and the
      // three with the lowest counted_at come to the front.
      std::nth_element(
          by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess), by_age.end(),
          [](const CountedEnd* a, const CountedEnd* b) { return a->counted_at < b->counted_at; });
      // The keys are copied first, since erasing an end destroys the key its pointer leads to.
      std::vector<std::string> oldest;
      for (size_t i = 0; i < excess; ++i) oldest.push_back(by_age[i]->key);
      for (const std::string& key : oldest) memory.by_key_.erase(key);
    }
    return memory.by_key_.size() != before || memory.resets_.size() != resets;
  }

  // A missing field, a null and a value of another type all give nothing; an unknown start, saved
  // as null, comes back this way.
  static std::optional<double> number(const Json& entry, const char* name) {
    auto it = entry.find(name);
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  }

  // The caller must hold mutex_. Afterwards memory_ is not null, whether the file was read, absent
  // or unreadable.
  static void load_once() {
    if (memory_) return;
    auto loaded = std::make_shared<CountedEnds>();
    try {
      if (std::optional<std::string> text =
              files::read_own(COUNTED_ENDS_FILE, files::OWN_STORE_LIMIT)) {
        const Json stored = pyjson::loads(*text);
        const Json* ends =
            stored.is_object() && stored.contains("ends") ? &stored["ends"] : nullptr;
        if (!ends || !ends->is_array()) throw std::runtime_error("it holds no list of ends");
        for (const Json& entry : *ends) {
          if (!entry.is_object()) continue;
          auto key = entry.find("key");
          std::optional<double> ended = number(entry, "ended_at");
          std::optional<double> counted = number(entry, "counted_at");
          // An entry without its key or either time is skipped by itself, and the rest of the list
          // still loads.
          if (key == entry.end() || !key->is_string() || !ended || !counted) continue;
          CountedEnd end{key->get<std::string>(),    number(entry, "start"),      *ended, *counted,
                         entry.value("peer", false), entry.value("tagged", false)};
          loaded->by_key_.insert_or_assign(end.key, std::move(end));
        }
        if (auto resets = stored.find("resets"); resets != stored.end() && resets->is_object())
          for (const auto& [user, at] : resets->items())
            if (at.is_number()) loaded->resets_.insert_or_assign(user, at.get<double>());
      }
    } catch (const std::exception& e) {
      log::warning(
          "The memory of counted session ends in {} cannot be read, starting without it: {}",
          COUNTED_ENDS_FILE, e.what());
      // The failure may come midway through the list, so what was read up to then is dropped too.
      loaded->by_key_.clear();
      loaded->resets_.clear();
    }
    // Ends and resets that grew too old while the panel was down go here; the file itself changes
    // at the next save.
    prune(*loaded, timeutil::now());
    memory_ = std::move(loaded);
  }

  static void save(const CountedEnds& memory) {
    try {
      std::vector<const CountedEnd*> ordered;
      ordered.reserve(memory.by_key_.size());
      for (const auto& [key, end] : memory.by_key_) ordered.push_back(&end);
      // Hash order is arbitrary; sorting by time, then key, gives the same memory the same text at
      // each save.
      std::sort(ordered.begin(), ordered.end(), [](const CountedEnd* a, const CountedEnd* b) {
        return a->counted_at != b->counted_at ? a->counted_at < b->counted_at : a->key < b->key;
      });
      Json ends = Json::array();
      for (const CountedEnd* end : ordered) {
        Json entry = {{"key", end->key}};
        entry["start"] = end->start ? Json(*end->start) : Json(nullptr);
        entry["ended_at"] = end->ended_at;
        entry["counted_at"] = end->counted_at;
        entry["peer"] = end->peer;
        entry["tagged"] = end->tagged;
        ends.push_back(std::move(entry));
      }
      files::ensure_own_dir(paths::parent(COUNTED_ENDS_FILE), 0700);
      std::vector<std::pair<std::string, double>> resets(memory.resets_.begin(),
                                                         memory.resets_.end());
      std::sort(resets.begin(), resets.end());
      Json reset_times = Json::object();
      for (const auto& [user, at] : resets) reset_times[user] = at;
      files::replace(
          COUNTED_ENDS_FILE,
          pyjson::dumps(Json{{"ends", std::move(ends)}, {"resets", std::move(reset_times)}}), 0600);
    } catch (const std::exception& e) {
      // The error stops here. Each save writes the whole memory, so the next one that succeeds
      // also brings in what this one missed.
      log::warning("Could not save the memory of counted session ends to file: {}", e.what());
    }
  }

  static inline std::mutex mutex_;
  // Points to const because readers share it: a change is made by replacing the pointer under
  // mutex_, not by writing through it.
  static inline std::shared_ptr<const CountedEnds> memory_;
};

std::shared_ptr<const CountedEnds> counted_ends() {
  return CountedEndsStore::current();
}

void note_counted_ends(std::vector<CountedEnd> ends) {
  try {
    CountedEndsStore::note(std::move(ends));
  } catch (const std::exception& e) {
    // Reached when the copy or the load fails, for example for want of room; the earlier memory
    // then stays in force.
    log::warning("The counted session ends could not be kept: {}", e.what());
  }
}

void note_traffic_resets(const std::vector<std::string>& users, double at) {
  try {
    CountedEndsStore::note_resets(users, at);
  } catch (const std::exception& e) {
    log::warning("The traffic resets could not be kept: {}", e.what());
  }
}

void reread_counted_ends() {
  CountedEndsStore::forget(CountedEndsStore::Forget::reread);
}

void forget_counted_ends() {
  CountedEndsStore::forget(CountedEndsStore::Forget::empty);
}

void clear_counted_ends() {
  CountedEndsStore::forget(CountedEndsStore::Forget::with_file);
}

}  // namespace tarvo::traffic
