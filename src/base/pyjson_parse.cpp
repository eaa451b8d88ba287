#include <cmath>
#include <vector>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"

namespace tarvo::pyjson {
namespace {

// A number that nlohmann cannot read, by its place among the numbers of the document.
struct Special {
  size_t index;
  double value;
};

bool is_json_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

bool starts_token(std::string_view text, size_t pos) {
  if (pos == 0) return true;
  char ch = text[pos - 1];
  return is_json_space(ch) || ch == '[' || ch == ',' || ch == ':';
}

bool ends_token(std::string_view text, size_t pos) {
  if (pos == text.size()) return true;
  char ch = text[pos];
  return is_json_space(ch) || ch == ',' || ch == ']' || ch == '}';
}

bool is_number_char(char ch) {
  return (ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.' || ch == 'e' || ch == 'E';
}

// Replaces NaN, Infinity, -Infinity and numbers beyond the double range, outside strings, with
// a zero of the same length (so error positions stay right) and lists their values. Returns
// false when there is no such token.
bool rewrite_specials(std::string_view text, std::string& out, std::vector<Special>& specials) {
  out.assign(text);
  size_t numbers = 0;
  size_t i = 0;
  auto replace = [&](size_t pos, size_t len, double value) {
    bool negative = std::signbit(value) && !std::isnan(value);
    std::string zero = negative ? "-0" : "0";
    zero.resize(len, ' ');
    out.replace(pos, len, zero);
    specials.push_back({numbers++, value});
  };
  while (i < text.size()) {
    char ch = text[i];
    if (ch == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
    } else if (ch == '-' && text.substr(i + 1, 8) == "Infinity" && starts_token(text, i) &&
               ends_token(text, i + 9)) {
      replace(i, 9, -HUGE_VAL);
      i += 9;
    } else if ((ch >= '0' && ch <= '9') || ch == '-') {
      size_t end = i;
      while (end < text.size() && is_number_char(text[end])) ++end;
      auto token = text.substr(i, end - i);
      std::optional<double> value;
      if (token.find_first_of(".eE") != std::string_view::npos) value = pytext::to_float(token);
      if (value && std::isinf(*value)) {
        replace(i, token.size(), *value);
      } else {
        ++numbers;
      }
      i = end;
    } else if (ch == 'N' && text.substr(i, 3) == "NaN" && starts_token(text, i) &&
               ends_token(text, i + 3)) {
      replace(i, 3, std::nan(""));
      i += 3;
    } else if (ch == 'I' && text.substr(i, 8) == "Infinity" && starts_token(text, i) &&
               ends_token(text, i + 8)) {
      replace(i, 8, HUGE_VAL);
      i += 8;
    } else {
      ++i;
    }
  }
  return !specials.empty();
}

// nlohmann's message without the text it last read, which may be a piece of a secret.
ParseError to_parse_error(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (auto cut = what.find("; last read:"); cut != std::string::npos) what.resize(cut);
  size_t byte = 0;
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) byte = pe->byte;
  return ParseError(what, byte);
}

Json parse(std::string_view text, const std::vector<Special>* specials) {
  size_t number = 0;
  size_t next = 0;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw ParseError("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels", 0);
    }
    if (specials && event == Json::parse_event_t::value && parsed.is_number()) {
      if (next < specials->size() && (*specials)[next].index == number) {
        parsed = (*specials)[next++].value;
      }
      ++number;
    }
    return true;
  };
  return Json::parse(text.begin(), text.end(), callback);
}

}  // namespace

Json loads(std::string_view text) {
  try {
    return parse(text, nullptr);
  } catch (const nlohmann::json::exception& first) {
    std::string rewritten;
    std::vector<Special> specials;
    if (!rewrite_specials(text, rewritten, specials)) throw to_parse_error(first);
    try {
      return parse(rewritten, &specials);
    } catch (const nlohmann::json::exception& e) {
      throw to_parse_error(e);
    }
  }
}

}  // namespace tarvo::pyjson
