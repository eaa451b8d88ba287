#pragma once
// PCRE2 regular expressions with UTF and UCP (\d, \s, \w follow Unicode like Python's re on
// str patterns). Compiled once, safe to use from many threads at once.
//
// A subject from outside may hold bytes that UTF-8 never holds: no call throws for them. Such a
// byte is matched by no part of a pattern (not by '.', nor by a negated class like [^x]): a
// search finds matches in the valid text around it, a full match or a match from the start is
// never found in such a subject. So a check that refuses what a search finds ("a character that
// is not allowed") refuses text that is not UTF-8 itself (pytext::is_utf8), or uses BYTES.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::regex {

enum Flags : uint32_t {
  NONE = 0,
  IGNORECASE = 1u << 0,
  MULTILINE = 1u << 1,
  DOTALL = 1u << 2,
  // Byte semantics: no UTF-8 check, \s and \d are ASCII only. For text that may not be UTF-8.
  BYTES = 1u << 3,
};

// One match: group 0 is the whole match; a group that took no part is empty (nullopt).
struct Match {
  std::vector<std::optional<std::string_view>> groups;
  size_t start = 0;  // byte offsets of group 0 in the subject
  size_t end = 0;

  std::string_view group(size_t i = 0) const {
    return i < groups.size() && groups[i] ? *groups[i] : std::string_view();
  }
  bool has(size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

class Regex {
 public:
  // Throws std::invalid_argument with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, uint32_t flags = NONE);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Python re.fullmatch: the whole subject must match (never a subject that is not UTF-8).
  std::optional<Match> fullmatch(std::string_view subject) const;
  // Python re.match: a match that starts at the beginning of the subject (never in a subject that
  // is not UTF-8).
  std::optional<Match> match(std::string_view subject) const;
  // Python re.search: the first match at or after byte offset `from` (within the valid text of a
  // subject that is not UTF-8).
  std::optional<Match> search(std::string_view subject, size_t from = 0) const;
  // Every non-overlapping match from left to right (Python re.finditer).
  std::vector<Match> find_all(std::string_view subject) const;
  // Python re.sub with a function: each match is replaced by what `replacement` returns.
  std::string sub(std::string_view subject,
                  const std::function<std::string(const Match&)>& replacement) const;

 private:
  // One match attempt with the pattern as compiled, or (`tolerant`) as compiled for text that is
  // not UTF-8. When `not_utf8` is given, a subject that is not UTF-8 sets it and gives nothing.
  std::optional<Match> run(bool tolerant, std::string_view subject, size_t from, uint32_t options,
                           bool* not_utf8) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Python re.fullmatch on a pattern compiled for this call.
bool fullmatch(std::string_view pattern, std::string_view subject, uint32_t flags = NONE);

}  // namespace tarvo::regex
