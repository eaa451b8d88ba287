#include "users/traffic/agent_sessions.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/pyjson.hpp"
#include "core/session_ends.hpp"
#include "users/traffic/session_arena.hpp"

namespace tarvo::traffic {
namespace {

namespace od = simdjson::ondemand;

// Nesting deeper than this is left to the tree reader, which knows the limit of the texts it
// takes.
constexpr int kMaxWalkDepth = 64;
// Buffers bigger than this are given back after each body instead of kept by the thread.
constexpr size_t kKeepBuffersUpTo = size_t{16} << 20;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The record of a session's object as a tree, or null when it is dropped.
SessionPtr record_of_tree(Json&& element, const std::string& server_id) {
  put_node_fields(element, server_id);
  std::optional<SessionRecord> ns = normalize_session(std::move(element));
  if (!ns || should_ignore_session(*ns)) return nullptr;
  return std::make_shared<SessionRecord>(std::move(*ns));
}

// Marks the records of a node's ended sessions as such, with the id of each one's record; one
// without a valid id is left out (it could never be let go of on the node).
void take_ended(std::vector<SessionPtr>& ended, std::vector<SessionPtr>& out) {
  for (SessionPtr& record : ended) {
    const Json id = record->get("end_id");
    if (!id.is_string() || !core::session_end_id_valid(id.get_ref<const std::string&>())) continue;
    record->ended = true;
    record->end_id = id.get<std::string>();
    if (const Json at = record->get("ended_at"); at.is_number())
      record->ended_at = at.get<double>();
    out.push_back(std::move(record));
  }
  ended.clear();
}

class Walk {
 public:
  Walk(const std::shared_ptr<const std::string>& body, const std::string& server_id,
       std::vector<SessionPtr>& out)
      : body_(body), server_id_(server_id), out_(out), arena_(std::make_shared<SessionArena>()) {}

  // Goes through a value the records do not read, as the tree reader would read it; false where
  // it is left to that reader.
  bool pass(od::value value, int depth) {
    std::string_view token = value.raw_json_token();
    if (token.empty()) return false;
    switch (token[0]) {
      case '{': {
        od::object object;
        if (depth >= kMaxWalkDepth || value.get_object().get(object)) return false;
        for (auto field : object) {
          std::string_view key;
          od::value member;
          if (field.unescaped_key().get(key) || field.value().get(member)) return false;
          if (!pass(member, depth + 1)) return false;
        }
        return true;
      }
      case '[': {
        od::array array;
        if (depth >= kMaxWalkDepth || value.get_array().get(array)) return false;
        for (auto element : array) {
          od::value item;
          if (element.get(item) || !pass(item, depth + 1)) return false;
        }
        return true;
      }
      case '"': {
        std::string_view text;
        return !value.get_string().get(text);
      }
      default:
        return pyjson::scalar_token(token).has_value();
    }
  }

  // One element of `sessions`: a record when it is an object that is not dropped.
  bool element(od::value value, int depth) {
    std::string_view token = value.raw_json_token();
    if (token.empty()) return false;
    if (token[0] != '{') return pass(value, depth);
    const char* start = token.data();
    od::object object;
    if (value.get_object().get(object)) return false;
    RecordFields fields;
    bool nested = false;  // a value the record reads is a list or an object
    for (auto field : object) {
      std::string_view key;
      od::value member;
      if (field.unescaped_key().get(key) || field.value().get(member)) return false;
      RecordKey k = record_key(key);
      if (k == kRecordKeys) {
        if (!pass(member, depth + 1)) return false;
        continue;
      }
      // A repeated key counts by its last value, as in the tree.
      std::string_view value_token = member.raw_json_token();
      if (value_token.empty()) return false;
      RecordField& f = fields[k];
      f = {};
      f.present = true;
      if (value_token[0] == '"') {
        if (member.get_string().get(f.text)) return false;
        f.is_text = true;
      } else if (value_token[0] == '{' || value_token[0] == '[') {
        if (!pass(member, depth + 1)) return false;
        nested = true;
      } else {
        if (!scalar(value_token, values_[k])) return false;
        f.value = &values_[k];
      }
    }
    const char* end = nullptr;
    if (value.current_location().get(end)) return false;
    std::string_view text(start, static_cast<size_t>(end - start));
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty() || text.back() != '}') return false;
    if (nested) {
      try {
        if (SessionPtr record = record_of_tree(pyjson::loads(text), server_id_))
          out_.push_back(std::move(record));
      } catch (const std::exception&) {
        return false;
      }
      return true;
    }
    // The node's own values over the agent's.
    auto put = [&](RecordKey k, std::string_view text_value, bool only_when_missing) {
      RecordField& f = fields[k];
      if (only_when_missing && f.present) return;
      f = {};
      f.present = true;
      f.is_text = true;
      f.text = text_value;
    };
    put(kServerIdKey, server_id_, false);
    put(kSourceKey, "node", false);
    put(kIpKey, "Remote", true);
    put(kVipKey, "N/A", true);
    SessionPtr record = make_record_in(arena_);
    fill_record(fields, RawSession::of_agent_text(body_, text, server_id_), *record);
    if (!should_ignore_session(*record)) out_.push_back(std::move(record));
    return true;
  }

