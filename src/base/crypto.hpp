#pragma once
// Hashes, MACs, secure random, Base64, password hashes, Fernet tokens and WireGuard keys, over
// OpenSSL 3. Byte strings are std::string (any bytes); all functions are thread-safe.
//
// Errors: input that is not valid (bad Base64, a forged or expired token, a malformed key or
// password hash) gives std::nullopt or false, never an exception. CryptoError is thrown only
// when OpenSSL itself fails (out of memory, no random source); std::invalid_argument only for
// a programming error named at the function.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvo::crypto {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Digests and MACs (raw bytes, or lower-case hex with the _hex forms) ----
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha1(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string md5_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string hmac_sha1(std::string_view key, std::string_view data);
std::string hmac_sha1_hex(std::string_view key, std::string_view data);

// HMAC-SHA256 under one key that signs many texts (session cookies): the key's padded blocks
// are hashed once, each text costs two short digests. digest() equals hmac_sha256(key, data).
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  std::string digest(std::string_view data) const;
  // The same 32 bytes, written into `out`.
  void digest_into(std::string_view data, std::array<unsigned char, 32>& out) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

// SHA-256 of data that comes in pieces (a file read block by block), in constant memory.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  // The lower-case hex digest of everything given; the stream is finished afterwards.
  std::string hex_digest();

 private:
  void* context_;
};

// Lower-case hex of bytes (Python bytes.hex()).
std::string to_hex(std::string_view bytes);

// ---- Secure random ----
// Short requests (tokens) are served from a block drawn from OpenSSL's generator per thread,
// each byte handed out once and wiped from the block; a forked child draws a block of its own.
std::string random_bytes(size_t n);
// Python secrets.token_hex(n): 2n hex digits.
std::string token_hex(size_t nbytes = 32);
// Python secrets.token_urlsafe(n): URL-safe Base64 of n random bytes without "=" padding.
std::string token_urlsafe(size_t nbytes = 32);
// Python str(uuid.uuid4()): a random version-4 UUID, 36 lower-case characters in groups of
// 8-4-4-4-12 joined by "-".
std::string uuid4();
// `length` characters drawn uniformly from the bytes of `alphabet` (Python secrets.choice per
// character). Throws std::invalid_argument when the alphabet is empty.
std::string random_text(size_t length, std::string_view alphabet);

// Letters and digits, the alphabet of password-hash salts.
inline constexpr std::string_view SALT_CHARS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Equal texts, in time that does not depend on where they differ (Python
// hmac.compare_digest). Texts of different lengths are unequal.
bool constant_time_equals(std::string_view a, std::string_view b);

// ---- Base64 ----
// Standard alphabet with "=" padding.
std::string b64encode(std::string_view bytes);
// "-" and "_" for "+" and "/", with "=" padding (Python base64.urlsafe_b64encode).
std::string urlsafe_b64encode(std::string_view bytes);
// urlsafe_b64encode() without its "=" padding, appended to `out` (signed cookies and tokens).
void append_urlsafe_b64_unpadded(std::string& out, std::string_view bytes);
// Python base64.b64decode(s, validate=True): only the standard alphabet and correct padding.
std::optional<std::string> b64decode_strict(std::string_view text);
// Python base64.b64decode(s) without validate: characters outside the standard alphabet
// ("-" and "_" included) are skipped, decoding stops at the first complete padding, and a
// final group left incomplete gives nothing.
std::optional<std::string> b64decode(std::string_view text);
// Python base64.urlsafe_b64decode(s): characters outside the alphabet are skipped ("+" and
// "/" are taken as well as "-" and "_"); padding must be complete.
std::optional<std::string> urlsafe_b64decode(std::string_view text);

// ---- Password hashes in the "method$salt$hex" form ----
// Iterations of "pbkdf2[:digest]" hashes that name none: werkzeug's current default (its
// releases before 3.1 used 600,000, before 2.3 260,000; it never writes such hashes itself).
inline constexpr int DEFAULT_PBKDF2_ITERATIONS = 1'000'000;

// "scrypt:32768:8:1$<16 letters and digits>$<128 hex digits>".
std::string generate_password_hash(std::string_view password);
// Checks "scrypt[:N:r:p]$salt$hex" and "pbkdf2[:digest[:iterations]]$salt$hex" (digest
// sha256 when not named). False for a wrong password or any malformed hash; never throws.
bool check_password_hash(std::string_view pwhash, std::string_view password);

// ---- Fernet tokens (version 0x80, AES-128-CBC, HMAC-SHA256, URL-safe Base64) ----
namespace fernet {

// URL-safe Base64 of 32 random bytes: 16 signing, then 16 encryption.
std::string generate_key();
// A token for `plaintext` stamped with `time` (epoch seconds; now when not given). Nothing
// when the key is not URL-safe Base64 of 32 bytes.
std::optional<std::string> encrypt(std::string_view key, std::string_view plaintext,
                                   std::optional<uint64_t> time = std::nullopt);
// As encrypt, with a given 16-byte IV: for reproducing known tokens in tests only. Throws
// std::invalid_argument for an IV of another length (encrypt too for plaintext over 2 GiB).
std::optional<std::string> encrypt_with_iv(std::string_view key, std::string_view plaintext,
                                           uint64_t time, std::string_view iv);
// The plaintext of a token, or nothing when the key or token is not valid, the signature
// does not match, or (with a ttl in seconds) the token is older than ttl or stamped more than
// 60 seconds ahead of now.
std::optional<std::string> decrypt(std::string_view key, std::string_view token,
                                   std::optional<int64_t> ttl = std::nullopt);

}  // namespace fernet

// ---- WireGuard keys (X25519, standard Base64 of 32 bytes) ----
// A fresh private key, clamped as `wg genkey` does.
std::string generate_wg_private_key();
// The public key of a private key (`wg pubkey`); nothing when it is not a valid key.
std::optional<std::string> wg_public_key(std::string_view private_key);
// 44 characters of standard Base64 that decode to 32 bytes.
bool is_valid_wg_key(std::string_view key);

}  // namespace tarvo::crypto
