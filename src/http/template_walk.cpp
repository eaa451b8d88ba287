#include "http/template_walk.hpp"

#include "base/pytext.hpp"
#include "http/response.hpp"
#include "http/template_members.hpp"

namespace tarvo::http {
namespace {

namespace km = kainjow::mustache;
using pyjson::Json;

// What a value counts as: the library's false values are false and null, and empty lists.
bool falsy(const Json& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_array() && value.empty());
}

}  // namespace

// The line being written: where it starts in the text, and whether a section tag stood in it.
struct TemplateWalk::Line {
  std::size_t start = 0;
  bool held_section = false;

  // At a line break (`brk`), or at the end of the text (null).
  void end(std::string& out, const std::string* brk) {
    if (held_section && out.find_first_not_of(" \t", start) == std::string::npos) {
      out.resize(start);
    } else if (brk) {
      out += *brk;
    }
    start = out.size();
    held_section = false;
  }
};

TemplateWalk::TemplateWalk(const std::string& text) {
  km::component<std::string> parsed;
  km::context<std::string> values;
  km::context_internal<std::string> state{values};
  km::parser<std::string> parse{text, state, parsed, error_};
  if (error_.empty()) root_.children = compiled(parsed);
}

std::vector<TemplateWalk::Node> TemplateWalk::compiled(const km::component<std::string>& parent) {
  std::vector<Node> nodes;
  for (const km::component<std::string>& child : parent.children) {
    Node node;
    if (child.is_text()) {
      if (!child.is_newline() && !nodes.empty() && nodes.back().kind == Node::Kind::text) {
        nodes.back().text += child.text;
        continue;
      }
      node.kind = child.is_newline() ? Node::Kind::line_break : Node::Kind::text;
      node.text = child.text;
      nodes.push_back(std::move(node));
      continue;
    }
    node.text = child.tag.name;
    switch (child.tag.type) {
      case km::tag_type::variable:
        node.kind = Node::Kind::variable;
        break;
      case km::tag_type::unescaped_variable:
        node.kind = Node::Kind::raw_variable;
        break;
      case km::tag_type::section_begin:
      case km::tag_type::section_begin_inverted:
        node.kind = child.tag.type == km::tag_type::section_begin ? Node::Kind::section
                                                                  : Node::Kind::inverted;
        node.children = compiled(child);
        break;
      case km::tag_type::partial:
      case km::tag_type::set_delimiter:
        node.kind = Node::Kind::refused;
        break;
      default:
        continue;  // a comment
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The values a render looks up, as the library's context over a copy of them would find them:
// the innermost section first, then outwards to the top, where the filters stand in front of the
// root's members; a dotted name is followed from one section at a time, and skips the top when
// its first name is a filter's.
struct TemplateWalk::Scope {
  const TemplateFilters& filters;
  std::vector<const Json*> frames;  // innermost last
  JsonMembers members;

  struct Found {
    const Json* value = nullptr;
    const TemplateFilter* filter = nullptr;
    explicit operator bool() const { return value || filter; }
  };

  Found find(const std::string& name) {
    if (name == ".") return {frames.back(), nullptr};
    const std::size_t dot = name.find('.');
    const std::string_view head = std::string_view(name).substr(0, dot);
    for (std::size_t i = frames.size(); i-- > 0;) {
      if (i == 0) {
        if (auto filter = filters.find(head); filter != filters.end()) {
          if (dot != std::string::npos) return {};
          return {nullptr, &filter->second};
        }
      }
      const Json* found = members.find(*frames[i], head);
      for (std::size_t at = dot; found && at != std::string::npos;) {
        const std::size_t next = name.find('.', at + 1);
        found = members.find(*found, std::string_view(name).substr(at + 1, next - at - 1));
        at = next;
      }
      if (found) return {found, nullptr};
    }
    return {};
  }
};

void TemplateWalk::render(const Json& root, const TemplateFilters& filters,
                          std::string& out) const {
  static const Json empty = Json::object();
  Scope scope{filters, {root.is_object() ? &root : &empty}, {}};
  whole(root_, scope, out);
}

void TemplateWalk::whole(const Node& root, Scope& scope, std::string& out) const {
  Line line{out.size(), false};
  walk(root, scope, out, line);
  line.end(out, nullptr);
}

void TemplateWalk::walk(const Node& section, Scope& scope, std::string& out, Line& line) const {
  for (const Node& child : section.children) {
    switch (child.kind) {
      case Node::Kind::text:
        out += child.text;
        break;
      case Node::Kind::line_break:
        line.end(out, &child.text);
        break;
      default:
        tag(child, scope, out, line);
        break;
    }
  }
}

void TemplateWalk::tag(const Node& node, Scope& scope, std::string& out, Line& line) const {
  switch (node.kind) {
    case Node::Kind::variable:
    case Node::Kind::raw_variable: {
      Scope::Found found = scope.find(node.text);
      if (found.filter) throw TemplateWalkRefused("a filter named as a variable: " + node.text);
      if (!found.value) return;
      const Json& value = *found.value;
      // Texts as they are, numbers as the panel writes them; other values show nothing.
      if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (node.kind == Node::Kind::variable) {
          append_html_escaped(out, text, "&apos;");  // as the library escapes
        } else {
          out += text;
        }
      } else if (value.is_number()) {
        out += pytext::str(value);  // no character that needs escaping
      }
      return;
    }
    case Node::Kind::section: {
      Scope::Found found = scope.find(node.text);
      if (found.filter) {
        // The section's text rendered on its own, from a line of its own, and rewritten.
        std::string inner;
        whole(node, scope, inner);
        out += (*found.filter)(inner);
      } else if (found.value && !falsy(*found.value)) {
        section(node, found.value, scope, out, line);
      }
      return;
    }
    case Node::Kind::inverted: {
      Scope::Found found = scope.find(node.text);
      if (found.filter) return;
      if (!found.value || falsy(*found.value)) section(node, found.value, scope, out, line);
      return;
    }
    case Node::Kind::refused:
      throw TemplateWalkRefused("a partial or delimiter tag");
    default:
      return;
  }
}

void TemplateWalk::section(const Node& node, const Json* value, Scope& scope, std::string& out,
                           Line& line) const {
  if (value && value->is_array() && !value->empty()) {
    for (const Json& item : *value) {
      line.held_section = true;
      scope.frames.push_back(&item);
      walk(node, scope, out, line);
      scope.frames.pop_back();
      line.held_section = true;
    }
    return;
  }
  line.held_section = true;
  if (value) scope.frames.push_back(value);
  walk(node, scope, out, line);
  if (value) scope.frames.pop_back();
  line.held_section = true;
}

}  // namespace tarvo::http
