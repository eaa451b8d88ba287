#include "http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"

namespace tarvo::http::tls {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

namespace {

constexpr const char* kCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20";
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

std::string openssl_error(const std::string& what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool complete_pair(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "cert.pem", ec) && fs::exists(folder / "key.pem", ec);
}

std::string live_dir() {
  return paths::real(std::string(kSslDir) + "/live");
}

std::string erase_all(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what)) {
    text.erase(at, what.size());
  }
  return text;
}

int on_server_name(SSL* ssl, int*, void* arg) {
  try {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::optional<std::string_view> requested;
    if (name != nullptr) requested = name;
    if (Context chosen = choose_context(*static_cast<const Store*>(arg), requested)) {
      SSL_set_SSL_CTX(ssl, chosen->native_handle());
    }
  } catch (const std::exception& e) {
    log::console(std::string("SNI Critical: ") + e.what());
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Context create_secure_context(const std::string& cert_path, const std::string& key_path) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  std::string cert = paths::real(cert_path);
  std::string key = paths::real(key_path);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, cert.c_str()) != 1) {
    throw std::runtime_error(openssl_error("cannot load certificate " + cert_path));
  }
  if (SSL_CTX_use_PrivateKey_file(native, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error(openssl_error("cannot load private key " + key_path));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    throw std::runtime_error(openssl_error("private key does not match certificate " + cert_path));
  }
  if (SSL_CTX_set_cipher_list(native, kCiphers) != 1) ERR_clear_error();
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  return context;
}

Store preload_all_certificates() {
  Store store;
  std::error_code ec;
  fs::path live = live_dir();
  if (!fs::is_directory(live, ec)) return store;
  log::console("♻️ SSL: Starting Master Pre-loader...");
  for (const auto& entry : fs::directory_iterator(live, ec)) {
    std::string folder = entry.path().filename().string();
    if (starts_with(folder, ".")) continue;
    if (!complete_pair(entry.path())) continue;
    try {
      std::string system = paths::system_path(entry.path().string());
      Context context = create_secure_context(system + "/cert.pem", system + "/key.pem");
      std::string key = lower(pytext::strip(folder));
      store[key] = context;
      if (!starts_with(key, "www.")) store["www." + key] = context;
      if (starts_with(key, "www.")) store[key.substr(4)] = context;
      if (starts_with(key, "wildcard.")) {
        std::string root = erase_all(key, "wildcard.");
        store[root] = context;
        store["*." + root] = context;
      }
      log::console("   ➕ Indexed: " + log::shown(key));
    } catch (const std::exception& e) {
      log::console("   ❌ Error indexing " + folder + ": " + e.what());
    }
  }
  return store;
}

Context choose_context(const Store& store, std::optional<std::string_view> requested) {
  if (!requested || requested->empty()) return nullptr;
  std::string domain = pytext::strip(lower(*requested), ".");
  if (auto it = store.find(domain); it != store.end()) return it->second;
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    auto dot = domain.find('.', start);
    labels.push_back(domain.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() >= 2) {
    std::string root = labels[labels.size() - 2] + "." + labels.back();
    if (auto it = store.find(root); it != store.end()) return it->second;
    if (auto it = store.find("*." + root); it != store.end()) return it->second;
  }
  return nullptr;
}

std::optional<Context> choose_default_context() {
  std::string root = std::string(kSslDir);
  if (complete_pair(paths::real(root))) {
    Context context = create_secure_context(root + "/cert.pem", root + "/key.pem");
    log::console("--- 🔒 SSL: Server Default is ROOT cert ---");
    return context;
  }
  std::error_code ec;
  fs::path live = live_dir();
  if (!fs::is_directory(live, ec)) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(live, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (starts_with(name, ".") || !complete_pair(live / name)) continue;
    std::string folder = root + "/live/" + name;
    Context context = create_secure_context(folder + "/cert.pem", folder + "/key.pem");
    log::console("--- 🔒 SSL: Server Default is '" + log::shown(name) + "' ---");
    return context;
  }
  return std::nullopt;
}

bool would_serve_tls() {
  if (complete_pair(paths::real(std::string(kSslDir)))) return true;
  std::error_code ec;
  const fs::path live = live_dir();
  if (!fs::is_directory(live, ec)) return false;
  for (const auto& entry : fs::directory_iterator(live, ec)) {
    const std::string name = entry.path().filename().string();
    if (!starts_with(name, ".") && complete_pair(entry.path())) return true;
  }
  return false;
}

void install_sni_callback(ssl::context& default_context, const Store& store) {
  SSL_CTX* native = default_context.native_handle();
  SSL_CTX_set_tlsext_servername_callback(native, on_server_name);
  SSL_CTX_set_tlsext_servername_arg(native, const_cast<Store*>(&store));
}

std::shared_ptr<Contexts> load_contexts() {
  auto contexts = std::make_shared<Contexts>();
  contexts->store = preload_all_certificates();
  auto chosen = choose_default_context();
  if (!chosen) return nullptr;
  contexts->default_context = *chosen;
  install_sni_callback(*contexts->default_context, contexts->store);
  return contexts;
}

}  // namespace tarvo::http::tls
