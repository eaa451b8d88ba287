#include "web/request/flat_json.hpp"

#include <algorithm>

#include "base/pytext.hpp"

namespace tarvo::web {
namespace {

bool plain_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_string(std::string& out, std::string_view text) {
  if (plain_ascii(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += compact_json(pyjson::Json(std::string(text)));
  }
}

}  // namespace

std::string compact_json(const pyjson::Json& value) {
  pyjson::DumpOptions options;
  options.separators = pyjson::Separators{",", ":"};
  options.sort_keys = true;
  return pyjson::dumps(value, options);
}

std::string& FlatJson::slot(std::string_view key) {
  if (used_ == fields_.size()) fields_.emplace_back();
  auto& field = fields_[used_++];
  field.first = key;
  field.second.clear();
  return field.second;
}

FlatJson& FlatJson::add(std::string_view key, int64_t value) {
  slot(key) = std::to_string(value);
  return *this;
}

FlatJson& FlatJson::add(std::string_view key, bool value) {
  slot(key) = value ? "true" : "false";
  return *this;
}

FlatJson& FlatJson::add(std::string_view key, double value) {
  slot(key) = compact_json(pyjson::Json(value));
  return *this;
}

FlatJson& FlatJson::add(std::string_view key, std::string_view text) {
  append_string(slot(key), text);
  return *this;
}

FlatJson& FlatJson::add_null(std::string_view key) {
  slot(key) = "null";
  return *this;
}

FlatJson& FlatJson::add_raw(std::string_view key, std::string json_text) {
  slot(key) = std::move(json_text);
  return *this;
}

void FlatJson::write_to(std::string& out) {
  std::sort(fields_.begin(), fields_.begin() + used_,
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  for (size_t i = 0; i < used_; ++i) {
    if (i) out += ',';
    append_string(out, fields_[i].first);
    out += ':';
    out += fields_[i].second;
  }
  out += '}';
}

}  // namespace tarvo::web