 private:
  // A number, true, false or null as the tree reader reads it; a plain integer (the counters)
  // without the general reader.
  static bool scalar(std::string_view token, Json& out) {
    while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
    std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
    if (!digits.empty() && digits.size() <= 18 && (digits[0] != '0' || token == "0")) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
      if (ec == std::errc() && end == token.data() + token.size()) {
        out = n;
        return true;
      }
    }
    std::optional<Json> read = pyjson::scalar_token(token);
    if (!read) return false;
    out = std::move(*read);
    return true;
  }

  // The values of the current session that are neither texts nor nested, kept from one
  // session to the next.
  std::array<Json, kRecordKeys> values_;
  const std::shared_ptr<const std::string>& body_;
  const std::string& server_id_;
  std::vector<SessionPtr>& out_;
  std::shared_ptr<SessionArena> arena_;
};

// Things the readers of one tick use and the next tick uses again, kept between them: the fetch
// threads are new each tick, and a parser's buffers or a body grown to a reply's size are mapped
// and touched anew when made (a body grown piece by piece also copies itself at each doubling).
// As many are kept as the last tick (or this one so far) took, none beyond kKeepBuffersUpTo.
template <class T>
class KeptForNextTick {
 public:
  // A kept one, else `made`.
  T take(T made = T()) {
    std::lock_guard lock(mutex_);
    ++taken_;
    if (kept_.empty()) return made;
    T kept = std::move(kept_.back());
    kept_.pop_back();
    return kept;
  }

  // Kept, with `capacity` bytes of room, while fewer are kept than the limit; else freed.
  void give_back(T item, size_t capacity) {
    {
      std::lock_guard lock(mutex_);
      if (capacity <= kKeepBuffersUpTo && kept_.size() < std::max(last_taken_, taken_)) {
        kept_.push_back(std::move(item));
        return;
      }
    }
    item = T();  // freed outside the lock
  }

