#include "subscription/body_sanitizer.hpp"

#include <gumbo.h>

#include <array>
#include <functional>
#include <memory>

#include "base/pytext.hpp"
#include "http/response.hpp"

namespace tarvo::subscription {
namespace {

// Elements whose end tag is never written.
constexpr std::array<std::string_view, 14> VOID_TAGS = {"area",  "base",   "br",    "col",  "embed",
                                                        "hr",    "img",    "input", "link", "meta",
                                                        "param", "source", "track", "wbr"};

// Elements whose text a browser takes literally (no references, no markup).
constexpr std::array<std::string_view, 6> RAW_TEXT_TAGS = {"style",   "xmp",      "iframe",
                                                           "noembed", "noframes", "plaintext"};

// Attributes that hold an address, or a list of them (srcset).
constexpr std::array<std::string_view, 22> ADDRESS_ATTRIBUTES = {
    "href",       "src",      "action", "formaction", "xlink:href", "poster",
    "background", "cite",     "data",   "codebase",   "longdesc",   "lowsrc",
    "dynsrc",     "manifest", "ping",   "usemap",     "icon",       "profile",
    "classid",    "archive",  "srcset", "imagesrcset"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A browser reads an address with ASCII tabs and line breaks removed and leading and trailing
// controls and spaces trimmed; the scheme is tested on that form.
std::string address_as_read(std::string_view value) {
  std::string kept;
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  std::size_t start = 0, end = kept.size();
  while (start < end && static_cast<unsigned char>(kept[start]) <= 0x20) ++start;
  while (end > start && static_cast<unsigned char>(kept[end - 1]) <= 0x20) --end;
  return pytext::lower(pytext::strip(kept.substr(start, end - start)));
}

bool refused_address(std::string_view name, std::string_view value) {
  const std::string address = address_as_read(value);
  if (address.rfind("javascript:", 0) == 0 || address.rfind("vbscript:", 0) == 0) return true;
  if (address.rfind("data:", 0) != 0) return false;
  if (name != "src" && name != "srcset") return true;
  for (std::string_view image :
       {"data:image/png", "data:image/gif", "data:image/jpeg", "data:image/webp"}) {
    if (address.rfind(image, 0) == 0) return false;
  }
  return true;
}

bool refused_attribute(std::string_view name, std::string_view value) {
  if (name.rfind("on", 0) == 0 || name == "srcdoc") return true;
  if (!among(ADDRESS_ATTRIBUTES, name)) return false;
  if (name != "srcset" && name != "imagesrcset") return refused_address(name, value);
  // Each candidate of the list: an address, then an optional descriptor.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (refused_address(name, value.substr(start, comma - start))) return true;
    start = comma + 1;
  }
  return false;
}

std::string_view piece(const GumboStringPiece& p) {
  return {p.data, p.length};
}

bool tag_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The tag name of the source text of a tag ("<name ...>" or "</name ...>"), as the tokenizer
// reads it: up to white space, "/" or ">".
std::string_view source_tag_name(std::string_view tag) {
  std::size_t start = tag.rfind("</", 0) == 0 ? 2 : 1;
  std::size_t end = start;
  while (end < tag.size() && !tag_space(tag[end]) && tag[end] != '/' && tag[end] != '>') ++end;
  return start <= tag.size() ? tag.substr(start, end - start) : std::string_view();
}

// The name of an element in lower case (an unknown element's as written).
std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  return ascii_lower(source_tag_name(piece(element.original_tag)));
}

// Whether the start tag ends in "/>" after its last attribute (an unquoted value ending in "/"
// does not count).
bool written_self_closing(const GumboElement& element) {
  std::string_view tag = piece(element.original_tag);
  if (tag.size() < 3 || tag.back() != '>' || tag[1] == '/') return false;
  std::string_view name = source_tag_name(tag);
  const char* after = name.data() + name.size();
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    for (const GumboStringPiece* last : {&attr->original_name, &attr->original_value}) {
      if (last->data && last->data + last->length > after) after = last->data + last->length;
    }
  }
  const char* close = tag.data() + tag.size() - 1;
  if (after < tag.data() || after > close) return false;
  std::string_view tail(after, close - after);
  while (!tail.empty() && tag_space(tail.back())) tail.remove_suffix(1);
  return !tail.empty() && tail.back() == '/';
}

class Writer {
 public:
  std::string out;

  void children(const GumboVector& nodes, bool raw_text) {
    for (unsigned i = 0; i < nodes.length; ++i) {
      node(*static_cast<const GumboNode*>(nodes.data[i]), raw_text);
    }
  }

 private:
  void node(const GumboNode& n, bool raw_text) {
    switch (n.type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(n.v.element);
        break;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text(n.v.text, raw_text);
        break;
      case GUMBO_NODE_COMMENT:
        comment(n.v.text);
        break;
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }

  void element(const GumboElement& e) {
    // An element the parser put in on its own (no start tag in the source): its content only.
    if (e.original_tag.length == 0) {
      children(e.children, false);
      return;
    }
    const std::string name = element_name(e);
    if (name == "script") return;
    out += '<';
    out += name;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      attribute(*static_cast<const GumboAttribute*>(e.attributes.data[i]));
    }
    const bool self_closing = written_self_closing(e);
    out += self_closing ? " />" : ">";
    const bool html = e.tag_namespace == GUMBO_NAMESPACE_HTML;
    children(e.children, html && among(RAW_TEXT_TAGS, name));
    // In SVG and MathML a self-closing tag ends its element.
    if (among(VOID_TAGS, name) || (self_closing && !html && e.children.length == 0)) return;
    out += "</" + name + ">";
  }

  void attribute(const GumboAttribute& a) {
    const std::string name =
        a.original_name.length ? ascii_lower(piece(a.original_name)) : std::string(a.name);
    const std::string_view value = a.value;
    if (refused_attribute(name, value)) return;
    out += ' ';
    out += name;
    // Written without a value: the parser points the value's source at the name.
    if (a.original_value.length == 0 || a.original_value.data == a.original_name.data) return;
    out += "=\"" + http::html_escape(value) + '"';
  }

  // Text as written when the source span holds no markup (references come back as written),
  // else the parsed text escaped. Literal text keeps its characters but never a "<".
  void text(const GumboText& t, bool raw_text) {
    std::string_view source = piece(t.original_text);
    if (!source.empty() && source.find('<') == std::string_view::npos) {
      out += source;
      return;
    }
    if (!raw_text) {
      out += http::html_escape(t.text);
      return;
    }
    for (char c : std::string_view(t.text)) {
      if (c == '<') {
        out += "&lt;";
      } else {
        out += c;
      }
    }
  }

  // Comments only; processing instructions and other declarations, which the parser turns
  // into comments as well, vanish.
  void comment(const GumboText& t) {
    if (piece(t.original_text).rfind("<!--", 0) != 0) return;
    out += "<!--";
    out += t.text;
    out += "-->";
  }
};

}  // namespace

std::string sanitize_subpage_body_html(std::string_view raw_html) {
  if (raw_html.empty()) return "";
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  const std::string text(raw_html);
  std::unique_ptr<GumboOutput, std::function<void(GumboOutput*)>> parsed(
      gumbo_parse_with_options(&options, text.data(), text.size()),
      [&options](GumboOutput* output) { gumbo_destroy_output(&options, output); });
  if (!parsed || !parsed->root) return "";
  Writer writer;
  writer.children(parsed->root->v.element.children, false);
  return writer.out;
}

}  // namespace tarvo::subscription
