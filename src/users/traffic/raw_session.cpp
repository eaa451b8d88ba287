#include "users/traffic/raw_session.hpp"

#include <utility>

namespace tarvo::traffic {

void put_node_fields(Json& element, const std::string& server_id) {
  bool has_server_id = false, has_ip = false, has_v_ip = false, has_source = false;
  for (auto& [key, value] : element.get_ref<Json::object_t&>()) {
    if (key == "server_id") {
      if (!has_server_id) value = server_id;
      has_server_id = true;
    } else if (key == "source") {
      if (!has_source) value = "node";
      has_source = true;
    } else if (key == "ip") {
      has_ip = true;
    } else if (key == "v_ip") {
      has_v_ip = true;
    }
  }
  if (!has_server_id) element["server_id"] = server_id;
  if (!has_ip) element["ip"] = "Remote";
  if (!has_v_ip) element["v_ip"] = "N/A";
  if (!has_source) element["source"] = "node";
}

RawSession RawSession::of_agent_text(std::shared_ptr<const std::string> body, std::string_view text,
                                     std::string server_id) {
  RawSession out;
  out.body_ = std::move(body);
  out.text_ = text;
  out.server_id_ = std::move(server_id);
  return out;
}

RawSession RawSession::of_reading(std::shared_ptr<const RawReadings> readings, size_t index) {
  RawSession out;
  out.readings_ = std::move(readings);
  out.index_ = index;
  return out;
}

Json RawSession::tree() const {
  if (readings_) return readings_->tree(index_);
  if (text_.empty()) return tree_.is_object() ? tree_ : Json::object();
  Json out = pyjson::loads(text_);
  put_node_fields(out, server_id_);
  return out;
}

Json RawSession::operator[](std::string_view key) const {
  auto first = [key](const Json& object) -> Json {
    if (!object.is_object()) return nullptr;
    for (const auto& [name, value] : object.get_ref<const Json::object_t&>())
      if (name == key) return value;
    return nullptr;
  };
  return text_.empty() && !readings_ ? first(tree_) : first(tree());
}

}  // namespace tarvo::traffic
