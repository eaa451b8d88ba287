#include "http/request.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "base/pytext.hpp"
#include "http/error.hpp"
#include "http/urlcode.hpp"

namespace tarvo::http {

const std::string& RouteArgs::operator[](std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) throw std::out_of_range("no route variable " + std::string(name));
  return it->second;
}

std::int64_t RouteArgs::int_arg(std::string_view name) const {
  auto value = pytext::to_int((*this)[name]);
  if (!value) throw std::out_of_range("route variable " + std::string(name) + " is not a number");
  return *value;
}

void Request::set_target(std::string target_text) {
  target = std::move(target_text);
  auto q = target.find('?');
  path = url_unquote(std::string_view(target).substr(0, q));
  query_string = q == std::string::npos ? std::string() : target.substr(q + 1);
  args_.reset();
}

std::string Request::header(std::string_view name) const {
  return headers.value(name);
}

const Args& Request::args() const {
  if (!args_) {
    args_.emplace();
    for (auto& [k, v] : parse_qsl(query_string)) args_->add(std::move(k), std::move(v));
  }
  return *args_;
}

void parse_cookie_header(std::string_view header, Args& out) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view piece = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) {
      piece.remove_prefix(1);
    }
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) {
      piece.remove_suffix(1);
    }
    auto eq = piece.find('=');
    if (piece.empty() || eq == 0) continue;
    std::string name(piece.substr(0, eq));
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    std::string value;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          // \ooo octal escapes and \x escapes of a quoted cookie value
          if (i + 3 < raw.size() && std::isdigit(static_cast<unsigned char>(raw[i + 1]))) {
            int v = 0;
            bool octal = true;
            for (std::size_t k = 1; k <= 3; ++k) {
              char c = raw[i + k];
              if (c < '0' || c > '7') octal = false;
              v = v * 8 + (c - '0');
            }
            if (octal) {
              value += static_cast<char>(v);
              i += 3;
              continue;
            }
          }
          value += raw[++i];
        } else {
          value += raw[i];
        }
      }
    } else {
      value = std::string(raw);
    }
    out.add(std::move(name), utf8_replace(value));
  }
}

const Args& Request::cookies() const {
  if (!cookies_) {
    cookies_.emplace();
    for (const auto* h : headers.get_all("Cookie")) parse_cookie_header(*h, *cookies_);
  }
  return *cookies_;
}

std::string Request::mimetype() const {
  std::string value = parse_header_value(header("Content-Type")).value;
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

void Request::parse_form() const {
  form_.emplace();
  files_.emplace();
  std::string type = mimetype();
  if (type == "application/x-www-form-urlencoded") {
    for (auto& [k, v] : parse_qsl(data())) form_->add(std::move(k), std::move(v));
  } else if (type == "multipart/form-data") {
    auto parsed = parse_header_value(header("Content-Type"));
    const std::string* boundary = parsed.param("boundary");
    if (boundary && !boundary->empty()) {
      try {
        if (!parse_multipart(body, *boundary, form_options, *form_, *files_)) {
          form_->clear();
          files_->clear();
        }
      } catch (const DiskFull& full) {
        // The parts are copied beside the body: the upload takes at least its size once more.
        form_.reset();
        files_.reset();
        throw DiskFull(full.code().value(), "cannot keep an uploaded file",
                       std::max<std::uint64_t>(full.needed(), body.size()));
      }
    }
  }
}

const Args& Request::form() const {
  if (!form_) parse_form();
  return *form_;
}

const Files& Request::files() const {
  if (!files_) parse_form();
  return *files_;
}

bool Request::is_json() const {
  std::string type = mimetype();
  return type == "application/json" ||
         (type.starts_with("application/") && type.ends_with("+json"));
}

bool Request::asks_for_json() const {
  if (header("X-Requested-With") == "XMLHttpRequest") return true;
  return pytext::lower(header("Accept")).find("application/json") != std::string::npos;
}

const pyjson::Json& Request::json_silent() const {
  static const pyjson::Json null_value;
  if (!json_ && !json_failed_) {
    if (!is_json()) {
      json_failed_ = true;
    } else {
      try {
        json_ = pyjson::loads(data());
      } catch (const pyjson::ParseError&) {
        json_failed_ = true;
      }
    }
  }
  return json_ ? *json_ : null_value;
}

const pyjson::Json& Request::json() const {
  if (!is_json()) {
    throw HttpError(415,
                    "Did not attempt to load JSON data because the request Content-Type was not "
                    "'application/json'.");
  }
  if (!json_) {
    try {
      json_ = pyjson::loads(data());
    } catch (const pyjson::ParseError& e) {
      json_failed_ = true;
      throw HttpError(400, std::string("Failed to decode JSON object: ") + e.what());
    }
  }
  return *json_;
}

}  // namespace tarvo::http
