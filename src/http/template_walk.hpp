#pragma once
// A parsed page rendered by one direct walk of its tags, straight into the page's text. The
// page parses as the mustache library parses it and renders as that library renders it: text and
// escaping, sections over lists, objects and other true values, inverted sections, a filter's
// section rendered on its own and rewritten by the filter, and the library's own rule for lines:
// a line that held a section tag and is left blank or holds only spaces and tabs is left out,
// with its line break. Pages with partial or delimiter tags are not walked here (partials are
// written in before parsing; a changed delimiter would change what a filter's text parses as).
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <kainjow/mustache.hpp>

#include "base/pyjson.hpp"
#include "http/templates.hpp"

namespace tarvo::http {

// A tag names a value that the walk does not render (a filter as a variable): the page is
// rendered by the library instead.
class TemplateWalkRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TemplateWalk {
 public:
  explicit TemplateWalk(const std::string& text);
  // The parser's message; empty when the page parsed.
  const std::string& error() const { return error_; }

  // Appends the page over `root` (an object: a root that is no object reads as empty) to `out`,
  // reading the values where they are; the filters stand at the top, in front of the root's
  // members. Throws TemplateWalkRefused as above, before or after writing.
  void render(const pyjson::Json& root, const TemplateFilters& filters, std::string& out) const;

 private:
  // The parsed tags, with each run of text between line breaks joined into one.
  struct Node {
    enum class Kind { text, line_break, variable, raw_variable, section, inverted, refused };
    Kind kind = Kind::text;
    std::string text;  // the text, the line break or the tag's name
    std::vector<Node> children;
  };
  struct Line;
  struct Scope;
  static std::vector<Node> compiled(const kainjow::mustache::component<std::string>& parent);
  void walk(const Node& section, Scope& scope, std::string& out, Line& line) const;
  void tag(const Node& node, Scope& scope, std::string& out, Line& line) const;
  void section(const Node& node, const pyjson::Json* value, Scope& scope, std::string& out,
               Line& line) const;
  void whole(const Node& root, Scope& scope, std::string& out) const;

  Node root_;
  std::string error_;
};

}  // namespace tarvo::http
