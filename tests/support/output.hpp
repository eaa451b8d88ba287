#pragma once
// What code under test prints on standard output (the system's console messages).
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tarvo::testing {

inline std::string printed(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace tarvo::testing
