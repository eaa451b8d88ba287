#include "base/log.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tarvo::log {
namespace {

constexpr size_t kMaxBytes = 10485760;
constexpr int kBackupCount = 5;

// The panel log: message text and a line end per record; before a record that would make the
// file reach kMaxBytes, "<path>.4" moves to "<path>.5" ... "<path>" to "<path>.1".
class PanelFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit PanelFileSink(std::string path) : path_(std::move(path)) { open(); }
  ~PanelFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    // An empty file is never rotated: a single record longer than the limit goes in as it is.
    if (size_ > 0 && size_ + line.size() >= kMaxBytes) rotate();
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
      std::fprintf(stderr, "--- Logging error: cannot write %s\n", path_.c_str());
    }
    std::fflush(file_);
    size_ += line.size();
  }
  void flush_() override { std::fflush(file_); }

 private:
  void open() {
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) {
      throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_);
    }
    std::fseek(file_, 0, SEEK_END);
    long pos = std::ftell(file_);
    size_ = pos > 0 ? static_cast<size_t>(pos) : 0;
  }

  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    for (int i = kBackupCount - 1; i >= 1; --i) {
      std::string from = path_ + "." + std::to_string(i);
      std::string to = path_ + "." + std::to_string(i + 1);
      if (::access(from.c_str(), F_OK) == 0) std::rename(from.c_str(), to.c_str());
    }
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    open();
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  size_t size_ = 0;
};

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;

std::shared_ptr<spdlog::logger> make_stderr_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>("panel", sink);
  logger->set_level(spdlog::level::info);
  return logger;
}

std::shared_ptr<spdlog::logger> logger() {
  std::lock_guard lock(g_mutex);
  if (!g_logger) g_logger = make_stderr_logger();
  return g_logger;
}

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warning:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::string type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

}  // namespace

void setup_panel_log(const std::string& path) {
  auto sink = std::make_shared<PanelFileSink>(path);
  auto next = std::make_shared<spdlog::logger>("panel", sink);
  next->set_level(spdlog::level::info);
  next->flush_on(spdlog::level::info);
  std::lock_guard lock(g_mutex);
  g_logger = std::move(next);
}

void reset_for_tests() {
  std::lock_guard lock(g_mutex);
  g_logger = make_stderr_logger();
}

void write(Level level, std::string_view message) {
  auto l = logger();
  auto spd_level = to_spd(level);
  if (!l->should_log(spd_level)) return;
  // The text is redacted only when it is produced for output.
  l->log(spd_level, "{}", redact_ssh_secrets(message));
}

void write_exception(Level level, std::string_view message, const std::exception& error) {
  auto l = logger();
  auto spd_level = to_spd(level);
  if (!l->should_log(spd_level)) return;
  std::string text(message);
  text += "\n";
  text += type_name(error) + ": " + error.what();
  l->log(spd_level, "{}", redact_ssh_secrets(text));
}

void console(std::string_view text) {
  std::string line = redact_ssh_secrets(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarvo::log
