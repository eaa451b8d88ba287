#include "web/request/form_readings.hpp"

#include <limits>
#include <stdexcept>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"

namespace tarvo::web {
namespace {

// The text with every decimal digit of another script written as its ASCII digit.
std::string ascii_digits(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const std::string_view character = text.substr(i, end - i);
    if (character.size() > 1 && pytext::isdecimal(character)) {
      out += static_cast<char>('0' + *pytext::to_int(character));
    } else {
      out += character;
    }
    i = end;
  }
  return out;
}

}  // namespace

std::optional<std::string> form_text(const http::Args& form, std::string_view name) {
  if (const std::string* value = form.get(name)) return *value;
  return std::nullopt;
}

pyjson::Json form_text_value(const http::Args& form, std::string_view name) {
  const std::optional<std::string> text = form_text(form, name);
  return text ? pyjson::Json(*text) : pyjson::Json();
}

std::optional<int64_t> form_whole_number(const http::Args& form, std::string_view name) {
  const std::string* text = form.get(name);
  if (!text || !pytext::isdecimal(*text)) return std::nullopt;
  if (std::optional<int64_t> number = pytext::to_int(*text)) return number;
  return std::numeric_limits<int64_t>::max();
}

std::optional<timeutil::DateTime> form_day(const http::Args& form, std::string_view name) {
  const std::string* text = form.get(name);
  if (!text || text->empty()) return std::nullopt;
  try {
    return timeutil::strptime_or_raise(ascii_digits(*text), timeutil::FMT_DATE);
  } catch (const std::invalid_argument& refused) {
    // The refusal names the text as it was sent.
    if (std::string_view(refused.what()).starts_with("time data ")) {
      throw std::invalid_argument("time data " + pytext::repr_str(*text) +
                                  " does not match format '%Y-%m-%d'");
    }
    throw;
  }
}

std::string form_list_text(const http::Args& form, std::string_view name) {
  pyjson::Json items = pyjson::Json::array();
  for (const std::string* value : form.get_all(name)) items.push_back(*value);
  return pyjson::dumps(items);
}

void check_text_length(std::string_view field, std::string_view value, std::size_t limit) {
  std::size_t characters = 0;
  for (unsigned char byte : value) {
    if ((byte & 0xC0) != 0x80) ++characters;
  }
  if (characters > limit)
    throw std::invalid_argument(std::string(field) + " is longer than " + std::to_string(limit) +
                                " characters.");
}

}  // namespace tarvo::web
