#include <cmath>
#include <istream>
#include <optional>
#include <variant>
#include <vector>

#include "base/pyjson.hpp"
#include "base/pyjson_read.hpp"
#include "base/pytext.hpp"

namespace tarvo::pyjson {
namespace {

// A number that nlohmann cannot read, by its place among the numbers of the document.
struct Special {
  size_t index;
  double value;
  std::string_view text;  // the token as written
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
    specials.push_back({numbers++, value, text.substr(pos, len)});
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

// nlohmann's message without its "[json.exception.<kind>.<id>] " tag, which means nothing to a
// reader, and without the text it last read, which may be a piece of a secret.
ParseError to_parse_error(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto tag_end = what.find("] "); tag_end != std::string::npos) what.erase(0, tag_end + 2);
  }
  if (auto cut = what.find("; last read:"); cut != std::string::npos) what.resize(cut);
  size_t byte = 0;
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) byte = pe->byte;
  return ParseError(what, byte);
}

// Builds the document from the parser's events.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Builder(const std::vector<Special>* specials, bool keep_number_text)
      : specials_(specials), keep_number_text_(keep_number_text) {}

  Json take() { return std::move(root_); }
  const std::optional<ParseError>& error() const { return error_; }

  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool v) override { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t v, const string_t& text) override {
    if (keep_number_text_ && !is_special_next() && !std::isnan(v) && !std::isinf(v) &&
        pytext::float_repr(v) != text) {
      ++numbers_;
      return put(detail::number_text(text)) != nullptr;
    }
    return number(v);
  }
  bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    slot_ = stack_.back().members.slot(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = to_parse_error(e);
    return false;
  }

 private:
  struct Frame {
    Json* value;
    detail::ObjectMembers members;  // of an object
  };

  // Stores a finished value where the document expects the next one.
  Json* put(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back().value;
    if (parent->is_array()) {
      auto& items = parent->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool is_special_next() const {
    return specials_ && next_ < specials_->size() && (*specials_)[next_].index == numbers_;
  }

  template <typename T>
  bool number(T value) {
    if (is_special_next()) {
      ++numbers_;
      const Special& special = (*specials_)[next_++];
      // NaN and the infinities are written as they are read; a number beyond the double
      // range keeps its own text when asked to.
      bool overflow =
          special.text != "NaN" && special.text != "Infinity" && special.text != "-Infinity";
      if (keep_number_text_ && overflow) return put(detail::number_text(special.text)) != nullptr;
      return put(special.value) != nullptr;
    }
    ++numbers_;
    return put(value) != nullptr;
  }

  bool open(Json&& container) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      error_ = ParseError("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels", 0);
      return false;
    }
    Json* value = put(std::move(container));
    stack_.push_back({value, {}});
    return true;
  }
  bool close() {
    Frame& frame = stack_.back();
    if (frame.value->is_object()) frame.members.finish(*frame.value);
    stack_.pop_back();
    return true;
  }

  const std::vector<Special>* specials_;
  bool keep_number_text_;
  size_t numbers_ = 0;
  size_t next_ = 0;
  Json root_;
  Json* slot_ = nullptr;
  std::vector<Frame> stack_;
  std::optional<ParseError> error_;
};

// The document, or the error that stopped it.
std::variant<Json, ParseError> parse(std::string_view text, const std::vector<Special>* specials,
                                     bool keep_number_text) {
  Builder builder(specials, keep_number_text);
  if (Json::sax_parse(text.begin(), text.end(), &builder)) return builder.take();
  if (builder.error()) return *builder.error();
  return ParseError("JSON parse error", 0);
}

// The same for a stream, read as the parser goes.
std::variant<Json, ParseError> parse(std::istream& in, bool keep_number_text) {
  Builder builder(nullptr, keep_number_text);
  if (Json::sax_parse(in, &builder)) return builder.take();
  if (builder.error()) return *builder.error();
  return ParseError("JSON parse error", 0);
}

}  // namespace

namespace detail {

Json careful_loads(std::string_view text, bool keep_number_text) {
  auto first = parse(text, nullptr, keep_number_text);
  if (auto* doc = std::get_if<Json>(&first)) return std::move(*doc);
  std::string rewritten;
  std::vector<Special> specials;
  if (!rewrite_specials(text, rewritten, specials)) throw std::get<ParseError>(first);
  auto second = parse(rewritten, &specials, keep_number_text);
  if (auto* doc = std::get_if<Json>(&second)) return std::move(*doc);
  throw std::get<ParseError>(second);
}

}  // namespace detail

Json loads(std::string_view text, const LoadOptions& options) {
  if (auto doc = detail::fast_loads(text, options.keep_number_text)) return std::move(*doc);
  // The careful reader: the rare corners, and the error with its place for a faulty text.
  return detail::careful_loads(text, options.keep_number_text);
}

Json load(std::istream& in, const LoadOptions& options) {
  auto doc = parse(in, options.keep_number_text);
  if (auto* json = std::get_if<Json>(&doc)) return std::move(*json);
  throw std::get<ParseError>(doc);
}

}  // namespace tarvo::pyjson
