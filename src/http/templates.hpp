#pragma once
// Server-side pages: mustache templates from one folder and its subfolders, rendered over a JSON
// context and named by their path in the folder ("index.html", "users/_edit_dialog.html"). Files
// whose names begin with "_" are partials, included by that path without ".html"
// ({{> _layout_top}}, {{> users/_edit_dialog}}). A template is parsed once, on first use, and
// every thread renders that one parsed form. Filters are
// sections that rewrite the text rendered inside them
// ({{#jalali_date}}{{created}}{{/jalali_date}}).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::http {

// A template that is missing or does not parse.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Takes the text rendered inside the section and gives the text to show.
using TemplateFilter = std::function<std::string(const std::string& rendered)>;
using TemplateFilters = std::map<std::string, TemplateFilter, std::less<>>;

class Templates {
 public:
  // Reads every *.html file of a real folder and of its subfolders; a later render sees the files
  // as they were then. Partials are written into the templates that include them here, once.
  explicit Templates(std::string folder);

  // Renders a template ("login.html"). Context members become variables and sections (objects,
  // lists, booleans; null counts as false), filters join them by name. Throws TemplateError.
  std::string render(std::string_view name, const pyjson::Json& context,
                     const TemplateFilters& filters = {}) const;

  // The names a render of the template may look up at the top of its context: the first
  // segment of every variable and section tag name. A context member of another name (a
  // lambda's text aside) never changes the page. Throws TemplateError.
  std::shared_ptr<const std::set<std::string, std::less<>>> names(std::string_view name) const;

  bool has(std::string_view name) const { return texts_.find(name) != texts_.end(); }

 private:
  std::string folder_;
  std::map<std::string, std::string, std::less<>> texts_;  // partials already included
  // The parsed templates by name, made on first use and never dropped.
  struct Parsed;
  struct ParsedPages {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const Parsed>, std::less<>> pages;
  };
  std::shared_ptr<ParsedPages> parsed_ = std::make_shared<ParsedPages>();
  std::shared_ptr<const Parsed> parsed(std::string_view name, const std::string& text) const;
};

}  // namespace tarvo::http
