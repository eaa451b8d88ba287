#pragma once
// The check a custom subscription-page body passes before it is stored. The body is parsed as
// HTML (an HTML5 parser, as a browser reads a body fragment) and written back in a normal form:
// tag and attribute names in lower case, attribute values escaped and double-quoted, " />" for
// a tag written self-closing, no end tags for void elements, and every other element closed where
// the parser ends it (so a body left open cannot swallow the rest of the page). Left out: script
// elements with their content, every attribute whose name begins with "on", srcdoc, and
// javascript:, vbscript: and data: addresses (a data: raster image in an image address passes) in
// every attribute that takes an address. Processing instructions and declarations other than
// comments vanish; an end tag that closes nothing is dropped by the parser.
#include <string>
#include <string_view>

namespace tarvo::subscription {

// The cleaned body; "" for an empty one. Never throws on content.
std::string sanitize_subpage_body_html(std::string_view raw_html);

}  // namespace tarvo::subscription
