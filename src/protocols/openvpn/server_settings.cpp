#include "protocols/openvpn/server_settings.hpp"

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"

namespace tarvo::openvpn {
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < text.size()) {
    // One code point; a byte that starts no valid sequence counts as a character of its own.
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    if (i + len > text.size()) len = 1;
    char32_t cp = c;
    if (len > 1) {
      cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    }
    bool space = pytext::is_space(cp);
    if (space && word_start != std::string_view::npos) {
      out.emplace_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  if (word_start != std::string_view::npos) out.emplace_back(text.substr(word_start));
  return out;
}

std::string read_existing(std::string_view path) {
  std::optional<std::string> text = files::read(path);
  if (!text) {
    throw std::system_error(ENOENT, std::generic_category(), "open " + std::string(path));
  }
  return *text;
}

bool stripped_starts_with(std::string_view line, std::string_view prefix) {
  return pytext::strip(line).starts_with(prefix);
}

void rewrite_existing(const std::string& path,
                      const std::function<std::string(std::string_view)>& edit) {
  if (!files::rewrite(path, edit)) {
    throw std::system_error(ENOENT, std::generic_category(), "open " + path);
  }
}

void pin_listen_address() {
  rewrite_existing(SERVER_CONF, [](std::string_view text) {
    const std::string lf_text = pytext::universal_newlines(text);
    std::string out;
    for (std::string_view line : pytext::split_lines_keepends(lf_text)) {
      out += stripped_starts_with(line, "local ") ? std::string_view("local 0.0.0.0\n") : line;
    }
    return out;
  });
}

std::string get_current_domain() {
  try {
    pin_listen_address();
  } catch (const std::exception& e) {
    log::console(std::string("Error updating server.conf local line: ") + e.what());
  }
  try {
    std::string text = read_existing(CLIENT_COMMON);
    for (std::string_view line : pytext::split_lines_keepends(text)) {
      if (!stripped_starts_with(line, "remote ")) continue;
      std::vector<std::string> parts = split_words(line);
      if (parts.size() > 1) return parts[1];
    }
  } catch (const std::exception& e) {
    log::console(std::string("Error reading domain from client-common.txt: ") + e.what());
  }
  return DEFAULT_DOMAIN;
}

}  // namespace tarvo::openvpn
