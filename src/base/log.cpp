#include "base/log.hpp"

#include <cstdio>
#include <iostream>

namespace tarvo::log {

std::string redact_ssh_secrets(std::string_view text) {
  return std::string(text);
}
void setup_panel_log(const std::string&) {}
void reset_for_tests() {}
void write(Level, std::string_view message) {
  std::cerr << message << '\n';
}
void write_exception(Level level, std::string_view message, const std::exception& e) {
  write(level, std::string(message) + "\n" + e.what());
}
void console(std::string_view text) {
  std::cout << text << std::endl;
}

}  // namespace tarvo::log
