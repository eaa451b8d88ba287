#include "http/templates.hpp"

#include <atomic>
#include <filesystem>
#include <kainjow/mustache.hpp>
#include <memory>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/pytext.hpp"
#include "http/template_context.hpp"
#include "http/template_walk.hpp"

namespace tarvo::http {
namespace {

namespace km = kainjow::mustache;

// Where a render writes its text: straight into one string.
struct Sink {
  std::string& out;
  Sink& operator<<(const std::string& text) {
    out += text;
    return *this;
  }
};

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

// The first name segment of every variable tag ({{name}}, {{{name}}}, {{&name}}) of a template
// in the default delimiters, and of every section tag ({{#name}}, {{^name}}) too when asked:
// the names a render may look up at the top of the context.
std::set<std::string, std::less<>> tag_heads(std::string_view text, bool sections) {
  std::set<std::string, std::less<>> heads;
  for (std::size_t at = text.find("{{"); at != std::string_view::npos;
       at = text.find("{{", at + 2)) {
    std::size_t from = at + 2;
    std::string_view close = "}}";
    if (from < text.size() && text[from] == '{') {
      ++from;
      close = "}}}";
    } else if (from < text.size() && text[from] == '&') {
      ++from;
    } else if (from < text.size() && (text[from] == '#' || text[from] == '^')) {
      if (!sections) continue;
      ++from;
    } else if (from < text.size() &&
               std::string_view("/!>=").find(text[from]) != std::string_view::npos) {
      continue;
    }
    std::size_t end = text.find(close, from);
    if (end == std::string_view::npos) break;
    std::string name = pytext::strip(std::string(text.substr(from, end - from)));
    heads.insert(name.substr(0, name.find('.')));
  }
  return heads;
}

}  // namespace

// A parsed template, rendered by any number of threads at once: its one parsed form is only
// read by a walk. Pages with partial or delimiter tags (partials are written in already, so
// neither occurs without a {{= tag}}) and renders where a variable tag names a filter are
// rendered by the library from a parse of their own instead.
struct Templates::Parsed {
  explicit Parsed(const std::string& text)
      : page(text),
        shareable(text.find("{{=") == std::string::npos && text.find("{{>") == std::string::npos),
        heads(tag_heads(text, false)),
        names(tag_heads(text, true)) {}
  TemplateWalk page;
  bool shareable;
  std::set<std::string, std::less<>> heads;       // of the variable tags
  std::set<std::string, std::less<>> names;       // of every variable and section tag
  mutable std::atomic<std::size_t> last_size{0};  // of the latest render, for the next one
  // No filter can be looked up as a variable of this template.
  bool shared_with(const TemplateFilters& filters) const {
    if (!shareable) return false;
    for (const auto& [filter_name, filter] : filters) {
      if (heads.contains(filter_name)) return false;
    }
    return true;
  }
};

std::shared_ptr<const Templates::Parsed> Templates::parsed(std::string_view name,
                                                           const std::string& text) const {
  {
    std::lock_guard lock(parsed_->lock);
    auto it = parsed_->pages.find(name);
    if (it != parsed_->pages.end()) return it->second;
  }
  // Parsed outside the lock; two threads that both miss keep the first.
  auto page = std::make_shared<const Parsed>(text);
  if (!page->page.error().empty()) {
    throw TemplateError("template " + std::string(name) + ": " + page->page.error());
  }
  std::lock_guard lock(parsed_->lock);
  return parsed_->pages.try_emplace(std::string(name), std::move(page)).first->second;
}

Templates::Templates(std::string folder) : folder_(std::move(folder)) {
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

std::shared_ptr<const std::set<std::string, std::less<>>> Templates::names(
    std::string_view name) const {
  auto it = texts_.find(name);
  if (it == texts_.end()) throw TemplateError("template not found: " + std::string(name));
  std::shared_ptr<const Parsed> page = parsed(name, it->second);
  return {page, &page->names};
}

std::string Templates::render(std::string_view name, const pyjson::Json& context,
                              const TemplateFilters& filters) const {
  auto it = texts_.find(name);
  if (it == texts_.end()) throw TemplateError("template not found: " + std::string(name));
  std::shared_ptr<const Parsed> page = parsed(name, it->second);
  if (page->shared_with(filters)) {
    // The text goes straight into one string the size of the last render of the page.
    std::string out;
    out.reserve(page->last_size.load(std::memory_order_relaxed));
    try {
      page->page.render(context, filters, out);
      page->last_size.store(out.size(), std::memory_order_relaxed);
      return out;
    } catch (const TemplateWalkRefused&) {
      // Rendered by the library below.
    }
  }
  // The filters stand at the top of the values; the values are read where they are.
  std::map<std::string, km::data, std::less<>> lambdas;
  for (const auto& [filter_name, filter] : filters) {
    const TemplateFilter& fn = filter;
    lambdas.emplace(filter_name,
                    km::lambda2([&fn](const std::string& text, const km::renderer& render) {
                      return fn(render(text, false));
                    }));
  }
  TemplateContext values(context, lambdas);
  km::mustache own(it->second);
  std::string out;
  Sink sink{out};
  if (own.is_valid()) own.render(values, sink);
  if (!own.is_valid()) {
    throw TemplateError("template " + std::string(name) + ": " + own.error_message());
  }
  return out;
}

}  // namespace tarvo::http
