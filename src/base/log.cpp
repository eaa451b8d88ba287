#include "base/log.hpp"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tarvo::log {
namespace {

// A log file shared by every writer of its path; see RotatingFile.
class SharedFile final : public RotatingFile {
 public:
  SharedFile(std::string path, Rotation rotation) : path_(std::move(path)), rotation_(rotation) {
    open();
  }
  ~SharedFile() override {
    if (file_) std::fclose(file_);
  }

  void write_line(std::string_view text) override {
    std::string line(text);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (!file_) return;
    // An empty file is never rotated: a single record longer than the limit goes in as it is.
    if (size_ > 0 && size_ + line.size() >= rotation_.max_bytes) rotate();
    if (!file_) return;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
      std::fprintf(stderr, "--- Logging error: cannot write %s\n", path_.c_str());
    }
    std::fflush(file_);
    size_ += line.size();
  }

  void truncate() override {
    std::lock_guard lock(mutex_);
    if (!file_) return;
    std::fflush(file_);
    if (::ftruncate(::fileno(file_), 0) == 0) {
      std::rewind(file_);
      size_ = 0;
    }
  }

  const std::string& path() const override { return path_; }

  bool at_path() const override {
    std::lock_guard lock(mutex_);
    struct stat now {};
    return file_ && ::stat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_;
  }

 private:
  void open() {
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) {
      throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_);
    }
    std::fseek(file_, 0, SEEK_END);
    long pos = std::ftell(file_);
    size_ = pos > 0 ? static_cast<size_t>(pos) : 0;
    struct stat opened {};
    if (::fstat(::fileno(file_), &opened) == 0) {
      dev_ = opened.st_dev;
      ino_ = opened.st_ino;
    }
  }

  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    for (int i = rotation_.backups - 1; i >= 1; --i) {
      std::string from = path_ + "." + std::to_string(i);
      std::string to = path_ + "." + std::to_string(i + 1);
      if (::access(from.c_str(), F_OK) == 0) std::rename(from.c_str(), to.c_str());
    }
    if (rotation_.backups > 0) {
      std::rename(path_.c_str(), (path_ + ".1").c_str());
    } else {
      std::remove(path_.c_str());
    }
    try {
      open();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "--- Logging error: %s\n", e.what());
    }
  }

  mutable std::mutex mutex_;
  std::string path_;
  Rotation rotation_;
  std::FILE* file_ = nullptr;
  size_t size_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

std::mutex g_files_mutex;
std::map<std::string, std::weak_ptr<RotatingFile>, std::less<>> g_files;

// The panel log: message text and a line end per record.
class PanelFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit PanelFileSink(std::shared_ptr<RotatingFile> file) : file_(std::move(file)) {}
  const std::shared_ptr<RotatingFile>& file() const { return file_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    file_->write_line(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<RotatingFile> file_;
};

std::mutex g_mutex;
spdlog::level::level_enum g_level = spdlog::level::info;
std::shared_ptr<spdlog::logger> g_logger;
std::shared_ptr<RotatingFile> g_panel_file;
std::shared_ptr<const std::vector<Handler>> g_handlers = std::make_shared<std::vector<Handler>>();

std::shared_ptr<const std::vector<Handler>> handlers() {
  std::lock_guard lock(g_mutex);
  return g_handlers;
}

std::shared_ptr<RotatingFile> panel_file() {
  std::lock_guard lock(g_mutex);
  return g_panel_file;
}

// Hands a record to the handlers. True when one of them writes the panel log's own file: its
// line (or its filter's refusal) then stands for the record there, so that no record is written
// to that file twice.
bool offer_to_handlers(Level level, std::string_view text) {
  auto list = handlers();
  auto panel = panel_file();
  bool panel_taken = false;
  for (const Handler& h : *list) {
    if (panel && h.file == panel) panel_taken = true;
    if (auto line = h.line(level, text)) h.file->write_line(*line);
  }
  return panel_taken;
}

std::shared_ptr<spdlog::logger> make_stderr_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>("panel", sink);
  logger->set_level(g_level);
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

const char* level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return absolute.lexically_normal().string();
}

std::shared_ptr<RotatingFile> rotating_file(const std::string& path, Rotation rotation) {
  std::string key = absolute_path(path);
  std::lock_guard lock(g_files_mutex);
  auto found = g_files.find(key);
  if (found != g_files.end()) {
    if (auto open = found->second.lock(); open && open->at_path()) return open;
  }
  std::shared_ptr<RotatingFile> file = std::make_shared<SharedFile>(key, rotation);
  g_files[key] = file;
  return file;
}

void setup_panel_log(const std::string& path, Rotation rotation) {
  auto file = rotating_file(path, rotation);
  auto sink = std::make_shared<PanelFileSink>(file);
  auto next = std::make_shared<spdlog::logger>("panel", sink);
  next->flush_on(spdlog::level::debug);
  std::lock_guard lock(g_mutex);
  next->set_level(g_level);
  g_logger = std::move(next);
  g_panel_file = std::move(file);
}

void set_level(Level level) {
  std::lock_guard lock(g_mutex);
  g_level = to_spd(level);
  if (g_logger) g_logger->set_level(g_level);
}

void reset_for_tests() {
  forget_warnings_once();
  std::lock_guard lock(g_mutex);
  g_level = spdlog::level::info;
  g_logger = make_stderr_logger();
  g_panel_file.reset();
  g_handlers = std::make_shared<std::vector<Handler>>();
}

bool attach_handler(Handler handler) {
  std::lock_guard lock(g_mutex);
  for (const Handler& h : *g_handlers) {
    if (h.name == handler.name) return false;
  }
  auto next = std::make_shared<std::vector<Handler>>(*g_handlers);
  next->push_back(std::move(handler));
  g_handlers = std::move(next);
  return true;
}

bool has_handler(std::string_view name) {
  auto list = handlers();
  for (const Handler& h : *list) {
    if (h.name == name) return true;
  }
  return false;
}

std::string panel_log_file() {
  std::lock_guard lock(g_mutex);
  return g_panel_file ? g_panel_file->path() : "";
}

void truncate_log_files() {
  std::shared_ptr<RotatingFile> panel;
  {
    std::lock_guard lock(g_mutex);
    panel = g_panel_file;
  }
  if (panel) panel->truncate();
  auto list = handlers();
  for (const Handler& h : *list) h.file->truncate();
}

void write(Level level, std::string_view message) {
  auto l = logger();
  auto spd_level = to_spd(level);
  if (!l->should_log(spd_level)) return;
  // The text is redacted only when it is produced for output.
  std::string text = one_line(redact_ssh_secrets(message));
  if (!offer_to_handlers(level, text)) l->log(spd_level, "{}", text);
}

void write_exception(Level level, std::string_view message, const std::exception& error) {
  auto l = logger();
  auto spd_level = to_spd(level);
  if (!l->should_log(spd_level)) return;
  // One line: the message, then the exception's type and text in brackets.
  std::string text = one_line(redact_ssh_secrets(message));
  text += " [";
  text += one_line(redact_ssh_secrets(type_name(error) + ": " + error.what()));
  text += "]";
  if (!offer_to_handlers(level, text)) l->log(spd_level, "{}", text);
}

void console(std::string_view text) {
  std::string line = one_line(redact_ssh_secrets(text));
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarvo::log
