#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "base/pytext.hpp"

namespace tarvo::regex {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  uint32_t group_count = 0;
  bool bytes = false;  // compiled with BYTES
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, uint32_t flags) : impl_(std::make_unique<Impl>()) {
  // Text from outside may hold bytes that are not UTF-8: they are matched by nothing (a barrier
  // no match crosses) instead of failing the whole search.
  uint32_t options = (flags & BYTES) ? 0 : (PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
  impl_->bytes = (flags & BYTES) != 0;
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &err, &err_offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad regular expression at " + std::to_string(err_offset) + ": " +
                                reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->group_count);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::run(std::string_view subject, size_t from, uint32_t options) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), pcre2_match_data_free);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       from, options, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    throw std::runtime_error(std::string("regular expression failed: ") +
                             reinterpret_cast<const char*>(buf));
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  Match m;
  m.groups.resize(impl_->group_count + 1);
  for (uint32_t i = 0; i <= impl_->group_count; ++i) {
    if (i < static_cast<uint32_t>(rc) && ov[2 * i] != PCRE2_UNSET) {
      m.groups[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
  }
  m.start = ov[0];
  m.end = ov[1];
  return m;
}

// Over text that is not UTF-8, PCRE2 matches each valid stretch on its own: an anchored match may
// begin after leading bad bytes, and an end-anchored one end before trailing ones. A match never
// holds a bad byte, so a full match must reach both ends, and a match from the start is one only
// when the rest of the subject is UTF-8 too.
std::optional<Match> Regex::fullmatch(std::string_view subject) const {
  auto m = run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  if (m && (m->start != 0 || m->end != subject.size())) return std::nullopt;
  return m;
}

std::optional<Match> Regex::match(std::string_view subject) const {
  auto m = run(subject, 0, PCRE2_ANCHORED);
  if (!m || impl_->bytes) return m;
  if (m->start != 0 || !pytext::is_utf8(subject.substr(m->end))) return std::nullopt;
  return m;
}

std::optional<Match> Regex::search(std::string_view subject, size_t from) const {
  if (from > subject.size()) return std::nullopt;
  return run(subject, from, 0);
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = run(subject, pos, 0);
    if (!m) break;
    out.push_back(*m);
    if (m->end == m->start) {
      // An empty match: step over one whole UTF-8 character.
      pos = m->end + 1;
      while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80)
        ++pos;
    } else {
      pos = m->end;
    }
  }
  return out;
}

std::string Regex::sub(std::string_view subject,
                       const std::function<std::string(const Match&)>& replacement) const {
  std::string out;
  size_t copied = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(copied, m.start - copied));
    out += replacement(m);
    copied = m.end;
  }
  out.append(subject.substr(copied));
  return out;
}

bool fullmatch(std::string_view pattern, std::string_view subject, uint32_t flags) {
  return Regex(pattern, flags).fullmatch(subject).has_value();
}

}  // namespace tarvo::regex
