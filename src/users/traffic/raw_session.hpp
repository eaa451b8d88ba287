#pragma once
// A live session as its reader gave it (the raw session): a JSON object whose keys and values
// stay as they came. A reader's object is held as its tree; a node agent's as the text of the
// object in the agent's reply, with the node's own server id and source put over what the agent
// said; a main-server reader's that reads into records as the reading it is made of, held by the
// reader's list of them. The last two are far cheaper to hold and to give back than a tree, whose
// object is then built on demand, in the reader's key order, for the few that need it whole.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::traffic {

using Json = pyjson::Json;

// The node's own server id and source over what an agent said about one session, "Remote" and
// "N/A" where it gave no address; keys it lacks are added in that order (server_id, ip, v_ip,
// source). `element` is an object.
void put_node_fields(Json& element, const std::string& server_id);

// The readings of one reader, each of which is the object of one session.
class RawReadings {
 public:
  virtual ~RawReadings() = default;
  // The object of reading `index`.
  virtual Json tree(size_t index) const = 0;
};

class RawSession {
 public:
  RawSession() = default;  // an empty object
  // A reader's object (or any value; a value that is not an object reads as an empty one).
  explicit RawSession(Json tree) : tree_(std::move(tree)) {}
  // An agent's object as its JSON text `text` (which reads as an object), held in `body` (the
  // agent's reply, shared by its sessions), with put_node_fields of `server_id` applied when it
  // is built.
  static RawSession of_agent_text(std::shared_ptr<const std::string> body, std::string_view text,
                                  std::string server_id);
  // The object of reading `index` of `readings`.
  static RawSession of_reading(std::shared_ptr<const RawReadings> readings, size_t index);

  // The object.
  Json tree() const;
  operator Json() const { return tree(); }
  // The value of `key` (its first member), null when it has none.
  Json operator[](std::string_view key) const;

 private:
  Json tree_;  // null reads as an empty object, which an agent's record need not allocate
  std::shared_ptr<const std::string> body_;
  std::string_view text_;  // the agent's object in body_; empty when held as a tree
  std::string server_id_;
  std::shared_ptr<const RawReadings> readings_;  // set when held as a reading
  size_t index_ = 0;
};

}  // namespace tarvo::traffic
