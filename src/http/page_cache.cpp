#include "http/page_cache.hpp"

#include <algorithm>
#include <mutex>

#include "base/crypto.hpp"

namespace tarvo::http {
namespace {

bool plain_token(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

std::string PageCache::joined(const Pieces& pieces, std::string_view value) {
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size() + value.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += value;
    out += pieces[i];
  }
  return out;
}

PageCache::PageCache(std::size_t capacity)
    : capacity_(std::max<std::size_t>(1, capacity)), stand_in_("slot" + crypto::token_hex(16)) {}

std::size_t PageCache::size() const {
  std::shared_lock lock(mutex_);
  return pages_.size();
}

std::string PageCache::render(const Templates& templates, std::string_view name,
                              pyjson::Json& context, std::string_view slot,
                              const FilterMaker& make_filters) const {
  return render(templates, name, context, slot, make_filters, nullptr);
}

std::string PageCache::render(const Templates& templates, std::string_view name,
                              pyjson::Json& context, std::string_view slot,
                              const FilterMaker& make_filters,
                              std::shared_ptr<const Pieces>* kept_out) const {
  if (kept_out) kept_out->reset();
  auto filters_now = [&make_filters] { return make_filters ? make_filters() : TemplateFilters(); };
  auto member = context.is_object() ? context.find(slot) : context.end();
  if (member == context.end() || !member->is_string() ||
      member->get_ref<const std::string&>().empty() ||
      !plain_token(member->get_ref<const std::string&>())) {
    return templates.render(name, context, filters_now());
  }
  std::string value = std::move(member->get_ref<std::string&>());
  *member = stand_in_;
  // The slot's own value goes back whatever happens.
  struct Restore {
    pyjson::Json& member;
    std::string& value;
    ~Restore() { member = value; }
  } restore{*member, value};
  const std::size_t hash = std::hash<pyjson::Json>{}(context);
  {
    std::shared_lock lock(mutex_);
    auto [first, last] = pages_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      const Kept& kept = *it->second;
      if (kept.name == name && kept.context == context) {
        if (kept_out) *kept_out = std::shared_ptr<const Pieces>(it->second, &kept.pieces);
        return joined(kept.pieces, value);
      }
    }
  }
  // A filter may read anything (the database, the clock): a page that runs one is not kept.
  bool filtered = false;
  TemplateFilters watched;
  for (auto& [filter_name, filter] : filters_now()) {
    watched.emplace(filter_name, [&filtered, filter = std::move(filter)](const std::string& text) {
      filtered = true;
      return filter(text);
    });
  }
  const std::string text = templates.render(name, context, watched);
  auto kept = std::make_shared<Kept>();
  for (std::size_t at = 0;;) {
    std::size_t found = text.find(stand_in_, at);
    if (found == std::string::npos) {
      kept->pieces.push_back(text.substr(at));
      break;
    }
    kept->pieces.push_back(text.substr(at, found - at));
    at = found + stand_in_.size();
  }
  std::string out = joined(kept->pieces, value);
  if (!filtered) {
    kept->name = name;
    kept->context = context;
    if (kept_out) *kept_out = std::shared_ptr<const Pieces>(kept, &kept->pieces);
    std::unique_lock lock(mutex_);
    if (pages_.size() >= capacity_) pages_.clear();
    pages_.emplace(hash, std::move(kept));
  }
  return out;
}

}  // namespace tarvo::http
