#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include "base/crypto.hpp"
#include "base/timeutil.hpp"

namespace tarvo::crypto::fernet {
namespace {

constexpr unsigned char VERSION = 0x80;
constexpr size_t HEADER_LEN = 1 + 8;  // version and timestamp
constexpr size_t IV_LEN = 16;
constexpr size_t BLOCK_LEN = 16;
constexpr size_t MAC_LEN = 32;
constexpr int64_t MAX_CLOCK_SKEW = 60;

struct Key {
  std::string signing;
  std::string encryption;
};

std::optional<Key> parse_key(std::string_view key) {
  const auto raw = urlsafe_b64decode(key);
  if (!raw || raw->size() != 32) return std::nullopt;
  return Key{raw->substr(0, 16), raw->substr(16)};
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw CryptoError("out of memory");
  return ctx;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// AES-128-CBC with PKCS7 padding.
std::string aes_encrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
  auto ctx = new_ctx();
  std::string out(plaintext.size() + BLOCK_LEN, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes(key), bytes(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1) {
    throw CryptoError("AES encryption failed");
  }
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

// Nothing when the padding is not valid.
std::optional<std::string> aes_decrypt(std::string_view key, std::string_view iv,
                                       std::string_view ciphertext) {
  auto ctx = new_ctx();
  std::string out(ciphertext.size() + BLOCK_LEN, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes(key), bytes(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1) {
    throw CryptoError("AES decryption failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

int64_t now_seconds() {
  return static_cast<int64_t>(std::floor(timeutil::now()));
}

}  // namespace

std::string generate_key() {
  return urlsafe_b64encode(random_bytes(32));
}

std::optional<std::string> encrypt_with_iv(std::string_view key, std::string_view plaintext,
                                           uint64_t time, std::string_view iv) {
  if (iv.size() != IV_LEN) throw std::invalid_argument("Fernet IV must be 16 bytes");
  if (plaintext.size() > INT32_MAX - 2 * BLOCK_LEN) {
    throw std::invalid_argument("Fernet plaintext too long");
  }
  const auto k = parse_key(key);
  if (!k) return std::nullopt;
  std::string data(1, static_cast<char>(VERSION));
  for (int shift = 56; shift >= 0; shift -= 8) {
    data.push_back(static_cast<char>((time >> shift) & 0xff));
  }
  data.append(iv);
  data.append(aes_encrypt(k->encryption, iv, plaintext));
  data.append(hmac_sha256(k->signing, data));
  return urlsafe_b64encode(data);
}

std::optional<std::string> encrypt(std::string_view key, std::string_view plaintext,
                                   std::optional<uint64_t> time) {
  const uint64_t stamp = time ? *time : static_cast<uint64_t>(std::max<int64_t>(0, now_seconds()));
  return encrypt_with_iv(key, plaintext, stamp, random_bytes(IV_LEN));
}

std::optional<std::string> decrypt(std::string_view key, std::string_view token,
                                   std::optional<int64_t> ttl) {
  const auto k = parse_key(key);
  if (!k) return std::nullopt;
  const auto data = urlsafe_b64decode(token);
  // At least one block of ciphertext, whole blocks only.
  if (!data || data->size() < HEADER_LEN + IV_LEN + BLOCK_LEN + MAC_LEN || data->size() > INT_MAX ||
      (data->size() - HEADER_LEN - IV_LEN - MAC_LEN) % BLOCK_LEN != 0 ||
      static_cast<unsigned char>((*data)[0]) != VERSION) {
    return std::nullopt;
  }
  if (ttl) {
    uint64_t stamp = 0;
    for (size_t i = 1; i < HEADER_LEN; ++i) {
      stamp = (stamp << 8) | static_cast<unsigned char>((*data)[i]);
    }
    const __int128 now = now_seconds();
    if (static_cast<__int128>(stamp) + *ttl < now) return std::nullopt;
    if (now + MAX_CLOCK_SKEW < static_cast<__int128>(stamp)) return std::nullopt;
  }
  const std::string_view all(*data);
  const std::string_view signed_part = all.substr(0, all.size() - MAC_LEN);
  if (!constant_time_equals(hmac_sha256(k->signing, signed_part), all.substr(signed_part.size()))) {
    return std::nullopt;
  }
  return aes_decrypt(k->encryption, all.substr(HEADER_LEN, IV_LEN),
                     signed_part.substr(HEADER_LEN + IV_LEN));
}

}  // namespace tarvo::crypto::fernet
