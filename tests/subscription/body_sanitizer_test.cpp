// The custom page body check: a table of hostile and malformed bodies with their exact
// outputs, and a bounded run of generated markup whose output, read again by the parser, holds
// no script, no event handler and no script address.
#include "subscription/body_sanitizer.hpp"

#include <gumbo.h>

#include <cctype>
#include <random>

#include <gtest/gtest.h>

namespace tarvo::subscription {
namespace {

TEST(BodySanitizer, WritesBodiesBackInTheNormalFormWithoutScript) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      // Script elements, in any case, with their content; a script left open hides the rest.
      {"<script>alert(1)</script><b>ok</b>", "<b>ok</b>"},
      {"<SCRIPT>alert(1)</SCRIPT><b>ok</b>", "<b>ok</b>"},
      {"</script>after", "after"},
      {"before<script>never closed <b>x</b>", "before"},
      {"<svg><script>alert(1)</script><circle r=\"1\"/></svg>", "<svg><circle r=\"1\" /></svg>"},
      {"<scr<script>ipt>alert(1)</script>", "<scr<script>ipt&gt;alert(1)</scr<script>"},
      // Event handlers and any attribute beginning with "on"; srcdoc.
      {"<p onclick=\"x()\" title=\"t\" ONMOUSEOVER=y oncustom>Hi</p>", "<p title=\"t\">Hi</p>"},
      {"<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>", "<iframe></iframe>"},
      // Script addresses in every attribute that takes an address, however they are written.
      {"<a href=\"  JAVASCRIPT:alert(1)\" class=c>x</a>", "<a class=\"c\">x</a>"},
      {"<a href='java&#x09;script:alert(1)'>x</a><a href=\"&#106;avascript:y\">y</a>",
       "<a>x</a><a>y</a>"},
      {"<a href=\" \f\njavascript:x\">c</a><a href=\"vbscript:x\">v</a>", "<a>c</a><a>v</a>"},
      // The parser turns a control character into U+FFFD, which makes the address harmless.
      {"<a href=\"\x01javascript:x\">c</a>", "<a href=\"\xef\xbf\xbdjavascript:x\">c</a>"},
      {"<form action=\"javascript:x\"><button formaction=\"JaVaScRiPt:y\">b</button></form>",
       "<form><button>b</button></form>"},
      {"<svg><a xlink:href=\"javascript:x\">l</a></svg>", "<svg><a>l</a></svg>"},
      {"<object data=\"javascript:x\"></object><video poster=\"javascript:x\"></video>",
       "<object></object><video></video>"},
      {"<img srcset=\"a.png 1x, javascript:x 2x\"><img srcset=\"a.png 1x, b.png 2x\">",
       "<img><img srcset=\"a.png 1x, b.png 2x\">"},
      {"<a href=\"data:text/html,<script>x</script>\">d</a><iframe src=\"data:text/html,x\">"
       "</iframe><img src=\"data:image/svg+xml,x\"><img src=\"data:image/png;base64,AAA\">",
       "<a>d</a><iframe></iframe><img><img src=\"data:image/png;base64,AAA\">"},
      // Other addresses stay, javascript: only counts at the start.
      {"<a href=\"https://x.example/?a=1&amp;b=2\" title=\"javascript:\">q</a>"
       "<a href=\"/go?u=javascript:x\">r</a>",
       "<a href=\"https://x.example/?a=1&amp;b=2\" title=\"javascript:\">q</a>"
       "<a href=\"/go?u=javascript:x\">r</a>"},
      // Names in lower case, values escaped and double-quoted, bare and empty values kept.
      {"<P CLASS=X>up</P>", "<p class=\"X\">up</p>"},
      {"<span title='a\"b<c>d&amp;e&#39;'>t</span>",
       "<span title=\"a&quot;b&lt;c&gt;d&amp;e&#x27;\">t</span>"},
      {"<a href>bare</a><a href=\"\">empty</a>", "<a href>bare</a><a href=\"\">empty</a>"},
      // Void and self-closing tags; a br end tag disappears.
      {"<br><br/><br />x</br>", "<br><br /><br />x"},
      {"<div/>text</div>", "<div />text</div>"},
      {"<a href=x/>y</a>", "<a href=\"x/\">y</a>"},
      // References come back as written; text holding markup comes back escaped.
      {"&amp; &copy; &#169; &#x41; x", "&amp; &copy; &#169; &#x41; x"},
      {"x < y && z", "x &lt; y &amp;&amp; z"},
      // Comments stay; declarations and processing instructions vanish.
      {"<!-- c --><!DOCTYPE html><?php x ?>y", "<!-- c -->y"},
      {"a<!-- open", "a<!-- open-->"},
      // Style elements and attributes stay; raw text never carries a "<".
      {"<style>a > b { color: red }</style><p style=\"color:red\">s</p>",
       "<style>a > b { color: red }</style><p style=\"color:red\">s</p>"},
      {"<xmp><img src=x onerror=alert(1)></xmp>", "<xmp>&lt;img src=x onerror=alert(1)></xmp>"},
      {"<textarea><script>alert(1)</script></textarea>",
       "<textarea>&lt;script&gt;alert(1)&lt;/script&gt;</textarea>"},
      // Nested and malformed markup: written as the parser builds it, every element closed.
      {"</b>end<i>open", "end<i>open</i>"},
      {"<b><p>x</b>y</p>", "<b></b><p><b>x</b>y</p>"},
      {"a<body onload=alert(1)>b<html onload=y>", "ab"},
      {"<table><tr><td>x</td></tr></table>", "<table><tr><td>x</td></tr></table>"},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
       "<noscript><p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></p>"
       "</noscript>"},
      {"<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
       "<math><mtext><mglyph><style>&lt;img src=x onerror=alert(1)></style></mglyph><table>"
       "</table></mtext></math>"},
      {"<a href=\"javascript:x\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_subpage_body_html(c.in), c.out);
  }
}

