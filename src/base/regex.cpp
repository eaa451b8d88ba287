#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>
#include <stdexcept>

namespace tarvo::regex {
namespace {

using Code = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;

Code compile(std::string_view pattern, uint32_t options) {
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                          &err, &err_offset, nullptr),
            pcre2_code_free);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad regular expression at " + std::to_string(err_offset) + ": " +
                                reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  return code;
}

// What PCRE2 answers for a subject that is not UTF-8, or an offset inside a character.
bool utf_error(int rc) {
  return (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) ||
         rc == PCRE2_ERROR_BADUTFOFFSET;
}

}  // namespace

// Text that is UTF-8 (nearly all) is matched by the code compiled at once, as fast as PCRE2
// goes, its check of the subject included. Only a subject that fails that check meets the second
// code, compiled on first need with PCRE2_MATCH_INVALID_UTF: in it a bad byte is matched by no
// item of the pattern, a barrier no match crosses.
struct Regex::Impl {
  Code code{nullptr, pcre2_code_free};
  uint32_t group_count = 0;
  std::string pattern;
  uint32_t options = 0;
  std::once_flag tolerant_once;
  Code tolerant{nullptr, pcre2_code_free};

  const pcre2_code* tolerant_code() {
    std::call_once(tolerant_once,
                   [this] { tolerant = compile(pattern, options | PCRE2_MATCH_INVALID_UTF); });
    return tolerant.get();
  }
};

Regex::Regex(std::string_view pattern, uint32_t flags) : impl_(std::make_unique<Impl>()) {
  uint32_t options = (flags & BYTES) ? 0 : (PCRE2_UTF | PCRE2_UCP);
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  impl_->code = compile(pattern, options);
  pcre2_pattern_info(impl_->code.get(), PCRE2_INFO_CAPTURECOUNT, &impl_->group_count);
  if (!(flags & BYTES)) {
    impl_->pattern = pattern;
    impl_->options = options;
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::run(bool tolerant, std::string_view subject, size_t from,
                                uint32_t options, bool* not_utf8) const {
  const pcre2_code* code = tolerant ? impl_->tolerant_code() : impl_->code.get();
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                       options, data.get(), nullptr);
  if (rc < 0) {
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (not_utf8 && utf_error(rc)) {
      *not_utf8 = true;
      return std::nullopt;
    }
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

// A subject that is not UTF-8 never matches whole, nor from its start: no match holds a bad byte
// (and over such text PCRE2 would anchor at the valid stretches around the bad bytes).
std::optional<Match> Regex::fullmatch(std::string_view subject) const {
  bool not_utf8 = false;
  return run(false, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, &not_utf8);
}

std::optional<Match> Regex::match(std::string_view subject) const {
  bool not_utf8 = false;
  return run(false, subject, 0, PCRE2_ANCHORED, &not_utf8);
}

std::optional<Match> Regex::search(std::string_view subject, size_t from) const {
  if (from > subject.size()) return std::nullopt;
  bool not_utf8 = false;
  auto m = run(false, subject, from, 0, &not_utf8);
  if (not_utf8) return run(true, subject, from, 0, nullptr);
  return m;
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t pos = 0;
  // The subject's UTF-8 is checked by the first search only, not again at every match; a subject
  // that fails the check is searched through the code for such text.
  bool not_utf8 = false;
  bool tolerant = false;
  uint32_t options = 0;
  while (pos <= subject.size()) {
    auto m = run(tolerant, subject, pos, options, tolerant ? nullptr : &not_utf8);
    if (not_utf8 && !tolerant) {
      tolerant = true;
      continue;
    }
    options = PCRE2_NO_UTF_CHECK;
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
