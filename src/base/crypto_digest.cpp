/*
 * Computes digests, HMACs and random values with OpenSSL and reports its failures as CryptoError.
 * SHA-1 and MD5 reuse one digest context per thread, while one-shot SHA-256 and the keyed HMAC
 * class work on plain SHA-256 states on the stack. Tokens, UUIDs and random text are all built on
 * random_bytes(), which serves short requests from a block owned by the calling thread. A
 * process-wide fork counter tells each block when it has to be drawn afresh.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/crypto.hpp"

namespace tarvo::crypto {
namespace {

// One context per thread, set up afresh for every digest: making and freeing a context per
// call costs more than hashing a short text (the user lists hash one per listed user).
EVP_MD_CTX* thread_context() {
  // Ties the context to its thread: the destructor frees it when the thread ends.
  struct Owned {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Owned() { EVP_MD_CTX_free(context); }
  };
  thread_local Owned owned;
  // Tested on each call, because the initialiser runs once per thread: where the allocation
  // failed, the context stays null and every later call throws as well.
  if (!owned.context) throw CryptoError("message digest failed");
  return owned.context;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* context = thread_context();
  // Initialising resets the context, so nothing remains of an earlier digest, even one that failed
  // halfway.
  if (EVP_DigestInit_ex(context, md, nullptr) != 1 ||
      EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context, out, &len) != 1) {
    throw CryptoError("message digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // HMAC() takes the key length as an int; a longer key would be cut or turn negative in the cast
  // below.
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

constexpr std::size_t kShaBlock = 64;

}  // namespace

// The key's two padded blocks hashed once, kept as SHA-256's plain state: a copy of it per text
// costs no allocation, which copying a digest context of the providers' interface does.
// OpenSSL 3 keeps these low-level calls for this use, marked as deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct HmacSha256::State {
  SHA256_CTX inner;  // SHA-256 after the key XOR ipad block
  SHA256_CTX outer;  // SHA-256 after the key XOR opad block
  // Whoever holds these two states can sign without the key, so they are wiped like one. Copies of
  // an HmacSha256 share one State, and this runs when the last of them goes.
  ~State() { OPENSSL_cleanse(this, sizeof *this); }
};

HmacSha256::HmacSha256(std::string_view key) {
  // HMAC works on a key of exactly one block: a key over 64 bytes is replaced by its 32-byte
  // digest, and zeros then fill up to 64. A 64-byte key is taken as it is.
  std::string block = key.size() > kShaBlock ? sha256(key) : std::string(key);
  block.resize(kShaBlock, '\0');
  auto state = std::make_shared<State>();
  auto start = [&block](SHA256_CTX& context, unsigned char pad) {
    std::string padded = block;
    for (char& c : padded) c = static_cast<char>(static_cast<unsigned char>(c) ^ pad);
    bool ok =
        SHA256_Init(&context) == 1 && SHA256_Update(&context, padded.data(), padded.size()) == 1;
    // Wiped before the check, so that a failure leaves no key material behind either.
    OPENSSL_cleanse(padded.data(), padded.size());
    if (!ok) throw CryptoError("HMAC failed");
  };
  start(state->inner, 0x36);
  start(state->outer, 0x5c);
  OPENSSL_cleanse(block.data(), block.size());
  state_ = std::move(state);
}

// Hashes the data on top of the inner state, then that result on top of the outer state. Only a
// local copy of each state is advanced, so the shared ones stay at their starting point for the
// next text and can be read by several threads at once.
void HmacSha256::digest_into(std::string_view data, std::array<unsigned char, 32>& out) const {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  unsigned char inner[SHA256_DIGEST_LENGTH];
  SHA256_CTX work = state_->inner;
  bool ok = SHA256_Update(&work, data.data(), data.size()) == 1 && SHA256_Final(inner, &work) == 1;
  work = state_->outer;
  ok = ok && SHA256_Update(&work, inner, sizeof inner) == 1 && SHA256_Final(out.data(), &work) == 1;
  OPENSSL_cleanse(&work, sizeof work);
  OPENSSL_cleanse(inner, sizeof inner);
  if (!ok) throw CryptoError("HMAC failed");
}

std::string HmacSha256::digest(std::string_view data) const {
  std::array<unsigned char, 32> out;
  digest_into(data, out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// SHA-256's plain calls: a digest through the providers' interface looks the algorithm up again
// each time, which costs several times the hashing of a short text (one per listed user).
std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  const bool ok = SHA256_Init(&context) == 1 &&
                  SHA256_Update(&context, data.data(), data.size()) == 1 &&
                  SHA256_Final(out, &context) == 1;
  OPENSSL_cleanse(&context, sizeof context);
  if (!ok) throw CryptoError("message digest failed");
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}
#pragma GCC diagnostic pop
std::string sha256_hex(std::string_view data) {
  return to_hex(sha256(data));
}
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_ ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context is freed
    // here; freeing a null one does nothing.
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
// Finalising ends the context and only the constructor initialises it, so another message needs
// another object.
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
  std::string out(bytes.size() * 2, '\0');
  char* to = out.data();
  // Taken as unsigned char so that the shift gives an index from 0 to 15; a negative char would
  // index before the table. 0xAF gives "a", then "f".
  for (unsigned char c : bytes) {
    *to++ = digits[c >> 4];
    *to++ = digits[c & 0x0f];
  }
  return out;
}

namespace {

// Counts forks, so that a child never hands out bytes of its parent's block.
std::atomic<std::uint64_t> fork_generation{0};

// This thread's block of random bytes for short requests.
struct RandomBlock {
  static constexpr std::size_t kSize = 4096;
  static constexpr std::size_t kLargestServed = 64;
  std::array<unsigned char, kSize> bytes{};
  // Starts as used up, so the first take() draws a block.
  std::size_t used = kSize;
  std::uint64_t generation = 0;
  ~RandomBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  // `n` must not exceed kSize, since even a fresh block holds no more; random_bytes() passes at
  // most kLargestServed.
  void take(char* out, std::size_t n) {
    static std::once_flag watch_forks;
    // Registered before the first block is filled, so a fork after any fill raises the counter in
    // the child.
    std::call_once(watch_forks,
                   [] { pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); }); });
    const std::uint64_t now = fork_generation.load(std::memory_order_relaxed);
    // A request is never split over two blocks: with 4090 bytes used and 16 wanted, the last 6 are
    // given up and a new block is drawn.
    if (used + n > kSize || generation != now) {
      if (RAND_bytes(bytes.data(), static_cast<int>(kSize)) != 1) {
        throw CryptoError("no secure random bytes available");
      }
      // Set only after a successful draw, so a child whose draw failed still finds the block
      // outdated and tries again.
      used = 0;
      generation = now;
    }
    std::memcpy(out, bytes.data() + used, n);
    OPENSSL_cleanse(bytes.data() + used, n);
    used += n;
  }
};

}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes skip the block and the loop below and give an empty string.
  if (n > 0 && n <= RandomBlock::kLargestServed) {
    thread_local RandomBlock block;
    block.take(out.data(), n);
    return out;
  }
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes its length as an int, so larger requests go in several calls.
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

// The default 32 bytes encode to 44 characters with one "=", which leaves 43.
std::string token_urlsafe(size_t nbytes) {
  std::string text = urlsafe_b64encode(random_bytes(nbytes));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string uuid4() {
  std::string bytes = random_bytes(16);
  // The high half of the byte is replaced: 0x9C becomes 0x4C, so the third group begins with "4".
  // The next line leaves 8, 9, a or b at the start of the fourth.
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
  // With 62 characters the remainder is 4, so the four highest 32-bit values are rejected;
  // otherwise the first four characters would come up slightly more often. The limit is 64 bits
  // wide because it is 2^32 itself when the size is a power of two up to that.
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % size);
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    // Four bytes for each character still wanted, with 16 spare to cover four rejected values; if
    // more are rejected, the outer loop draws again.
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
  // CRYPTO_memcmp reads the same number of bytes from both texts, so the lengths must agree first.
  // This early return does reveal by its timing that they differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarvo::crypto
