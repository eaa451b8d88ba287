#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/crypto.hpp"
#include "support/tools.hpp"

namespace tarvo::crypto {
namespace {

TEST(PasswordHash, GeneratesScryptThatVerifies) {
  const std::string hash = generate_password_hash("correct horse");
  EXPECT_THAT(hash, ::testing::MatchesRegex("scrypt:32768:8:1\\$[A-Za-z0-9]{16}\\$[0-9a-f]{128}"));
  EXPECT_TRUE(check_password_hash(hash, "correct horse"));
  EXPECT_FALSE(check_password_hash(hash, "correct horse "));
  EXPECT_FALSE(check_password_hash(hash, ""));
  EXPECT_NE(generate_password_hash("correct horse"), hash);  // fresh salt each time

  const std::string empty = generate_password_hash("");
  EXPECT_TRUE(check_password_hash(empty, ""));
  EXPECT_FALSE(check_password_hash(empty, "x"));
}

// Fixed vectors from Python's hashlib.scrypt / hashlib.pbkdf2_hmac.
TEST(PasswordHash, VerifiesKnownHashes) {
  const std::string scrypt_hex =
      "ca27cd3a25c6ade3cfdb30759dc70ae5844b322a9e57e9f6b8633a6cbc7da3f5"
      "fe9b620ae46e53ac264258c13c94893f706f3a9228daebe3473d99176c3faf2e";
  struct Case {
    std::string hash, password;
  } cases[] = {
      {"scrypt:32768:8:1$Zq3rYf8LmN2pXw7K$" + scrypt_hex, "correct horse"},
      {"scrypt$Zq3rYf8LmN2pXw7K$" + scrypt_hex, "correct horse"},  // 32768:8:1 implied
      // RFC 7914's first vector: empty password and salt, N=16, r=1, p=1.
      {"scrypt:16:1:1$$77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069d"
       "ed0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906",
       ""},
      {"pbkdf2:sha256:1000$aB3dE6gH$256d4c65d170bd3cf210407316b5e98898a9bec06eec8b67afb46ecbf624f"
       "cb6",
       "correct horse"},
      {"pbkdf2:sha512:1000$aB3dE6gH$23b2933fe760d3ed27916f490366c6b9b9ec61a024e0aec0d10b07931cf651"
       "850715b60c86853ba6090c4b4bbfd453104e94ba7bdd4682d1c16e002dbcb11de3",
       "p\xc3\xa4ssw\xc3\xb6rd"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(check_password_hash(c.hash, c.password)) << c.hash;
    EXPECT_FALSE(check_password_hash(c.hash, c.password + "x")) << c.hash;
  }
}

// No iteration count: the default of 1,000,000 (slow, so only the matching password).
TEST(PasswordHash, Pbkdf2WithoutCountUsesDefault) {
  const std::string hex = "796395e306c4b47a816a38aa2b745cfed169fc6dff3839b17ddd3f3daecd8040";
  EXPECT_TRUE(check_password_hash("pbkdf2:sha256$aB3dE6gH$" + hex, "correct horse"));
  EXPECT_TRUE(check_password_hash("pbkdf2$aB3dE6gH$" + hex, "correct horse"));
}

TEST(PasswordHash, MalformedHashesAreFalse) {
  const std::string hex64(64, 'a');
  const std::string good =
      "pbkdf2:sha256:1000$aB3dE6gH$"
      "256d4c65d170bd3cf210407316b5e98898a9bec06eec8b67afb46ecbf624fcb6";
  const std::string bad[] = {
      "",
      "plain",
      "pbkdf2:sha256:1000$aB3dE6gH",  // no hash part
      "md5$salt$" + hex64,
      "bcrypt:12$salt$" + hex64,
      "scrypt:$salt$" + hex64,
      "scrypt:16384:8$salt$" + hex64,  // two of three parameters
      "scrypt:16384:8:1:1$salt$" + hex64,
      "scrypt:x:8:1$salt$" + hex64,
      "scrypt:1:8:1$salt$" + hex64,         // N must be a power of two above 1
      "scrypt:3000:8:1$salt$" + hex64,      // not a power of two
      "scrypt:16384:0:1$salt$" + hex64,     // r of zero
      "scrypt:16384:8:0$salt$" + hex64,     // p of zero
      "scrypt:16777216:8:1$salt$" + hex64,  // beyond the memory limit
      "scrypt:-16384:8:1$salt$" + hex64,
      "pbkdf2:nosuchdigest:1000$salt$" + hex64,
      "pbkdf2:$salt$" + hex64,
      "pbkdf2:sha256:0$salt$" + hex64,
      "pbkdf2:sha256:1e3$salt$" + hex64,
      "pbkdf2:sha256:1000:1$salt$" + hex64,
      "pbkdf2:sha256:99999999999999999999$salt$" + hex64,
      "pbkdf2:shake128:1000$salt$" + hex64,  // an extendable-output digest
      // The right digest in another form is still a mismatch.
      "pbkdf2:sha256:1000$aB3dE6gH$"
      "256D4C65D170BD3CF210407316B5E98898A9BEC06EEC8B67AFB46ECBF624FCB6",
      good + "0",
      good + "$",
      good.substr(0, good.size() - 1),
      "pbkdf2:sha256:1000$aB3dE6gH$$" + good.substr(good.rfind('$') + 1),
  };
  for (const auto& hash : bad) EXPECT_FALSE(check_password_hash(hash, "correct horse")) << hash;
  EXPECT_TRUE(check_password_hash(good, "correct horse"));
}

// A salt may hold any characters but "$"; the hash part is all after the second "$".
TEST(PasswordHash, SaltIsTakenAsUtf8Bytes) {
  constexpr const char* script = R"(
import hashlib, sys
salt = "s\u00e4lt:x"
print(salt.encode().hex(), hashlib.pbkdf2_hmac("sha256", b"pw", salt.encode(), 10).hex())
)";
  if (!tarvo::testing::on_path("python3")) GTEST_SKIP() << "python3 not on PATH";
  const auto out = tarvo::testing::python_output(script);
  ASSERT_TRUE(out);
  std::istringstream in(*out);
  std::string salt_hex, key_hex;
  in >> salt_hex >> key_hex;
  const std::string hash = "pbkdf2:sha256:10$" + tarvo::testing::unhex(salt_hex) + "$" + key_hex;
  EXPECT_TRUE(check_password_hash(hash, "pw"));
}

constexpr const char* PYTHON_HASHES = R"(
import hashlib, sys
for password, salt in [("correct horse", "Zq3rYf8LmN2pXw7K"), ("", "aaaaaaaaaaaaaaaa"),
                       ("\u0645\u0631\u062d\u0628\u0627 \U0001f510", "AbCdEfGh12345678")]:
    p, s = password.encode(), salt.encode()
    print("h" + p.hex(), "scrypt:32768:8:1$%s$%s" % (salt, hashlib.scrypt(
        p, salt=s, n=32768, r=8, p=1, maxmem=132 * 1024 * 1024, dklen=64).hex()))
    print("h" + p.hex(), "scrypt:1024:4:2$%s$%s" % (salt, hashlib.scrypt(
        p, salt=s, n=1024, r=4, p=2, maxmem=132 * 1024 * 1024, dklen=64).hex()))
    print("h" + p.hex(), "pbkdf2:sha256:5000$%s$%s" % (salt, hashlib.pbkdf2_hmac("sha256", p, s, 5000).hex()))
    print("h" + p.hex(), "pbkdf2:sha512:700$%s$%s" % (salt, hashlib.pbkdf2_hmac("sha512", p, s, 700).hex()))
    print("h" + p.hex(), "pbkdf2:sha1:10$%s$%s" % (salt, hashlib.pbkdf2_hmac("sha1", p, s, 10).hex()))
)";

TEST(PasswordHash, AgreesWithPythonHashlib) {
  if (!tarvo::testing::on_path("python3")) GTEST_SKIP() << "python3 not on PATH";
  const auto out = tarvo::testing::python_output(PYTHON_HASHES);
  ASSERT_TRUE(out);
  std::istringstream in(*out);
  std::string password_hex, hash;
  int checked = 0;
  while (in >> password_hex >> hash) {
    const std::string password = tarvo::testing::unhex(password_hex.substr(1));
    EXPECT_TRUE(check_password_hash(hash, password)) << hash;
    EXPECT_FALSE(check_password_hash(hash, password + "!")) << hash;
    ++checked;
  }
  EXPECT_EQ(checked, 15);
}

}  // namespace
}  // namespace tarvo::crypto
