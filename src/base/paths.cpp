#include "base/paths.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tarvo::paths {
namespace {

std::mutex g_mutex;
bool g_loaded = false;
std::string g_root;
// Changes of the root so far: a thread keeps the root it last read while none came after.
std::atomic<std::uint64_t> g_changes{0};

std::string trim_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s == "/" ? std::string() : s;
}

}  // namespace

std::string root() {
  std::lock_guard lock(g_mutex);
  if (!g_loaded) {
    const char* env = std::getenv("TARVO_ROOT");
    g_root = trim_trailing_slashes(env ? env : "");
    g_loaded = true;
  }
  return g_root;
}

void set_root(std::string root) {
  std::lock_guard lock(g_mutex);
  g_root = trim_trailing_slashes(std::move(root));
  g_loaded = true;
  g_changes.fetch_add(1, std::memory_order_release);
}

std::string real(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  // Every path of every request is mapped: the root is read under the lock only after a change.
  thread_local std::uint64_t seen = ~std::uint64_t{0};
  thread_local std::string kept;
  const std::uint64_t changes = g_changes.load(std::memory_order_acquire);
  if (changes != seen) {
    kept = root();
    seen = changes;
  }
  if (kept.empty()) return std::string(path);
  std::string out;
  out.reserve(kept.size() + path.size());
  out += kept;
  out += path;
  return out;
}

std::string system_path(std::string_view real_path) {
  std::string r = root();
  if (!r.empty() && real_path.size() > r.size() && real_path.starts_with(r) &&
      real_path[r.size()] == '/') {
    return std::string(real_path.substr(r.size()));
  }
  return std::string(real_path);
}

std::string parent(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return {};
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string program_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return parent(std::string(buf, static_cast<size_t>(n)));
}

void make_dirs(const std::string& real_path, unsigned mode) {
  namespace fs = std::filesystem;
  fs::path p(real_path);
  std::error_code ec;
  if (fs::is_directory(p, ec)) return;
  // Create one level at a time so each new folder gets the mode asked for.
  fs::path built;
  for (const auto& part : p) {
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    fs::create_directory(built);  // throws filesystem_error on failure
    fs::permissions(built, static_cast<fs::perms>(mode), fs::perm_options::replace);
  }
}

}  // namespace tarvo::paths
