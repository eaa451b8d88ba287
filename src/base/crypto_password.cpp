#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "base/crypto.hpp"

namespace tarvo::crypto {
namespace {

constexpr uint64_t SCRYPT_N = 32768;
constexpr uint64_t SCRYPT_R = 8;
constexpr uint64_t SCRYPT_P = 1;
constexpr size_t SCRYPT_KEY_LEN = 64;
// The scrypt memory limit: at least 132 MiB, more for larger parameters up to the
// 132 * N * r * p bytes (within an int) that hashes of this form are checked with in Python.
constexpr uint64_t SCRYPT_MIN_MAXMEM = 132ull * 1024 * 1024;
constexpr size_t SALT_LEN = 16;

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Runs an OpenSSL KDF; nothing when it rejects the parameters.
std::optional<std::string> derive(const char* name, OSSL_PARAM* params, size_t key_len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  if (kdf == nullptr) throw CryptoError(std::string("no KDF ") + name);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) throw CryptoError("out of memory");
  std::string out(key_len, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), key_len, params) !=
      1) {
    return std::nullopt;
  }
  return out;
}

OSSL_PARAM octets(const char* key, std::string_view value) {
  // OpenSSL copies the buffer; a non-null pointer keeps empty values valid.
  static char empty = 0;
  return OSSL_PARAM_construct_octet_string(
      key, value.empty() ? &empty : const_cast<char*>(value.data()), value.size());
}

std::optional<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t n,
                                  uint64_t r, uint64_t p) {
  // Python's hashlib: N a power of two above 1, and the memory limit within an int.
  if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0) return std::nullopt;
  if (n > INT_MAX || r > INT_MAX || p > INT_MAX) return std::nullopt;
  const unsigned __int128 wanted = static_cast<unsigned __int128>(132) * n * r * p;
  if (wanted > INT_MAX) return std::nullopt;
  uint64_t maxmem = std::max<uint64_t>(SCRYPT_MIN_MAXMEM, static_cast<uint64_t>(wanted));
  OSSL_PARAM params[] = {
      octets(OSSL_KDF_PARAM_PASSWORD, password),
      octets(OSSL_KDF_PARAM_SALT, salt),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  return derive(OSSL_KDF_NAME_SCRYPT, params, SCRYPT_KEY_LEN);
}

std::optional<std::string> pbkdf2(std::string_view digest, std::string_view password,
                                  std::string_view salt, uint64_t iterations) {
  if (iterations == 0 || iterations > INT_MAX) return std::nullopt;
  const std::string digest_name(digest);
  EVP_MD* md = EVP_MD_fetch(nullptr, digest_name.c_str(), nullptr);
  if (md == nullptr) return std::nullopt;
  const int size = EVP_MD_get_size(md);
  EVP_MD_free(md);
  if (size <= 0) return std::nullopt;
  int pkcs5 = 1;  // PKCS5_PBKDF2_HMAC semantics: no lower bounds on salt or iterations
  OSSL_PARAM params[] = {
      octets(OSSL_KDF_PARAM_PASSWORD, password),
      octets(OSSL_KDF_PARAM_SALT, salt),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(digest_name.c_str()), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  return derive(OSSL_KDF_NAME_PBKDF2, params, static_cast<size_t>(size));
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A count written in ASCII digits.
std::optional<uint64_t> count(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The hex digest that `method` ("scrypt:N:r:p", "pbkdf2:digest:iterations", or a shorter form)
// gives for the password and salt; nothing when the method is not understood.
std::optional<std::string> hash_hex(std::string_view method, std::string_view salt,
                                    std::string_view password) {
  const auto args = split(method, ':');
  std::optional<std::string> key;
  if (args[0] == "scrypt") {
    if (args.size() == 1) {
      key = scrypt(password, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P);
    } else if (args.size() == 4) {
      const auto n = count(args[1]), r = count(args[2]), p = count(args[3]);
      if (!n || !r || !p) return std::nullopt;
      key = scrypt(password, salt, *n, *r, *p);
    }
  } else if (args[0] == "pbkdf2") {
    if (args.size() == 1) {
      key = pbkdf2("sha256", password, salt, DEFAULT_PBKDF2_ITERATIONS);
    } else if (args.size() == 2) {
      key = pbkdf2(args[1], password, salt, DEFAULT_PBKDF2_ITERATIONS);
    } else if (args.size() == 3) {
      const auto iterations = count(args[2]);
      if (!iterations) return std::nullopt;
      key = pbkdf2(args[1], password, salt, *iterations);
    }
  }
  if (!key) return std::nullopt;
  return to_hex(*key);
}

}  // namespace

std::string generate_password_hash(std::string_view password) {
  const std::string salt = random_text(SALT_LEN, SALT_CHARS);
  const auto key = scrypt(password, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P);
  if (!key) throw CryptoError("scrypt failed");
  return "scrypt:" + std::to_string(SCRYPT_N) + ":" + std::to_string(SCRYPT_R) + ":" +
         std::to_string(SCRYPT_P) + "$" + salt + "$" + to_hex(*key);
}

bool check_password_hash(std::string_view pwhash, std::string_view password) {
  // "method$salt$hash": the hash part is everything after the second "$".
  const size_t first = pwhash.find('$');
  if (first == std::string_view::npos) return false;
  const size_t second = pwhash.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  try {
    const auto computed =
        hash_hex(pwhash.substr(0, first), pwhash.substr(first + 1, second - first - 1), password);
    return computed && constant_time_equals(*computed, pwhash.substr(second + 1));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tarvo::crypto
