#include "core/ssl_certificates.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

namespace tarvo::core {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& name) {
  std::error_code ec;
  return fs::exists(paths::real(std::string(PANEL_SSL_DIR) + "/" + name), ec);
}

std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// The first PEM certificate in `pem`.
Certificate parse_certificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw std::runtime_error(openssl_error("cannot read the certificate"));
  Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) throw std::runtime_error(openssl_error("not a PEM certificate"));
  return cert;
}

std::string utf8_of(ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) throw std::runtime_error(openssl_error("unreadable name"));
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

// The first attribute of the subject whose type is commonName (2.5.4.3).
std::optional<std::string> common_name_of(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  return utf8_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
}

// The first DNS name of the subject alternative names; nothing without one.
std::optional<std::string> first_dns_name(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<std::string> found;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) found = utf8_of(name->d.dNSName);
  }
  GENERAL_NAMES_free(names);
  return found;
}

// The timestamped copies (cert_*.pem) of the folder, greatest name first.
std::vector<std::string> certificate_copies() {
  std::vector<std::string> copies;
  for (const fs::directory_entry& entry : fs::directory_iterator(paths::real(PANEL_SSL_DIR))) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("cert_") && name.ends_with(".pem")) copies.push_back(name);
  }
  std::sort(copies.rbegin(), copies.rend());
  return copies;
}

std::string read_in_folder(const std::string& name) {
  std::string path = std::string(PANEL_SSL_DIR) + "/" + name;
  std::optional<std::string> pem = files::read(path);
  if (!pem) throw std::runtime_error("No such file: " + path);
  return *pem;
}

std::optional<std::string> latest_certificate_name() {
  std::vector<std::string> copies = certificate_copies();
  if (!copies.empty()) return copies.front();
  if (exists("cert.pem")) return "cert.pem";
  return std::nullopt;
}

}  // namespace

bool panel_certificate_pair_exists() {
  return exists("cert.pem") && exists("key.pem");
}

bool panel_serves_https_files() {
  if (panel_certificate_pair_exists()) return true;
  if (!exists("live")) return false;
  const fs::path live = paths::real(std::string(PANEL_SSL_DIR) + "/live");
  return fs::directory_iterator(live) != fs::directory_iterator();
}

std::optional<std::string> get_latest_ssl_common_name() {
  try {
    std::optional<std::string> name = latest_certificate_name();
    if (!name) return std::nullopt;
    return common_name_of(parse_certificate(read_in_folder(*name)).get());
  } catch (const std::exception& error) {
    log::console(std::string("⚠️ Error in get_latest_ssl_common_name: ") + error.what());
    return std::nullopt;
  }
}

std::optional<std::string> get_ssl_domain() {
  try {
    std::vector<std::string> copies = certificate_copies();
    if (copies.empty()) return std::nullopt;
    Certificate cert = parse_certificate(read_in_folder(copies.front()));
    try {
      if (std::optional<std::string> dns = first_dns_name(cert.get())) return dns;
    } catch (const std::exception&) {
      // An unreadable extension: the common name decides.
    }
    return common_name_of(cert.get());
  } catch (const std::exception& error) {
    log::console(std::string("⚠️ Error reading SSL domain: ") + error.what());
    return std::nullopt;
  }
}

}  // namespace tarvo::core
