#include "base/route_address.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace tarvo::route {
namespace {

TEST(RouteAddressTest, LocalEndOfTheRouteOrAnErrorForTextThatIsNoAddress) {
  EXPECT_EQ(local_address_to("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(local_address_to("::1"), "::1");
  for (const char* text : {"", "localhost", "127.0.0.1:80", "1.2.3"}) {
    EXPECT_THROW(local_address_to(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace tarvo::route
