#include "http/transfer_coding.hpp"

#include <string>
#include <vector>

#include "base/pytext.hpp"

namespace tarvo::http {
namespace {

bool token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

int transfer_coding_refusal(std::string_view value) {
  // The coding names of the list, empty elements skipped as a list allows; parameters are
  // part of the coding, and no coding this server reads takes any.
  std::vector<std::string_view> codings;
  while (true) {
    const auto comma = value.find(',');
    std::string_view element = trimmed(value.substr(0, comma));
    if (!element.empty()) {
      const auto semicolon = element.find(';');
      std::string_view name = trimmed(element.substr(0, semicolon));
      if (name.empty()) return 400;
      for (char c : name) {
        if (!token_char(c)) return 400;
      }
      codings.push_back(semicolon == std::string_view::npos ? name : element);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (codings.empty()) return 400;
  bool other = false;
  for (size_t i = 0; i < codings.size(); ++i) {
    if (pytext::lower(std::string(codings[i])) == "chunked") {
      // Chunked only once, and last: otherwise the body's end cannot be found.
      if (i + 1 != codings.size()) return 400;
    } else {
      other = true;
    }
  }
  return other ? 501 : 0;
}

int transfer_coding_refusal(const boost::beast::http::fields& header) {
  auto [first, last] = header.equal_range(boost::beast::http::field::transfer_encoding);
  if (first == last) return 0;
  std::string joined;
  for (auto it = first; it != last; ++it) {
    if (!joined.empty()) joined += ',';
    joined.append(it->value().data(), it->value().size());
  }
  return transfer_coding_refusal(joined);
}

}  // namespace tarvo::http
