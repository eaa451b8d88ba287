#pragma once
// The filters every page template may apply, as sections around the text they rewrite:
// {{#jalali_date}}{{created}}{{/jalali_date}}, {{#jalali_date_month}}..., {{#bytes_to_mb}}...,
// {{#format_bytes}}{{download_bytes}}{{/format_bytes}} ("1.5 GB") and
// {{#from_json}}{{allowed_wg_instances}}{{/from_json}} (the JSON list the text holds, written
// as JSON text, "[]" for anything else, for a page script to read).
#include <string>

#include "http/templates.hpp"

namespace tarvo::web {

// The filter map of one render; the date filters show dates in `calendar`.
http::TemplateFilters page_filters(const std::string& calendar);

// format_bytes of the number the section's text holds ("0 B" for blank text). Throws
// std::invalid_argument for text that is not a number.
std::string format_bytes_text(const std::string& rendered);

// from_json of the section's text (the template's own escapes undone first, so the escaped
// variable works as the raw one does), written as Python's json.dumps writes the list and
// escaped for HTML.
std::string from_json_text(const std::string& rendered);

}  // namespace tarvo::web
