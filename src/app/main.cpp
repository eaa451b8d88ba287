// tarvocore: the panel process.
#include <exception>
#include <string>

#include "app/startup.hpp"
#include "base/log.hpp"

int main(int argc, char** argv) {
  try {
    return tarvo::app::run_panel_process(argc, argv);
  } catch (const std::exception& e) {
    // An error that escapes a step ends the start-up: no further worker, job or server starts.
    tarvo::log::console(std::string("❌ Start-up failed: ") + e.what());
    return 1;
  }
}
