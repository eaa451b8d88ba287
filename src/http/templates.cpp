#include "http/templates.hpp"

#include <atomic>
#include <filesystem>
#include <kainjow/mustache.hpp>
#include <memory>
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
      // Moved in, not copied: the library's set() and push_back() copy a whole subtree.
      for (const auto& [key, member] : value.items()) out[key] = to_data(member);
      return out;
    }
    case pyjson::Json::value_t::array: {
      km::data out{km::data::type::list};
      // `out` is not const; the library only lacks a mutable accessor for its list.
      auto& list = const_cast<km::list&>(out.list_value());
      list.reserve(value.size());
      for (const auto& member : value) list.push_back(to_data(member));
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

// The text with every partial tag ({{> _name}}) replaced by that partial's text, its own
// partials included in turn, at most 16 deep (a partial that includes itself stops there); a
// missing partial gives nothing, as a mustache render of one does.
std::string with_partials(std::string_view text,
                          const std::map<std::string, std::string, std::less<>>& texts,
                          int depth = 0) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    std::size_t name_at = text.find_first_not_of(" \t", open + 2);
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    if (name_at == std::string_view::npos || name_at >= close || text[name_at] != '>') {
      out.append(text.substr(at, close + 2 - at));
      at = close + 2;
      continue;
    }
    std::string name(pytext::strip(std::string(text.substr(name_at + 1, close - name_at - 1))));
    out.append(text.substr(at, open - at));
    auto it = texts.find(name + ".html");
    if (it != texts.end() && depth < 16) out += with_partials(it->second, texts, depth + 1);
    at = close + 2;
  }
  out.append(text.substr(at));
  return out;
}

std::atomic<std::uint64_t> next_set_id{0};

// This thread's parsed pages, per template set.
std::map<std::uint64_t, std::map<std::string, std::unique_ptr<km::mustache>, std::less<>>>&
parsed_pages() {
  thread_local std::map<std::uint64_t,
                        std::map<std::string, std::unique_ptr<km::mustache>, std::less<>>>
      pages;
  return pages;
}

}  // namespace

Templates::Templates(std::string folder) : folder_(std::move(folder)), id_(++next_set_id) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    std::string name = entry.path().lexically_relative(folder_).generic_string();
    if (name.size() > 5 && name.ends_with(".html") && entry.is_regular_file()) {
      if (auto text = files::read_real(entry.path().string())) texts_[name] = std::move(*text);
    }
  }
  if (ec) throw TemplateError("cannot read the template folder " + folder_ + ": " + ec.message());
  std::map<std::string, std::string, std::less<>> included;
  for (const auto& [name, text] : texts_) included[name] = with_partials(text, texts_);
  texts_ = std::move(included);
}

std::string Templates::render(std::string_view name, const pyjson::Json& context,
                              const TemplateFilters& filters) const {
  auto it = texts_.find(name);
  if (it == texts_.end()) throw TemplateError("template not found: " + std::string(name));
  km::data data = context.is_object() ? to_data(context) : km::data{km::data::type::object};
  for (const auto& [filter_name, filter] : filters) {
    const TemplateFilter& fn = filter;
    data.set(filter_name, km::lambda2([&fn](const std::string& text, const km::renderer& render) {
               return fn(render(text, false));
             }));
  }
  auto& sets = parsed_pages();
  // A thread that outlives many template sets (tests) forgets the old ones now and then.
  if (sets.size() > 8 && !sets.contains(id_)) sets.clear();
  auto& pages = sets[id_];
  auto page = pages.find(name);
  if (page == pages.end()) {
    page = pages.emplace(std::string(name), std::make_unique<km::mustache>(it->second)).first;
  }
  km::mustache& parsed = *page->second;
  if (!parsed.is_valid()) {
    throw TemplateError("template " + std::string(name) + ": " + parsed.error_message());
  }
  std::string out = parsed.render(data);
  if (!parsed.is_valid()) {
    // A render error stays on the parsed page: the next render parses it again.
    std::string message = parsed.error_message();
    pages.erase(page);
    throw TemplateError("template " + std::string(name) + ": " + message);
  }
  return out;
}

}  // namespace tarvo::http
