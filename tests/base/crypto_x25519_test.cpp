#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "support/tools.hpp"

namespace tarvo::crypto {
namespace {

using tarvo::testing::unhex;

std::string key_of_hex(std::string_view hex) {
  return b64encode(unhex(hex));
}

TEST(WireGuardKeys, PublicKeysOfRfc7748) {
  // Alice's and Bob's keys of RFC 7748 section 6.1.
  EXPECT_EQ(
      wg_public_key(key_of_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")),
      key_of_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(
      wg_public_key(key_of_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")),
      key_of_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
}

TEST(WireGuardKeys, GeneratedKeysAreClamped) {
  const std::string key = generate_wg_private_key();
  ASSERT_TRUE(is_valid_wg_key(key));
  const std::string raw = *b64decode_strict(key);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]) & 7, 0);
  EXPECT_EQ(static_cast<unsigned char>(raw[31]) & 0xc0, 0x40);
  EXPECT_NE(generate_wg_private_key(), key);
  const auto pub = wg_public_key(key);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(is_valid_wg_key(*pub));
  EXPECT_NE(*pub, key);
}

TEST(WireGuardKeys, Validation) {
  const std::string good = key_of_hex(std::string(64, 'a'));
  ASSERT_EQ(good.size(), 44u);
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {
      {good, true},
      {"", false},
      {good.substr(0, 43), false},
      {good + "=", false},
      {good.substr(0, 42) + "==", false},  // 44 characters but 31 bytes
      {b64encode(std::string(33, 'a')), false},
      {"q" + good.substr(1, 42) + "-", false},  // not the standard alphabet
      {good.substr(0, 10) + "-" + good.substr(11), false},
      {" " + good.substr(1), false},
      {good.substr(0, 43) + "\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_wg_key(c.key), c.valid) << c.key;
    EXPECT_EQ(wg_public_key(c.key).has_value(), c.valid) << c.key;
  }
}

// OpenSSL's own X25519 through its command line, fed a PKCS#8 key.
TEST(WireGuardKeys, AgreesWithOpensslCli) {
  if (!tarvo::testing::on_path("openssl")) GTEST_SKIP() << "openssl not on PATH";
  const std::string key = generate_wg_private_key();
  const std::string der = unhex("302e020100300506032b656e04220420") + *b64decode_strict(key);
  const auto out = tarvo::testing::tool_output(
      {"openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"}, der);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 44u);  // 12 bytes of SubjectPublicKeyInfo, then the key
  EXPECT_EQ(wg_public_key(key), b64encode(out->substr(12)));
}

TEST(WireGuardKeys, AgreesWithWgTool) {
  if (!tarvo::testing::on_path("wg")) GTEST_SKIP() << "wg not on PATH";
  auto line = [](std::optional<std::string> out) {
    EXPECT_TRUE(out);
    std::string s = out.value_or("");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  const std::string theirs = line(tarvo::testing::tool_output({"wg", "genkey"}));
  ASSERT_TRUE(is_valid_wg_key(theirs));
  EXPECT_EQ(wg_public_key(theirs),
            line(tarvo::testing::tool_output({"wg", "pubkey"}, theirs + "\n")));

  const std::string ours = generate_wg_private_key();
  EXPECT_EQ(wg_public_key(ours), line(tarvo::testing::tool_output({"wg", "pubkey"}, ours + "\n")));
}

}  // namespace
}  // namespace tarvo::crypto
