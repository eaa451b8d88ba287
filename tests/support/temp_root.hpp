#pragma once
// A fresh TARVO_ROOT folder for one test, holding empty /root (0700), /etc and /tmp: every system
// path the code under test touches lands below it, and it is removed again afterwards.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tarvo::testing {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // The real location of a system path ("/root/x" -> "<dir>/root/x").
  std::string path(std::string_view system_path) const;
  // Writes a file at a system path (parents created), optionally with a mode.
  void write(std::string_view system_path, std::string_view content, int mode = -1) const;
  // Reads a file at a system path; "" when missing.
  std::string read(std::string_view system_path) const;
  bool exists(std::string_view system_path) const;
  // The permission bits of a file at a system path, or -1 when missing.
  int mode(std::string_view system_path) const;

 private:
  std::string dir_;
};

// A test fixture that holds a TempRoot.
class TempRootTest : public ::testing::Test {
 protected:
  TempRoot root_;
};

}  // namespace tarvo::testing
