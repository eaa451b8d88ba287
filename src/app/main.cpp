// tarvocore: the panel process.
#include <exception>
#include <string>

#include "app/db_check.hpp"
#include "app/free_memory.hpp"
#include "app/startup.hpp"
#include "base/log.hpp"

int main(int argc, char** argv) {
  tarvo::app::tune_allocator();
  try {
    return tarvo::app::run_panel_process(argc, argv);
  } catch (const tarvo::app::DamagedDatabase& e) {
    // Starting again would meet the same file: a status of its own, which the unit does not
    // retry.
    tarvo::log::console(e.what());
    return tarvo::app::DAMAGED_DATABASE_EXIT_STATUS;
  } catch (const std::exception& e) {
    // An error that escapes a step ends the start-up: no further worker, job or server starts.
    tarvo::log::console(std::string("❌ Start-up failed: ") + e.what());
    return 1;
  }
}
