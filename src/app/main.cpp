// tarvocore: the panel process.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "app/db_engine.hpp"
#include "app/install_settings.hpp"
#include "app/logging_setup.hpp"
#include "app/web_app.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"
#include "core/schema_upkeep.hpp"
#include "core/secret_key.hpp"
#include "http/tls_start.hpp"

namespace {

// Blocks SIGINT and SIGTERM in every thread and waits for one of them.
int wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo;
  if (argc > 1) {
    log::console(
        std::string("Usage: tarvocore (no arguments serve the panel); unknown argument: ") +
        argv[1]);
    return 2;
  }
  // Signals are blocked before any thread exists, so every later thread inherits the mask and
  // only the main thread takes them.
  block_stop_signals();
  std::unique_ptr<db::Database> database;
  std::unique_ptr<app::WebApp> web;
  std::unique_ptr<http::Server> server;
  try {
    timeutil::set_process_timezone();
    app::setup_panel_logging();
    app::read_diag_log_settings();
    app::InstallSettings install = app::load_install_settings();
    app::WebAppOptions options;
    options.secret_key = core::get_secure_secret_key();
    options.web_dir = app::program_dir();
    options.admin = web::main_admin_credentials(install.admin_password);
    app::print_engine_notice();
    db::Options db_options = app::choose_database(install);
    if (db_options.engine == db::Engine::sqlite) {
      files::ensure_dir(paths::parent(app::SQLITE_DB_PATH), 0700);
    }
    database = std::make_unique<db::Database>(db_options);
    core::create_all_tables(*database);
    web = std::make_unique<app::WebApp>(*database, std::move(options));
    http::ServerOptions server_options;
    if (const char* address = std::getenv("PANEL_BIND_ADDRESS")) server_options.address = address;
    app::WebApp* handler = web.get();
    server = http::tls::start_panel_server(
        [handler](http::Request& request) { return handler->handle(request); }, server_options);
  } catch (const std::exception& e) {
    log::console(std::string("❌ Start-up failed: ") + e.what());
    return 1;
  }
  // The server could not start; the reason is printed already.
  if (!server) return 1;
  log::info("tarvocore started");
  int sig = wait_for_stop_signal();
  log::info("tarvocore stopping on signal {}", sig);
  web->stop();
  server->stop();
  return 0;
}
