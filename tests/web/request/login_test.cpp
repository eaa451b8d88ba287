#include "web/request/login.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/crypto.hpp"

namespace tarvo::web {
namespace {

TEST(MainAdminCredentials, EnvironmentThenInstallationDefault) {
  ::unsetenv("ADMIN_USERNAME");
  ::unsetenv("ADMIN_PASSWORD");
  MainAdminCredentials fallback = main_admin_credentials("velqo482");
  EXPECT_EQ(fallback.username, "admin");
  EXPECT_EQ(fallback.password_hash, crypto::sha256_hex("velqo482"));

  ::setenv("ADMIN_USERNAME", "", 1);
  ::setenv("ADMIN_PASSWORD", "s3cret", 1);
  MainAdminCredentials given = main_admin_credentials("velqo482");
  EXPECT_EQ(given.username, "");
  EXPECT_EQ(given.password_hash, crypto::sha256_hex("s3cret"));

  // The unit's digest, as the password change writes it, is taken as it is; other texts of
  // 64 characters are passwords.
  const std::string digest = crypto::sha256_hex("n3w pass");
  ::setenv("ADMIN_PASSWORD", digest.c_str(), 1);
  EXPECT_EQ(main_admin_credentials("velqo482").password_hash, digest);
  for (const std::string& password : {std::string(64, 'A'), std::string(64, 'g'), digest + "0"}) {
    ::setenv("ADMIN_PASSWORD", password.c_str(), 1);
    EXPECT_EQ(main_admin_credentials("velqo482").password_hash, crypto::sha256_hex(password));
  }

  // Set but empty: the default is not used, and nobody signs in as the main admin.
  ::setenv("ADMIN_PASSWORD", "", 1);
  EXPECT_FALSE(main_admin_credentials("velqo482").password_hash);
  EXPECT_FALSE(main_admin_credentials("").password_hash);
  ::unsetenv("ADMIN_USERNAME");
  ::unsetenv("ADMIN_PASSWORD");
}

}  // namespace
}  // namespace tarvo::web
