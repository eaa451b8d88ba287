/*
 * Reduces text to ASCII in two stages: ICU decomposes it, then a byte filter drops whatever is
 * still outside ASCII. The file-name function builds on that, joining words first and filtering
 * characters afterwards.
 */
#include "base/ascii_fold.hpp"

#include "base/pytext.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace tarvo::text {

std::string nfkd_ascii(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  std::string decomposed;
  if (U_SUCCESS(status)) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    nfkd->normalize(text, status).toUTF8String(decomposed);
  }
  if (U_FAILURE(status)) decomposed = std::string(utf8);
  std::string out;
  for (char c : decomposed) {
    // Each byte of a multi-byte UTF-8 sequence has its high bit set, so testing single bytes drops
    // whole characters: a decomposed "é" is 65 CC 81 and leaves "e".
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

std::string secure_filename(std::string_view name) {
  std::string ascii = nfkd_ascii(name);
  std::string joined;
  bool in_word = false;
  for (char c : ascii) {
    if (c == '/' || pytext::is_space(static_cast<unsigned char>(c))) {
      in_word = false;
      continue;
    }
    // Written only when a further word begins, so trailing blanks add no "_".
    if (!in_word && !joined.empty()) joined += '_';
    in_word = true;
    joined += c;
  }
  std::string kept;
  for (char c : joined) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.' || c == '-';
    if (safe) kept += c;
  }
  return pytext::strip(kept, "._");
}

}  // namespace tarvo::text
