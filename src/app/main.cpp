// tarvocore: the panel process.
#include <malloc.h>

#include <exception>
#include <string>

#include "app/db_check.hpp"
#include "app/startup.hpp"
#include "base/log.hpp"

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more keep mappings of their own, and memory freed at the top of a heap
  // goes back to the system once 128 KiB are free there. glibc would otherwise raise both
  // thresholds with each large block it frees, so that after a burst of large pages rendered on
  // every worker thread the panel would keep that memory for good.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // And a heap grows by what it needs, not 128 KiB more: with a heap per busy thread, the
  // padding alone would keep megabytes that the trim at rest cannot give back.
  mallopt(M_TOP_PAD, 0);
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
