// Masking of SSH passwords in log text.
#include <string>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"

namespace tarvo::log {
namespace {

// Group 1 is kept, group 2 is the password. The printed argument-list form comes first.
constexpr std::string_view kListForm =
    R"((\[\s*['"]sshpass['"]\s*,\s*['"]-p['"]\s*,\s*)('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"))";
constexpr std::string_view kCommandForm =
    R"((sshpass\s+-p\s+)('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|\S+))";

struct Patterns {
  regex::Regex list;
  regex::Regex command;
};

const Patterns& unicode_patterns() {
  static const Patterns p{regex::Regex(kListForm), regex::Regex(kCommandForm)};
  return p;
}

// For text that is not valid UTF-8, the same expressions over bytes.
const Patterns& byte_patterns() {
  static const Patterns p{regex::Regex(kListForm, regex::BYTES),
                          regex::Regex(kCommandForm, regex::BYTES)};
  return p;
}

std::string mask(const regex::Match& m) {
  std::string_view secret = m.group(2);
  bool quoted = !secret.empty() && (secret.front() == '\'' || secret.front() == '"');
  return std::string(m.group(1)) + (quoted ? "'***'" : "***");
}

std::string apply(const Patterns& p, std::string_view text) {
  std::string once = p.list.sub(text, mask);
  return p.command.sub(once, mask);
}

}  // namespace

std::string redact_ssh_secrets(std::string_view text) {
  if (text.find("sshpass") == std::string_view::npos) return std::string(text);
  // Over text that is not UTF-8 the Unicode patterns would stop at a bad byte (a password cut
  // there would be masked only in part): the byte patterns see every byte.
  return apply(pytext::is_utf8(text) ? unicode_patterns() : byte_patterns(), text);
}

}  // namespace tarvo::log
