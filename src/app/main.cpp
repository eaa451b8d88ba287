#include <csignal>
#include <cstdio>
#include <string>

#include "base/log.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  tarvo::log::console("tarvocore starting");
  return 0;
}
