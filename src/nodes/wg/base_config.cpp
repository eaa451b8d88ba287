#include "nodes/wg/base_config.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "nodes/wg/folder.hpp"
#include "nodes/wg/keys.hpp"

namespace tarvo::nodes {
namespace {

// Lines with their own line ends (LF, CR LF or a lone CR), as Python's splitlines(True).
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out.push_back(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string_view without_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string stripped_lower(std::string_view line) {
  return pytext::lower(pytext::strip(without_end(line)));
}

bool is_key_line(const std::string& stripped_lower_text) {
  return stripped_lower_text.starts_with("privatekey") &&
         stripped_lower_text.find('=') != std::string::npos;
}

// Every line end as LF.
std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The public key the running interface reports, or nothing.
std::optional<std::string> live_public_key(const std::string& iface) {
  try {
    proc::Result r = proc::run({"wg", "show", iface, "public-key"}, {.timeout = 5});
    if (!r.ok()) return std::nullopt;
    std::string key = pytext::strip(pytext::decode_replace(r.out));
    if (key.empty()) return std::nullopt;
    return key;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string wg_text_private_key(std::string_view text) {
  for (std::string_view line : lines_with_ends(text)) {
    std::string s = pytext::strip(without_end(line));
    std::string lowered = pytext::lower(s);
    if (lowered.starts_with("[peer")) return "";
    if (is_key_line(lowered)) return pytext::strip(std::string_view(s).substr(s.find('=') + 1));
  }
  return "";
}

std::string wg_replace_private_key_line(std::string_view text, std::string_view private_key) {
  std::vector<std::string_view> lines = lines_with_ends(text);
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (stripped_lower(lines[i]).starts_with("[interface")) {
      header = i;
      break;
    }
  }
  if (header == lines.size()) return std::string(text);
  size_t end = lines.size();
  for (size_t i = header + 1; i < lines.size(); ++i) {
    if (stripped_lower(lines[i]).starts_with("[")) {
      end = i;
      break;
    }
  }
  const std::string key_line = "PrivateKey = " + std::string(private_key) + "\n";
  std::string out;
  bool replaced = false;
  for (size_t i = header + 1; i < end && !replaced; ++i) {
    if (!is_key_line(stripped_lower(lines[i]))) continue;
    for (size_t j = 0; j < lines.size(); ++j) out += j == i ? std::string_view(key_line) : lines[j];
    replaced = true;
  }
  if (replaced) return out;
  for (size_t j = 0; j < lines.size(); ++j) {
    out += lines[j];
    if (j != header) continue;
    if (without_end(lines[j]).size() == lines[j].size()) out += '\n';
    out += key_line;
  }
  return out;
}

bool wg_base_follow_key(const std::string& iface) {
  if (!wg_iface_name_ok(iface)) return false;
  const std::string base_path = std::string(WG1_DIR) + "/" + iface + "_base.conf";
  std::string base;
  try {
    auto content = files::read(base_path);
    if (!content) return false;
    base = normalise_line_ends(pytext::decode_ignore(*content));
  } catch (const std::system_error&) {
    return false;
  }
  std::optional<std::string> key = read_wg_key_file(wg_private_key_path(iface));
  if (!key) return false;
  if (pytext::strip(base).empty()) return false;
  std::optional<std::string> expected = wg_key_public_from_private(*key);
  if (!expected) return false;
  std::optional<std::string> live = live_public_key(iface);
  if (live && *live != *expected) return false;
  if (wg_text_private_key(base) == *key) return false;
  std::string updated = wg_replace_private_key_line(base, *key);
  if (updated == base) return false;
  try {
    replace_wg_file(base_path, updated, 0600);
  } catch (const std::system_error& e) {
    log::error("[WG-Identity] could not restore the key in {}_base.conf: {}", log::shown(iface),
               e.what());
    return false;
  }
  log::warning(
      "[WG-Identity] {0}_base.conf had a different PrivateKey than {0}_privatekey; restored "
      "before rebuilding the config",
      log::shown(iface));
  return true;
}

}  // namespace tarvo::nodes
