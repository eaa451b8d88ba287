#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/timeutil.hpp"
#include "support/tools.hpp"

namespace tarvo::crypto::fernet {
namespace {

// The published test vector of the token format.
constexpr const char* SPEC_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* SPEC_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU"
    "4IwqDA==";
constexpr uint64_t SPEC_TIME = 499162800;

std::string iota_iv() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv.push_back(static_cast<char>(i));
  return iv;
}

class Fernet : public ::testing::Test {
 protected:
  void TearDown() override { timeutil::use_system_clock(); }
};

TEST_F(Fernet, ReproducesTheSpecVector) {
  EXPECT_EQ(encrypt_with_iv(SPEC_KEY, "hello", SPEC_TIME, iota_iv()), SPEC_TOKEN);
  EXPECT_EQ(decrypt(SPEC_KEY, SPEC_TOKEN), "hello");
  timeutil::use_manual_clock(SPEC_TIME + 60);
  EXPECT_EQ(decrypt(SPEC_KEY, SPEC_TOKEN, 60), "hello");
}

TEST_F(Fernet, RoundTripsAnyBytes) {
  const std::string key = generate_key();
  ASSERT_EQ(key.size(), 44u);
  EXPECT_EQ(urlsafe_b64decode(key)->size(), 32u);
  EXPECT_NE(generate_key(), key);
  for (const std::string& plaintext : {std::string(), std::string("x"), std::string(16, 'b'),
                                       std::string("\0\xff\x80", 3), std::string(1000, 'z')}) {
    const auto token = encrypt(key, plaintext);
    ASSERT_TRUE(token);
    EXPECT_EQ(decrypt(key, *token), plaintext);
    EXPECT_EQ(decrypt(key, *token, 60), plaintext);
  }
  // A fresh IV each time.
  EXPECT_NE(encrypt(key, "same", 1), encrypt(key, "same", 1));
}

TEST_F(Fernet, StampsTheClockTime) {
  timeutil::use_manual_clock(SPEC_TIME + 0.9);
  const auto token = encrypt(SPEC_KEY, "hello");
  ASSERT_TRUE(token);
  const auto data = urlsafe_b64decode(*token);
  EXPECT_EQ(data->substr(0, 9), urlsafe_b64decode(SPEC_TOKEN)->substr(0, 9));
}

TEST_F(Fernet, TtlAndClockSkew) {
  const uint64_t t = 1700000000;
  const auto token = *encrypt(SPEC_KEY, "data", t);
  struct Case {
    double now;
    std::optional<int64_t> ttl;
    bool valid;
  } cases[] = {
      {t + 60.0, 60, true},           // exactly ttl old
      {t + 61.0, 60, false},          // older than ttl
      {t + 60.99, 60, true},          // fractions of a second are dropped
      {t + 1e6, std::nullopt, true},  // no ttl: age does not matter
      {t - 60.0, 60, true},           // stamped up to 60 s ahead
      {t - 61.0, 60, false},          // further ahead
      {t - 1e6, std::nullopt, true},
  };
  for (const auto& c : cases) {
    timeutil::use_manual_clock(c.now);
    EXPECT_EQ(decrypt(SPEC_KEY, token, c.ttl).has_value(), c.valid) << c.now - t;
  }
}

TEST_F(Fernet, BadKeysGiveNothing) {
  for (const char* key : {
           "", "short",
           "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",   // padding missing
           "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYQ==",  // 31 bytes
           "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh",  // 33 bytes
       }) {
    EXPECT_FALSE(encrypt(key, "x", 1)) << key;
    EXPECT_FALSE(decrypt(key, SPEC_TOKEN)) << key;
  }
  EXPECT_FALSE(decrypt(generate_key(), SPEC_TOKEN));  // the wrong key
}

TEST_F(Fernet, TamperedTokensGiveNothing) {
  const std::string data = *urlsafe_b64decode(SPEC_TOKEN);
  for (size_t i = 0; i < data.size(); ++i) {
    std::string changed = data;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(decrypt(SPEC_KEY, urlsafe_b64encode(changed))) << "byte " << i;
  }
  EXPECT_FALSE(decrypt(SPEC_KEY, urlsafe_b64encode(data.substr(0, data.size() - 1))));
  EXPECT_FALSE(decrypt(SPEC_KEY, urlsafe_b64encode(data + std::string(16, 'a'))));
  EXPECT_FALSE(decrypt(SPEC_KEY, urlsafe_b64encode(data.substr(0, 9))));
  EXPECT_FALSE(decrypt(SPEC_KEY, ""));
  EXPECT_FALSE(decrypt(SPEC_KEY, "%%%%"));
  EXPECT_FALSE(decrypt(SPEC_KEY, std::string(SPEC_TOKEN).substr(0, 98)));  // padding cut
}

// Tokens correctly signed (so they pass the MAC) whose body is still unusable.
TEST_F(Fernet, SignedButMalformedBodiesGiveNothing) {
  const std::string raw = *urlsafe_b64decode(SPEC_KEY);
  const std::string signing = raw.substr(0, 16), encryption = raw.substr(16);
  const std::string header = std::string("\x80\0\0\0\0\x1d\xc0\x9e\xb0", 9);
  auto sign = [&](const std::string& body) {
    return urlsafe_b64encode(body + hmac_sha256(signing, body));
  };
  // One block whose plaintext ends in 0x00: not valid padding.
  const std::string iv = iota_iv(), block(16, '\0');
  unsigned char cipher[32];
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(encryption.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, cipher, &len,
                              reinterpret_cast<const unsigned char*>(block.data()), 16),
            1);
  EVP_CIPHER_CTX_free(ctx);
  ASSERT_EQ(len, 16);
  const std::string bad_padding(reinterpret_cast<char*>(cipher), 16);

  const std::string bodies[] = {
      header + iota_iv() + bad_padding,
      header + iota_iv() + bad_padding.substr(0, 5),  // not whole blocks
      header + iota_iv(),                             // no ciphertext
      header + iota_iv().substr(0, 7),                // short IV
      header,
      std::string("\x81") + header.substr(1) + iota_iv() + bad_padding,  // other version
  };
  for (const auto& body : bodies) EXPECT_FALSE(decrypt(SPEC_KEY, sign(body))) << body.size();
}

constexpr const char* PYTHON_FERNET = R"(
import sys
from cryptography.fernet import Fernet
key, token = sys.argv[1].split(",")
f = Fernet(key)
print(f.decrypt(token).hex(), f.encrypt(b"from python \x00\xff").decode())
)";

TEST_F(Fernet, AgreesWithPythonCryptography) {
  if (!tarvo::testing::python_has("cryptography")) GTEST_SKIP() << "no python3 cryptography";
  const std::string key = generate_key();
  const std::string plaintext("secret \0\x80 text", 14);
  const auto out =
      tarvo::testing::python_output(PYTHON_FERNET, {key + "," + *encrypt(key, plaintext)});
  ASSERT_TRUE(out);
  const size_t space = out->find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(tarvo::testing::unhex(out->substr(0, space)), plaintext);
  std::string token = out->substr(space + 1);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  EXPECT_EQ(decrypt(key, token, 60), std::string("from python \0\xff", 14));
}

}  // namespace
}  // namespace tarvo::crypto::fernet
