/*
 * Compares two certificate databases and returns the names whose certificates became revoked
 * between them. each_entry() parses both texts in the same way: the first pass collects the
 * serials already revoked, the second picks revoked entries whose serial is not among them.
 */
#include "agent/revoked_certificates.hpp"

#include <cctype>
#include <vector>

#include "base/pytext.hpp"
#include "core/safe_names.hpp"

namespace tarvo::agent {
namespace {

struct Entry {
  bool revoked = false;
  std::string serial;
  std::string name;
};

// The serial's hex digits, upper case, without leading zeros; "" when it holds anything else.
std::string serial_key(std::string_view serial) {
  std::string key;
  for (char c : serial) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    if (key.empty() && c == '0') continue;
    key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // "00A0" becomes "A0". A serial of zeros only becomes "0", which keeps it apart from the "" of
  // an invalid one.
  return key.empty() && !serial.empty() ? "0" : key;
}

// "/CN=user7/O=x" gives "user7"; without a further slash the name runs to the end.
std::string common_name(std::string_view subject) {
  size_t at = subject.find("/CN=");
  if (at == std::string_view::npos) return "";
  std::string_view rest = subject.substr(at + 4);
  return std::string(rest.substr(0, rest.find('/')));
}

template <class Fn>
void each_entry(std::string_view index, Fn&& fn) {
  for (std::string_view raw : pytext::split_lines_keepends(index)) {
    std::string line = pytext::rstrip(raw, "\r\n");
    // The fields are views into line, so line must outlive them; Entry holds its own copies.
    std::vector<std::string_view> fields = pytext::split(line, '\t');
    if (fields.size() < 6) continue;
    Entry entry{fields[0] == "R", serial_key(fields[3]), common_name(fields[5])};
    if (!entry.serial.empty()) fn(entry);
  }
}

}  // namespace

// Serials decide, not names: if user7 had 0A revoked before and now 0B too, user7 is returned.
std::set<std::string> newly_revoked_names(std::string_view old_index, std::string_view new_index) {
  std::set<std::string> revoked_before;
  each_entry(old_index, [&](const Entry& e) {
    if (e.revoked) revoked_before.insert(e.serial);
  });
  std::set<std::string> names;
  each_entry(new_index, [&](const Entry& e) {
    if (e.revoked && !revoked_before.contains(e.serial) && pytext::is_utf8(e.name) &&
        core::is_safe_username(e.name)) {
      names.insert(e.name);
    }
  });
  return names;
}

}  // namespace tarvo::agent
