/*
 * Checks the columns that keep a list or an object as text. The JSON rules parse through parsed(),
 * which turns a parse error into an empty optional, and the list rules share list_of(), differing
 * only in the test of an item. node_id_list() reads its comma-separated form by hand.
 */
#include "core/rules/lists.hpp"

#include <optional>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/rules/numbers.hpp"

namespace tarvo::rules {
namespace {

using pyjson::Json;

// Callers see broken JSON as one more value that doesn't fit, so the exception must not leave this
// function.
std::optional<Json> parsed(std::string_view text) {
  try {
    return pyjson::loads(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The list's refusal when `text` is not a JSON list or an item fails `item` (which gives the
// shape's words).
template <class Item>
Refusal list_of(std::string_view field, std::string_view text, std::string_view shape, Item item) {
  if (text.empty()) return std::nullopt;
  std::optional<Json> list = parsed(text);
  bool whole = list && list->is_array();
  // The items are touched only once the text has proved to be an array, and the first bad one ends
  // the loop.
  for (size_t i = 0; whole && i < list->size(); ++i) whole = item((*list)[i]);
  if (whole) return std::nullopt;
  return std::string(field) + " must be a JSON list of " + std::string(shape) + " (" + shown(text) +
         ")";
}

bool one_line_text(const Json& value) {
  // The field name is empty because the refusal's words are dropped; only whether there is one
  // counts.
  return value.is_string() && !one_line("", value.get_ref<const std::string&>());
}

}  // namespace

Refusal name_list(std::string_view field, std::string_view text) {
  return list_of(field, text, "names",
                 [](const Json& item) { return one_line_text(item) || item.is_number_integer(); });
}

Refusal port_list(std::string_view field, std::string_view text) {
  return list_of(field, text, "port numbers", [](const Json& item) {
    // The type test comes first, since get<int64_t>() throws on a string.
    return item.is_number_integer() && item.get<int64_t>() >= 0;
  });
}

Refusal server_key_list(std::string_view field, std::string_view text) {
  return list_of(field, text, "server keys", one_line_text);
}

Refusal node_id_list(std::string_view field, std::string_view text) {
  if (pytext::strip(text).empty()) return std::nullopt;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // At the last piece comma is npos, and substr cuts the huge length down to what is left. "3,
    // 7" gives "3" and "7"; "3," leaves an empty last piece and is refused.
    const std::string piece = pytext::strip(text.substr(start, comma - start));
    // 18 digits fit an int64_t whatever they are; 19 might not.
    if (piece.empty() || piece.size() > 18 || !pytext::is_ascii_digits(piece)) {
      return std::string(field) + " must be node ids separated by commas (" + shown(text) + ")";
    }
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

Refusal text_object(std::string_view field, std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<Json> object = parsed(text);
  bool whole = object && object->is_object();
  if (whole) {
    for (const auto& [key, value] : object->items()) {
      // A member may also be null, but its key must always be one line.
      whole = whole && !one_line("", key) && (value.is_null() || one_line_text(value));
    }
  }
  if (whole) return std::nullopt;
  return std::string(field) + " must be a JSON object of texts of one line (" + shown(text) + ")";
}

Refusal json_list(std::string_view field, std::string_view text) {
  return list_of(field, text, "values", [](const Json&) { return true; });
}

Refusal json_object(std::string_view field, std::string_view text) {
  // No early pass for the empty text here, unlike text_object().
  std::optional<Json> object = parsed(text);
  if (object && object->is_object()) return std::nullopt;
  return std::string(field) + " must be a JSON object (" + shown(text) + ")";
}

Refusal json_value(std::string_view field, std::string_view text) {
  if (text.empty() || parsed(text)) return std::nullopt;
  return std::string(field) + " must be JSON (" + shown(text) + ")";
}

}  // namespace tarvo::rules
