#include "base/crypto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "support/tools.hpp"

namespace tarvo::crypto {
namespace {

using tarvo::testing::unhex;

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(sha256("abc"), unhex(sha256_hex("abc")));
  EXPECT_EQ(sha1("abc").size(), 20u);
  // Bytes beyond ASCII, NUL included, are data like any other.
  EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)), sha256_hex(std::string("\0\xff", 2)));
  EXPECT_NE(sha256_hex(std::string("\0", 1)), sha256_hex(""));
}

TEST(Digest, StreamedInPiecesEqualsTheWhole) {
  Sha256Stream empty;
  EXPECT_EQ(empty.hex_digest(), sha256_hex(""));
  Sha256Stream pieces;
  for (const char* piece : {"a", "", "bc"}) pieces.update(piece);
  EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));
}

TEST(Hmac, Rfc4231AndRfc2202Vectors) {
  const std::string data = "what do ya want for nothing?";
  EXPECT_EQ(hmac_sha256_hex("Jefe", data),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha1_hex("Jefe", data), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // A key longer than the block is hashed first (RFC 4231 case 6).
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hmac_sha256("Jefe", data), unhex(hmac_sha256_hex("Jefe", data)));
  EXPECT_EQ(hmac_sha1("Jefe", data).size(), 20u);
}

TEST(Hmac, AKeyMadeOnceSignsAsTheOneShotForm) {
  for (const std::string& key :
       {std::string(), std::string("Jefe"), std::string(64, 'k'), std::string(131, '\xaa')}) {
    HmacSha256 mac(key);
    for (const std::string& data :
         {std::string(), std::string("what do ya want for nothing?"), std::string(1000, 'd')}) {
      EXPECT_EQ(mac.digest(data), hmac_sha256(key, data)) << key.size() << " " << data.size();
    }
  }
}

// A child of fork() that draws short random bytes never gets the ones its parent draws next.
TEST(Random, AForkedChildDrawsBytesOfItsOwn) {
  random_bytes(16);  // this thread's block is drawn
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string bytes = random_bytes(16);
    _exit(write(fds[1], bytes.data(), bytes.size()) == 16 ? 0 : 1);
  }
  close(fds[1]);
  std::string theirs(16, '\0');
  ASSERT_EQ(read(fds[0], theirs.data(), theirs.size()), 16);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_NE(random_bytes(16), theirs);
}

TEST(Hex, LowerCaseOfEveryByte) {
  EXPECT_EQ(to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(to_hex(""), "");
}

TEST(Random, TokensHaveTheirShape) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(1000).size(), 1000u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  // Short requests come from one block per thread: never the same bytes twice, block after block.
  std::set<std::string> drawn;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(drawn.insert(random_bytes(16)).second);
  EXPECT_EQ(random_bytes(64).size(), 64u);
  EXPECT_EQ(random_bytes(65).size(), 65u);

  EXPECT_THAT(token_hex(16), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(token_hex().size(), 64u);
  // 32 bytes -> 43 characters, 16 -> 22, 1 -> 2: the "=" padding is dropped.
  EXPECT_THAT(token_urlsafe(), ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(token_urlsafe(16).size(), 22u);
  EXPECT_EQ(token_urlsafe(1).size(), 2u);
  EXPECT_EQ(token_urlsafe(0), "");
  // Decodes back to the number of bytes once the padding is restored.
  EXPECT_EQ(urlsafe_b64decode(token_urlsafe(16) + "==")->size(), 16u);
  // Version 4, RFC 4122 variant (8, 9, a or b).
  EXPECT_THAT(uuid4(), ::testing::MatchesRegex(
                           "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(uuid4(), uuid4());
}

TEST(Random, TextUsesOnlyAndEveryCharacterOfTheAlphabet) {
  const std::string salt = random_text(16, SALT_CHARS);
  EXPECT_THAT(salt, ::testing::MatchesRegex("[A-Za-z0-9]{16}"));
  EXPECT_EQ(random_text(0, "ab"), "");
  EXPECT_EQ(random_text(5, "x"), "xxxxx");
  EXPECT_THROW(random_text(3, ""), std::invalid_argument);

  // Three characters (not a power of two) over 30000 draws: each near a third.
  std::map<char, int> seen;
  for (char c : random_text(30000, "abc")) ++seen[c];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [c, n] : seen) {
    EXPECT_GT(n, 9000) << c;
    EXPECT_LT(n, 11000) << c;
  }
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"abc", "abc", true},
      {"abc", "abd", false},  {"abc", "xbc", false},
      {"abc", "abcd", false}, {"abcd", "abc", false},
      {"", "a", false},       {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(b64encode(raw), text);
    EXPECT_EQ(b64decode_strict(text), raw);
    EXPECT_EQ(urlsafe_b64decode(text), raw);
  }
  EXPECT_EQ(b64encode("\xfb\xff\xfe"), "+//+");
  EXPECT_EQ(urlsafe_b64encode("\xfb\xff\xfe"), "-__-");
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  EXPECT_EQ(b64decode_strict(b64encode(all)), all);
  EXPECT_EQ(urlsafe_b64decode(urlsafe_b64encode(all)), all);
  // Unpadded and appended: the padded text without its "=", after what was there.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    for (std::size_t tail = 0; tail < 3 && n + tail <= all.size(); ++tail) {
      const std::string_view raw = std::string_view(all).substr(n, tail + n % 7);
      std::string padded = urlsafe_b64encode(raw);
      while (!padded.empty() && padded.back() == '=') padded.pop_back();
      std::string out = "x.";
      append_urlsafe_b64_unpadded(out, raw);
      EXPECT_EQ(out, "x." + padded) << raw.size();
    }
  }
}

