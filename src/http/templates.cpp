#include "http/templates.hpp"

#include <filesystem>
#include <kainjow/mustache.hpp>
#include <system_error>

#include "base/files.hpp"
#include "base/pytext.hpp"

namespace tarvo::http {
namespace {

namespace km = kainjow::mustache;

km::data to_data(const pyjson::Json& value) {
  switch (value.type()) {
    case pyjson::Json::value_t::object: {
      km::data out{km::data::type::object};
      for (const auto& [key, member] : value.items()) out.set(key, to_data(member));
      return out;
    }
    case pyjson::Json::value_t::array: {
      km::data out{km::data::type::list};
      for (const auto& member : value) out.push_back(to_data(member));
      return out;
    }
    case pyjson::Json::value_t::boolean:
      return km::data{value.get<bool>() ? km::data::type::bool_true : km::data::type::bool_false};
    case pyjson::Json::value_t::null:
      return km::data{km::data::type::bool_false};
    case pyjson::Json::value_t::string:
      return km::data{value.get<std::string>()};
    default:
      return km::data{pytext::str(value)};
  }
}

}  // namespace

Templates::Templates(std::string folder) : folder_(std::move(folder)) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.ends_with(".html") && entry.is_regular_file()) {
      if (auto text = files::read_real(entry.path().string())) texts_[name] = std::move(*text);
    }
  }
  if (ec) throw TemplateError("cannot read the template folder " + folder_ + ": " + ec.message());
}

std::string Templates::render(std::string_view name, const pyjson::Json& context,
                              const TemplateFilters& filters) const {
  auto it = texts_.find(name);
  if (it == texts_.end()) throw TemplateError("template not found: " + std::string(name));
  km::data data = context.is_object() ? to_data(context) : km::data{km::data::type::object};
  for (const auto& [file, text] : texts_) {
    if (file.starts_with("_")) {
      const std::string& body = text;
      data.set(file.substr(0, file.size() - 5), km::partial([&body] { return body; }));
    }
  }
  for (const auto& [filter_name, filter] : filters) {
    const TemplateFilter& fn = filter;
    data.set(filter_name, km::lambda2([&fn](const std::string& text, const km::renderer& render) {
               return fn(render(text, false));
             }));
  }
  km::mustache page{it->second};
  if (!page.is_valid()) {
    throw TemplateError("template " + std::string(name) + ": " + page.error_message());
  }
  std::string out = page.render(data);
  if (!page.is_valid()) {
    throw TemplateError("template " + std::string(name) + ": " + page.error_message());
  }
  return out;
}

}  // namespace tarvo::http
