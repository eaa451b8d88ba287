#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/crypto.hpp"

namespace tarvo::crypto {
namespace {

// One context per thread, set up afresh for every digest: making and freeing a context per
// call costs more than hashing a short text (the user lists hash one per listed user).
EVP_MD_CTX* thread_context() {
  struct Owned {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Owned() { EVP_MD_CTX_free(context); }
  };
  thread_local Owned owned;
  if (!owned.context) throw CryptoError("message digest failed");
  return owned.context;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* context = thread_context();
  if (EVP_DigestInit_ex(context, md, nullptr) != 1 ||
      EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context, out, &len) != 1) {
    throw CryptoError("message digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  if (key.size() > INT_MAX) throw std::invalid_argument("HMAC key too long");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    throw CryptoError("HMAC failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string sha256(std::string_view data) {
  return digest(EVP_sha256(), data);
}
std::string sha256_hex(std::string_view data) {
  return to_hex(sha256(data));
}
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_ ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw CryptoError("message digest failed");
  }
}
Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}
void Sha256Stream::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size()) != 1) {
    throw CryptoError("message digest failed");
  }
}
std::string Sha256Stream::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out, &len) != 1) {
    throw CryptoError("message digest failed");
  }
  return to_hex(std::string_view(reinterpret_cast<char*>(out), len));
}
std::string sha1(std::string_view data) {
  return digest(EVP_sha1(), data);
}
std::string sha1_hex(std::string_view data) {
  return to_hex(sha1(data));
}
std::string md5_hex(std::string_view data) {
  return to_hex(digest(EVP_md5(), data));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data);
}
std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return to_hex(hmac_sha256(key, data));
}
std::string hmac_sha1(std::string_view key, std::string_view data) {
  return hmac(EVP_sha1(), key, data);
}
std::string hmac_sha1_hex(std::string_view key, std::string_view data) {
  return to_hex(hmac_sha1(key, data));
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const size_t chunk = std::min<size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      throw CryptoError("no secure random bytes available");
    }
    done += chunk;
  }
  return out;
}

std::string token_hex(size_t nbytes) {
  return to_hex(random_bytes(nbytes));
}

std::string token_urlsafe(size_t nbytes) {
  std::string text = urlsafe_b64encode(random_bytes(nbytes));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string uuid4() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string random_text(size_t length, std::string_view alphabet) {
  if (alphabet.empty()) throw std::invalid_argument("random_text: empty alphabet");
  // Rejection sampling keeps every character equally likely: values at or above the largest
  // multiple of the alphabet size are drawn again.
  const uint64_t size = alphabet.size();
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % size);
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    const std::string pool = random_bytes(4 * (length - out.size()) + 16);
    for (size_t i = 0; i + 4 <= pool.size() && out.size() < length; i += 4) {
      uint32_t value = 0;
      for (size_t k = 0; k < 4; ++k) value = (value << 8) | static_cast<unsigned char>(pool[i + k]);
      if (value < limit) out.push_back(alphabet[value % size]);
    }
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarvo::crypto
