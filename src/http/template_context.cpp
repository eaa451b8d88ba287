#include "http/template_context.hpp"

#include "base/pytext.hpp"

namespace tarvo::http {
namespace {

namespace km = kainjow::mustache;
using Data = TemplateContext::Data;
using pyjson::Json;

// The engine's value for a JSON value: objects as empty stand-ins, lists with their items.
Data made(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return Data{Data::type::object};
    case Json::value_t::array: {
      Data out{Data::type::list};
      // `out` is not const; the library only lacks a mutable accessor for its list.
      auto& list = const_cast<km::list&>(out.list_value());
      list.reserve(value.size());
      for (const auto& item : value) list.push_back(made(item));
      return out;
    }
    case Json::value_t::boolean:
      return Data{value.get<bool>() ? Data::type::bool_true : Data::type::bool_false};
    case Json::value_t::null:
      return Data{Data::type::bool_false};
    case Json::value_t::string:
      return Data{value.get_ref<const std::string&>()};
    default:
      return Data{pytext::str(value)};
  }
}

}  // namespace

TemplateContext::TemplateContext(const Json& root,
                                 const std::map<std::string, Data, std::less<>>& filters)
    : filters_(filters) {
  frames_.push_back({&root_data_, root.is_object() ? &root : nullptr});
}

void TemplateContext::push(const Data* data) {
  auto it = json_of_.find(data);
  frames_.push_back({data, it == json_of_.end() ? nullptr : it->second});
}

void TemplateContext::pop() {
  if (frames_.size() > 1) frames_.pop_back();
}

const Data* TemplateContext::value_of(const Json& json) const {
  // Truth values are alike wherever they stand, and hold no members to open.
  if (json.is_boolean()) return json.get<bool>() ? &true_ : &false_;
  if (json.is_null()) return &false_;
  if (auto it = by_json_.find(&json); it != by_json_.end()) return it->second;
  const Data& data = made_.emplace_back(made(json));
  // The stand-ins of objects and lists, their items' too, open as those values when a section
  // pushes them.
  auto note = [this](auto& self, const Data& d, const Json& j) -> void {
    if (j.is_object()) json_of_[&d] = &j;
    if (!d.is_list()) return;
    json_of_[&d] = &j;
    std::size_t i = 0;
    for (const Data& item : d.list_value()) self(self, item, j[i++]);
  };
  note(note, data, json);
  by_json_[&json] = &data;
  return &data;
}

const Json* TemplateContext::member(const Frame& frame, std::string_view name) const {
  return frame.json ? members_.find(*frame.json, name) : nullptr;
}

const Data* TemplateContext::get(const std::string& name) const {
  if (name == ".") return frames_.back().data;
  if (name.find('.') == std::string::npos) return get_partial(name);
  std::vector<std::string_view> names;
  for (std::size_t at = 0;;) {
    std::size_t dot = name.find('.', at);
    names.push_back(std::string_view(name).substr(at, dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  for (std::size_t i = frames_.size(); i-- > 0;) {
    // At the top a filter takes its name, and a filter holds no members.
    if (i == 0 && filters_.find(names.front()) != filters_.end()) continue;
    Frame frame = frames_[i];
    const Json* found = nullptr;
    for (std::string_view n : names) {
      found = member(frame, n);
      if (!found) break;
      frame = {nullptr, found};
    }
    if (found) return value_of(*found);
  }
  return nullptr;
}

const Data* TemplateContext::get_partial(const std::string& name) const {
  for (std::size_t i = frames_.size(); i-- > 0;) {
    if (i == 0) {
      if (auto filter = filters_.find(name); filter != filters_.end()) return &filter->second;
    }
    if (const Json* found = member(frames_[i], name)) return value_of(*found);
  }
  return nullptr;
}

}  // namespace tarvo::http