// What Python's base64 gives, decided by hand from its rules.
TEST(Base64, DecodesAsPythonDoes) {
  struct Case {
    std::string text;
    std::optional<std::string> strict, urlsafe;
  } cases[] = {
      {"Zg", std::nullopt, std::nullopt},        // missing padding
      {"Zg=", std::nullopt, std::nullopt},       // incomplete padding
      {"Z", std::nullopt, std::nullopt},         // one character too many
      {"Zg===", std::nullopt, "f"},              // excess padding
      {"Zg==Zm8=", std::nullopt, "f"},           // data after padding
      {"=", std::nullopt, ""},                   // padding alone
      {"Zm9v\n", std::nullopt, "foo"},           // newline
      {"Zm 9v", std::nullopt, "foo"},            // space inside
      {"Zm=9v", std::nullopt, "foo"},            // "=" too early is skipped
      {"-__-", std::nullopt, "\xfb\xff\xfe"},    // URL-safe alphabet
      {"+//+", "\xfb\xff\xfe", "\xfb\xff\xfe"},  // standard alphabet in both
      {"Zh==", "f", "f"},                        // non-zero spare bits are accepted
      {"Zm9v!", std::nullopt, "foo"},            // other characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64decode_strict(c.text), c.strict) << c.text;
    EXPECT_EQ(urlsafe_b64decode(c.text), c.urlsafe) << c.text;
  }
}

constexpr const char* PYTHON_BASE64 = R"(
import base64, binascii, sys
for line in sys.stdin:
    s = bytes.fromhex(line.strip())
    out = []
    for f in (lambda s: base64.b64decode(s, validate=True), base64.urlsafe_b64decode,
              base64.b64decode):
        try:
            out.append("h" + f(s).hex())
        except (binascii.Error, ValueError):
            out.append("ERR")
    print(" ".join(out))
)";

TEST(Base64, AgreesWithPython) {
  if (!tarvo::testing::on_path("python3")) GTEST_SKIP() << "python3 not on PATH";
  const std::vector<std::string> inputs = {
      "",         "Zg==",   "Zg=",    "Zg",     "Z",        "Zg===",     "Zg==Zm8=",
      "=",        "==",     "Zm9v\n", "Zm 9v",  "Zm=9v",    "Zm9=v",     "-__-",
      "+//+",     "Zh==",   "Zm9v!",  "Zm8",    "Zm8==",    "Z=m8=",     "Zm9vYg",
      "Zm9vY===", "Zg=\n=", "QUJD=",  "Zg=x=",  "\x80Zg==", "Zm9vYmFy",  "A===",
      "AA=A",     "====",   "Zm8=\n", "Zm9v-_", "Zg=A=",    "Zm9vYg=x=", "Zm9vYg=Zg==",
  };
  std::string lines;
  for (const auto& s : inputs) lines += to_hex(s) + "\n";
  const auto out = tarvo::testing::python_output(PYTHON_BASE64, {}, lines);
  ASSERT_TRUE(out);
  std::istringstream expected(*out);
  for (const auto& s : inputs) {
    std::string strict, urlsafe, lenient;
    expected >> strict >> urlsafe >> lenient;
    const auto ours_strict = b64decode_strict(s);
    const auto ours_urlsafe = urlsafe_b64decode(s);
    const auto ours_lenient = b64decode(s);
    EXPECT_EQ(ours_strict ? "h" + to_hex(*ours_strict) : "ERR", strict) << "strict: " << s;
    EXPECT_EQ(ours_urlsafe ? "h" + to_hex(*ours_urlsafe) : "ERR", urlsafe) << "urlsafe: " << s;
    EXPECT_EQ(ours_lenient ? "h" + to_hex(*ours_lenient) : "ERR", lenient) << "lenient: " << s;
  }
}

}  // namespace
}  // namespace tarvo::crypto
