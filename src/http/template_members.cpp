#include "http/template_members.hpp"

namespace tarvo::http {

using pyjson::Json;

const Json* JsonMembers::find(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (object.size() <= 8) {
    for (const auto& [key, value] : object.items()) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  const Layout& layout = layout_of(object);
  auto it = layout.at.find(name);
  if (it == layout.at.end()) return nullptr;
  return &object.get_ref<const Json::object_t&>().begin()[it->second].second;
}

const JsonMembers::Layout& JsonMembers::layout_of(const Json& object) {
  auto [kept, made_now] = layout_by_object_.try_emplace(&object, nullptr);
  if (!made_now) return *kept->second;
  const Json::object_t& members = object.get_ref<const Json::object_t&>();
  auto same = [&members](const Layout& layout) {
    if (layout.names.size() != members.size()) return false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (layout.names[i] != members.begin()[i].first) return false;
    }
    return true;
  };
  // The latest layouts only, the latest first: the rows of a list come one after another.
  std::size_t tried = 0;
  for (auto layout = layouts_.rbegin(); layout != layouts_.rend() && tried++ < 4; ++layout) {
    if (same(*layout)) return *(kept->second = &*layout);
  }
  Layout& layout = layouts_.emplace_back();
  layout.names.reserve(members.size());
  for (const auto& member : members) layout.names.push_back(member.first);
  layout.at.reserve(members.size());
  // A name given twice reads as its first member, as the search one by one finds it.
  for (std::size_t i = 0; i < layout.names.size(); ++i) layout.at.emplace(layout.names[i], i);
  kept->second = &layout;
  return layout;
}

}  // namespace tarvo::http
