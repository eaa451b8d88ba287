#pragma once
// Rendered pages kept for reuse while their context repeats: a page whose text depends on its
// context alone (no filter runs while it renders) is rendered once per distinct context, with
// a stand-in where a per-request value goes, and later requests get the kept pieces with
// their own value put in. The login page uses it for its CSRF token.
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/pyjson.hpp"
#include "http/templates.hpp"

namespace tarvo::http {

class PageCache {
 public:
  // At most `capacity` contexts are kept; past that the kept ones are dropped all at once.
  explicit PageCache(std::size_t capacity = 32);

  // The filters of a page, made only when it is rendered.
  using FilterMaker = std::function<TemplateFilters()>;

  // What templates.render(name, context, make_filters()) gives. `slot` names a string member of the
  // context that changes from request to request; a context without it, or whose value is
  // empty or holds anything but ASCII letters and digits (which every escaping leaves as they
  // are), is rendered afresh. `context` is used as scratch and is left as it was.
  std::string render(const Templates& templates, std::string_view name, pyjson::Json& context,
                     std::string_view slot, const FilterMaker& make_filters = {}) const;

  // A kept page's text between the places where the slot's value goes.
  using Pieces = std::vector<std::string>;
  // render(), and when the page is kept (found or rendered now), its pieces in `kept` (else
  // nullptr there): a caller that knows the page's context comes again may keep them itself.
  std::string render(const Templates& templates, std::string_view name, pyjson::Json& context,
                     std::string_view slot, const FilterMaker& make_filters,
                     std::shared_ptr<const Pieces>* kept) const;
  // The page of `pieces` with `value` in its places.
  static std::string joined(const Pieces& pieces, std::string_view value);

  std::size_t size() const;

 private:
  // A rendered page: its name and context (the slot's value standing in), and its text
  // between the places where the slot's value goes.
  struct Kept {
    std::string name;
    pyjson::Json context;
    Pieces pieces;
  };

  std::size_t capacity_;
  std::string stand_in_;  // random letters and digits no context holds
  mutable std::shared_mutex mutex_;
  // By the hash of the context (no text of it is written to look a page up).
  mutable std::unordered_multimap<std::size_t, std::shared_ptr<const Kept>> pages_;
};

}  // namespace tarvo::http
