#include "web/login.hpp"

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

  // Set but empty: the default is not used, and nobody signs in as the main admin.
  ::setenv("ADMIN_PASSWORD", "", 1);
  EXPECT_FALSE(main_admin_credentials("velqo482").password_hash);
  EXPECT_FALSE(main_admin_credentials("").password_hash);
  ::unsetenv("ADMIN_USERNAME");
  ::unsetenv("ADMIN_PASSWORD");
}

}  // namespace
}  // namespace tarvo::web
