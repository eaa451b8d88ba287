#include "http/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/output.hpp"
#include "support/temp_root.hpp"
#include "tls_certs.hpp"

namespace tarvo::http::tls {
namespace {

constexpr const char* kLive = "/etc/ssl/tarvocore/live/";

// The common name of a context's certificate.
std::string name_of(const Context& context) {
  if (!context) return "";
  X509* cert = SSL_CTX_get0_certificate(context->native_handle());
  char buffer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

class TlsTest : public tarvo::testing::TempRootTest {};

TEST_F(TlsTest, ContextNeedsAMatchingReadablePair) {
  write_pair("/etc/a", "a.test");
  write_pair("/etc/b", "b.test");
  Context context = create_secure_context("/etc/a/cert.pem", "/etc/a/key.pem");
  EXPECT_EQ(name_of(context), "a.test");
  // Only forward-secret AEAD suites (and the TLS 1.3 ones) are offered.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context->native_handle());
  ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    std::string cipher = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    EXPECT_THAT(cipher, ::testing::ContainsRegex("^(TLS_|ECDHE-|DHE-).*(GCM|CHACHA20)")) << cipher;
  }

  EXPECT_THROW(create_secure_context("/etc/a/cert.pem", "/etc/b/key.pem"), std::runtime_error);
  EXPECT_THROW(create_secure_context("/etc/none/cert.pem", "/etc/a/key.pem"), std::runtime_error);
  root_.write("/etc/bad/cert.pem", "not a certificate");
  EXPECT_THROW(create_secure_context("/etc/bad/cert.pem", "/etc/a/key.pem"), std::runtime_error);
}

TEST_F(TlsTest, StoreIndexesFoldersUnderTheirAliases) {
  write_pair(std::string(kLive) + "example.com", "example.com");
  write_pair(std::string(kLive) + "www.other.org", "other.org");
  write_pair(std::string(kLive) + "wildcard.wild.net", "wild.net");
  write_pair(std::string(kLive) + ".hidden", "hidden");
  root_.write(std::string(kLive) + "half.io/cert.pem", "x");
  root_.write(std::string(kLive) + "broken.io/cert.pem", "x");
  root_.write(std::string(kLive) + "broken.io/key.pem", "x");
  Store store;
  std::string text = tarvo::testing::printed([&] { store = preload_all_certificates(); });
  std::map<std::string, std::string> names;
  for (const auto& [key, context] : store) names[key] = name_of(context);
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"example.com", "example.com"},
                       {"www.example.com", "example.com"},
                       {"www.other.org", "other.org"},
                       {"other.org", "other.org"},
                       {"wildcard.wild.net", "wild.net"},
                       {"www.wildcard.wild.net", "wild.net"},
                       {"wild.net", "wild.net"},
                       {"*.wild.net", "wild.net"},
                   }));
  EXPECT_THAT(text, ::testing::HasSubstr("♻️ SSL: Starting Master Pre-loader...\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("   ➕ Indexed: www.other.org\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("   ❌ Error indexing broken.io: "));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("half.io")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("hidden")));
}

TEST_F(TlsTest, NoLiveFolderMeansAnEmptyStoreSilently) {
  EXPECT_EQ(tarvo::testing::printed([] { EXPECT_TRUE(preload_all_certificates().empty()); }), "");
  EXPECT_EQ(choose_default_context(), std::nullopt);
  EXPECT_EQ(load_contexts(), nullptr);
}

TEST_F(TlsTest, ChoosesByExactNameThenRootThenWildcard) {
  write_pair(std::string(kLive) + "example.com", "example.com");
  write_pair(std::string(kLive) + "wildcard.wild.net", "wild.net");
  write_pair(std::string(kLive) + "wildcard.co.uk", "co.uk");
  write_pair(std::string(kLive) + "single", "single");
  Store store = preload_all_certificates();
  // Only the wildcard key of co.uk, so the plain root key must not exist for that case.
  store.erase("co.uk");
  struct Case {
    std::optional<std::string_view> requested;
    std::string expected;  // "" keeps the default
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"example.com", "example.com"},
      {"EXAMPLE.com.", "example.com"},
      {".www.example.com", "example.com"},
      {"api.example.com", "example.com"},
      {"a.b.wild.net", "wild.net"},
      {"shop.co.uk", "co.uk"},
      {"shop.org.uk", ""},
      {"nothing", ""},
      {"single", "single"},
      {"other.test", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(choose_context(store, c.requested)), c.expected)
        << c.requested.value_or("(none)");
  }
}

TEST_F(TlsTest, DomainFolderAndWildcardShareTheRootKey) {
  write_pair(std::string(kLive) + "wildcard.example.com", "wild");
  Store only_wild = preload_all_certificates();
  EXPECT_EQ(name_of(choose_context(only_wild, "api.example.com")), "wild");
  write_pair(std::string(kLive) + "example.com", "plain");
  Store both = preload_all_certificates();
  // Whichever folder the listing returned last holds the root key.
  std::string root = name_of(both.at("example.com"));
  EXPECT_THAT(root, ::testing::AnyOf("wild", "plain"));
  EXPECT_EQ(name_of(choose_context(both, "api.example.com")), root);
}

TEST_F(TlsTest, DefaultIsTheRootPairElseTheFirstSortedFolder) {
  write_pair(std::string(kLive) + "zeta.com", "zeta");
  write_pair(std::string(kLive) + "alpha.com", "alpha");
  write_pair(std::string(kLive) + ".aaa", "hidden");
  root_.write(std::string(kLive) + "aaa.com/cert.pem", "x");
  std::optional<Context> chosen;
  EXPECT_EQ(tarvo::testing::printed([&] { chosen = choose_default_context(); }),
            "--- 🔒 SSL: Server Default is 'alpha.com' ---\n");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(name_of(*chosen), "alpha");
  write_pair("/etc/ssl/tarvocore", "root");
  std::shared_ptr<Contexts> contexts;
  EXPECT_THAT(tarvo::testing::printed([&] { contexts = load_contexts(); }),
              ::testing::HasSubstr("--- 🔒 SSL: Server Default is ROOT cert ---\n"));
  ASSERT_TRUE(contexts);
  EXPECT_EQ(name_of(contexts->default_context), "root");
}

TEST_F(TlsTest, BrokenDefaultPairStopsTheStart) {
  write_pair("/etc/ssl/tarvocore", "root");
  root_.write("/etc/ssl/tarvocore/key.pem", "broken");
  EXPECT_THROW(load_contexts(), std::runtime_error);
}

}  // namespace
}  // namespace tarvo::http::tls