  void tick_ended() {
    std::vector<T> spare;
    std::lock_guard lock(mutex_);
    last_taken_ = taken_;
    taken_ = 0;
    while (kept_.size() > last_taken_) {
      spare.push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
  }

  size_t kept() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> kept_;
  size_t taken_ = 0;       // since the last tick ended
  size_t last_taken_ = 0;  // in the tick before
};

// Never destroyed: a body may go after the statics, with the last record that holds it.
KeptForNextTick<std::unique_ptr<od::parser>>& kept_parsers() {
  static auto* kept = new KeptForNextTick<std::unique_ptr<od::parser>>;
  return *kept;
}
KeptForNextTick<std::string>& kept_bodies() {
  static auto* kept = new KeptForNextTick<std::string>;
  return *kept;
}

// The walk over the body, read in place (with simdjson's padding after its text); nothing where
// the tree reader takes over.
std::optional<std::vector<SessionPtr>> walk_body(const std::shared_ptr<const std::string>& body,
                                                 const std::string& server_id) {
  std::string_view text = *body;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  struct Lent {
    std::unique_ptr<od::parser> parser = kept_parsers().take();
    ~Lent() {
      if (!parser) return;
      const size_t capacity = parser->capacity();
      kept_parsers().give_back(std::move(parser), capacity);
    }
  } lent;
  if (!lent.parser) lent.parser = std::make_unique<od::parser>();
  od::parser& parser = *lent.parser;

  std::vector<SessionPtr> records, ended;
  Walk walk(body, server_id, records);
  Walk ended_walk(body, server_id, ended);
  bool ended_listed = false;
  od::document doc;
  od::object top;
  if (parser.iterate(text.data(), text.size(), text.size() + (body->capacity() - body->size()))
          .get(doc) ||
      doc.get_object().get(top))
    return std::nullopt;
  bool listed = false;
  // A member's list of sessions into its walk; false for a repeated member or one that is no
  // list, which are left to the tree reader.
  auto take_list = [](od::value& value, Walk& into, bool& seen) {
    std::string_view token = value.raw_json_token();
    od::array list;
    if (seen || token.empty() || token[0] != '[' || value.get_array().get(list)) return false;
    seen = true;
    for (auto item : list) {
      od::value element;
      if (item.get(element) || !into.element(element, 2)) return false;
    }
    return true;
  };
  for (auto field : top) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) return std::nullopt;
    if (key == "ended_sessions") {
      if (!take_list(value, ended_walk, ended_listed)) return std::nullopt;
    } else if (key == "sessions") {
      if (!take_list(value, walk, listed)) return std::nullopt;
    } else if (!walk.pass(value, 1)) {
      return std::nullopt;
    }
  }
  // Anything after the document is left to the tree reader, which refuses it.
  const char* rest = nullptr;
  if (!doc.current_location().get(rest)) return std::nullopt;
  take_ended(ended, records);
  return records;
}

}  // namespace

bool read_agent_sessions_as_tree(std::string_view body, const std::string& server_id,
                                 std::vector<SessionPtr>& fetched) {
  Json reply;
  try {
    reply = pyjson::loads(body);
  } catch (const std::exception&) {
    return false;
  }
  if (!reply.is_object()) return false;
  std::vector<SessionPtr> ended;
  if (auto list = reply.find("ended_sessions"); list != reply.end() && list->is_array()) {
    for (Json& element : *list) {
      if (!element.is_object()) continue;
      if (SessionPtr record = record_of_tree(std::move(element), server_id))
        ended.push_back(std::move(record));
    }
  }
  auto member = reply.find("sessions");
  if (member != reply.end() && !member->is_string() && !member->is_object() && !member->is_array())
    return false;
  // The live records first and the ended ones after, as the walk over the body gives them.
  if (member != reply.end() && member->is_array()) {
    fetched.reserve(fetched.size() + member->size());
    for (Json& element : *member) {
      if (!element.is_object()) continue;
      if (SessionPtr record = record_of_tree(std::move(element), server_id))
        fetched.push_back(std::move(record));
    }
  }
  take_ended(ended, fetched);
  return true;
}

bool read_agent_sessions(std::string body, const std::string& server_id,
                         std::vector<SessionPtr>& fetched) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  // The body's room is kept for a later reply once its last record goes.
  std::shared_ptr<const std::string> held(
      new std::string(std::move(body)), [](const std::string* gone) {
        std::unique_ptr<std::string> own(const_cast<std::string*>(gone));
        const size_t capacity = own->capacity();
        own->clear();
        kept_bodies().give_back(std::move(*own), capacity);
      });
  std::optional<std::vector<SessionPtr>> walked;
  try {
    walked = walk_body(held, server_id);
  } catch (const std::exception&) {
    // Left to the tree reader.
  }
  if (!walked) return read_agent_sessions_as_tree(*held, server_id, fetched);
  fetched.reserve(fetched.size() + walked->size());
  for (SessionPtr& record : *walked) fetched.push_back(std::move(record));
  return true;
}

std::string take_reply_buffer() {
  return kept_bodies().take();
}

void agent_readers_tick_ended() {
  kept_parsers().tick_ended();
  kept_bodies().tick_ended();
}

size_t agent_readers_kept() {
  return kept_parsers().kept() + kept_bodies().kept();
}

}  // namespace tarvo::traffic
