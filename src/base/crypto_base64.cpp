/*
 * Converts between bytes and Base64 in the standard and URL-safe alphabets. The padded encoders go
 * through EVP_EncodeBlock, while the unpadded one packs the bits itself, straight into the
 * caller's string. The public decoders share one state machine, steered by a strict flag; the
 * URL-safe decoder first maps its two special characters back to the standard ones.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>

#include "base/crypto.hpp"

namespace tarvo::crypto {
namespace {

// Cannot clash with a decoded value, as those run from 0 to 63.
constexpr unsigned char NOT_BASE64 = 0xff;

// Has an entry for every possible byte, so a lookup by unsigned char needs no range check.
constexpr std::array<unsigned char, 256> decode_table() {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = NOT_BASE64;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
  return table;
}
constexpr auto DECODE = decode_table();

// Python's binascii.a2b_base64 over the standard alphabet. Strict: only alphabet characters,
// no leading padding, padding only at the end and complete, nothing after it (a stray "="
// after a whole group is let through, as Python does). Lenient: other characters are
// skipped and decoding stops at the first complete padding.
std::optional<std::string> a2b_base64(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  bool padding_started = false;
  // Bits of the last character not yet written out: six after the first of a group, four after the
  // second, two after the third.
  unsigned char left = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '=') {
      padding_started = true;
      if (strict && i == 0) return std::nullopt;  // leading padding
      // Padding counts only after two data characters of a group; before that the "=" is passed
      // over and pads stays as it is. "QQ==" ends at its second "=" (2 + 2), "QUI=" at its first
      // (3 + 1).
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        if (strict && i + 1 < text.size()) return std::nullopt;  // data after the padding
        return out;
      }
      continue;
    }
    const unsigned char v = DECODE[ch];
    if (v == NOT_BASE64) {
      if (strict) return std::nullopt;
      continue;
    }
    if (strict && padding_started) return std::nullopt;  // data between padding characters
    // Only "=" characters without data between them add up, so in lenient decoding "QQ=I" carries
    // on with the group.
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = v;
        quad_pos = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2) | (v >> 4)));
        left = v & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (v >> 2)));
        left = v & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | v));
        quad_pos = 0;
        break;
    }
  }
  // Bytes already collected are given up too: "QUJDRA" gives nothing, while "QUJDRA==" gives
  // "ABCD".
  if (quad_pos != 0) return std::nullopt;  // a final group without its padding
  return out;
}

}  // namespace

std::string b64encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in whole 3-byte groups of at most ~768 MiB.
  constexpr size_t CHUNK = (INT_MAX / 4) / 3 * 3;
  if (bytes.size() <= CHUNK) {
    // One block, written in place (with room for the NUL that EVP_EncodeBlock adds).
    out.resize((bytes.size() + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    if (written < 0) throw CryptoError("Base64 encoding failed");
    // The returned length leaves out the NUL, so this cuts it off.
    out.resize(static_cast<size_t>(written));
    return out;
  }
  out.reserve((bytes.size() + 2) / 3 * 4);
  // CHUNK is a multiple of 3, so no part but the last can carry "=" and the joined parts read like
  // one encoding.
  for (size_t pos = 0; pos < bytes.size(); pos += CHUNK) {
    const size_t n = std::min(CHUNK, bytes.size() - pos);
    std::string part((n + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(part.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                        static_cast<int>(n));
    if (written < 0) throw CryptoError("Base64 encoding failed");
    out.append(part.data(), static_cast<size_t>(written));
  }
  return out;
}

std::string urlsafe_b64encode(std::string_view bytes) {
  std::string out = b64encode(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

void append_urlsafe_b64_unpadded(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t at = out.size();
  // The length without padding, rounded up: 1 byte takes 2 characters, 2 take 3 and 3 take 4. The
  // resize may move the string's storage, so the write pointer is taken after it and `bytes` must
  // not point into `out`.
  out.resize(at + (bytes.size() * 4 + 2) / 3);
  char* to = out.data() + at;
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  for (; left >= 3; left -= 3, from += 3) {
    const unsigned group = (from[0] << 16) | (from[1] << 8) | from[2];
    *to++ = kAlphabet[(group >> 18) & 63];
    *to++ = kAlphabet[(group >> 12) & 63];
    *to++ = kAlphabet[(group >> 6) & 63];
    *to++ = kAlphabet[group & 63];
  }
  if (left > 0) {
    // Absent bytes count as zero bits: one byte fills 8 of the 12 bits of two characters, two
    // bytes 16 of the 18 bits of three.
    const unsigned group = (from[0] << 16) | (left > 1 ? from[1] << 8 : 0);
    *to++ = kAlphabet[(group >> 18) & 63];
    *to++ = kAlphabet[(group >> 12) & 63];
    if (left > 1) *to++ = kAlphabet[(group >> 6) & 63];
  }
}

std::optional<std::string> b64decode_strict(std::string_view text) {
  return a2b_base64(text, true);
}

std::optional<std::string> b64decode(std::string_view text) {
  return a2b_base64(text, false);
}

std::optional<std::string> urlsafe_b64decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Unpadded text, such as append_urlsafe_b64_unpadded() writes, needs its "=" put back first:
  // "QQ" gives nothing, "QQ==" gives "A".
  return a2b_base64(standard, false);
}

}  // namespace tarvo::crypto