// What a browser would run in a parsed fragment: a script element, an event handler, a script
// address in href, src, action or formaction.
bool runs_code(const GumboNode* node, std::string& what) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return false;
  const GumboElement& element = node->v.element;
  if (element.tag == GUMBO_TAG_SCRIPT) {
    what = "script element";
    return true;
  }
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    std::string name = attr->name, address;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char c : std::string(attr->value)) {
      if (static_cast<unsigned char>(c) > 0x20) address += static_cast<char>(std::tolower(c));
    }
    const bool takes_address =
        name == "href" || name == "src" || name == "action" || name == "formaction";
    if (name.rfind("on", 0) == 0 || (takes_address && address.rfind("javascript:", 0) == 0)) {
      what = "attribute " + name;
      return true;
    }
  }
  for (unsigned i = 0; i < element.children.length; ++i) {
    if (runs_code(static_cast<const GumboNode*>(element.children.data[i]), what)) return true;
  }
  return false;
}

TEST(BodySanitizer, GeneratedMarkupReadAgainRunsNoCode) {
  const char* const pieces[] = {"<",
                                "</",
                                ">",
                                "/>",
                                "script",
                                "a ",
                                "p",
                                "b",
                                "svg",
                                "math",
                                "table",
                                "tr",
                                "td",
                                "style",
                                "title",
                                "textarea",
                                "noscript",
                                "select",
                                "option",
                                "template",
                                "=",
                                "\"",
                                "'",
                                " ",
                                "&amp;",
                                "&",
                                "#x41;",
                                "<!--",
                                "-->",
                                "<![CDATA[",
                                "]]>",
                                "href=",
                                "onload=",
                                "javascript:",
                                "x",
                                "\n",
                                "<?",
                                "<!",
                                "<script>",
                                "<img src=x onerror=y>",
                                "<a href=javascript:x>",
                                "mglyph",
                                "mtext",
                                "foreignObject",
                                "iframe",
                                "xmp",
                                "plaintext"};
  std::mt19937 random(23);
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    for (int n = random() % 50; n > 0; --n) body += pieces[random() % std::size(pieces)];
    const std::string out = sanitize_subpage_body_html(body);
    GumboOutput* parsed = gumbo_parse_with_options(&options, out.data(), out.size());
    std::string what;
    const bool bad = runs_code(parsed->root, what);
    gumbo_destroy_output(&options, parsed);
    ASSERT_FALSE(bad) << what << "\nin:  " << body << "\nout: " << out;
  }
}

}  // namespace
}  // namespace tarvo::subscription
