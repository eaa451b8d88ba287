#include <openssl/evp.h>

#include "base/crypto.hpp"

namespace tarvo::crypto {
namespace {

constexpr size_t KEY_LEN = 32;
constexpr size_t KEY_TEXT_LEN = 44;

}  // namespace

std::string generate_wg_private_key() {
  std::string key = random_bytes(KEY_LEN);
  key[0] = static_cast<char>(static_cast<unsigned char>(key[0]) & 248);
  key[31] = static_cast<char>((static_cast<unsigned char>(key[31]) & 127) | 64);
  return b64encode(key);
}

std::optional<std::string> wg_public_key(std::string_view private_key) {
  if (private_key.size() != KEY_TEXT_LEN) return std::nullopt;
  const auto raw = b64decode_strict(private_key);
  if (!raw || raw->size() != KEY_LEN) return std::nullopt;
  // OpenSSL clamps the scalar itself, as `wg pubkey` does.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), KEY_LEN);
  if (pkey == nullptr) throw CryptoError("X25519 key setup failed");
  unsigned char pub[KEY_LEN];
  size_t len = sizeof(pub);
  const int ok = EVP_PKEY_get_raw_public_key(pkey, pub, &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != KEY_LEN) throw CryptoError("X25519 public key failed");
  return b64encode(std::string_view(reinterpret_cast<char*>(pub), len));
}

bool is_valid_wg_key(std::string_view key) {
  if (key.size() != KEY_TEXT_LEN) return false;
  const auto raw = b64decode_strict(key);
  return raw && raw->size() == KEY_LEN;
}

}  // namespace tarvo::crypto
