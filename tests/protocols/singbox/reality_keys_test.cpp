// The REALITY key pair runs of the sing-box executable (a stand-in behind a launcher at its
// installed path): a run past its 10 s limit is ended and reported, the pair then lost.
#include "protocols/singbox/reality_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "protocols/singbox/singbox_fixture.hpp"

namespace tarvo::singbox {
namespace {

using testing_support::SingboxTest;

class SingboxRealityKeysTest : public SingboxTest {};

TEST_F(SingboxRealityKeysTest, AShortIdRunPastItsLimitIsAnError) {
  standins_->queue("tarvo-singbox", {.out = "PrivateKey: a\nPublicKey: b\n"});
  standins_->queue("tarvo-singbox", {.out = "0011", .delay = 30});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(generate_singbox_reality_keypair(), SingboxRunError);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(standins_->calls("tarvo-singbox").size(), 2u);
}

}  // namespace
}  // namespace tarvo::singbox
