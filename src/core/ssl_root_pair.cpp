#include "core/ssl_root_pair.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "core/ssl_certificates.hpp"

namespace tarvo::core {
namespace {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    (void)Free(p);
  }
};
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using Cert = std::unique_ptr<X509, Freer<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Ctx = std::unique_ptr<SSL_CTX, Freer<SSL_CTX_free>>;

std::string text_or_empty(const char* text) {
  return text ? text : "";
}

// The thread's OpenSSL error queue, emptied, as a list of (library, function, reason) tuples.
std::string error_entries() {
  std::string out = "[";
  while (unsigned long code = ERR_get_error()) {
    if (out.size() > 1) out += ", ";
    out += "(" + pytext::repr_str(text_or_empty(ERR_lib_error_string(code))) + ", '', " +
           pytext::repr_str(text_or_empty(ERR_reason_error_string(code))) + ")";
  }
  return out + "]";
}

[[noreturn]] void refuse(PairRefused::Stage stage) {
  throw PairRefused(stage, error_entries());
}

Bio memory(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw std::bad_alloc();
  return bio;
}

// Asked for a pass phrase: there is none, so an encrypted key does not load.
int no_pass_phrase(char*, int, int, void*) {
  return -1;
}

std::string in_folder(const char* name) {
  return std::string(PANEL_SSL_DIR) + "/" + name;
}

}  // namespace

void check_uploaded_pair(std::string_view certificate_pem, std::string_view key_pem) {
  ERR_clear_error();
  Bio cert_bio = memory(certificate_pem);
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) refuse(PairRefused::Stage::certificate);
  Bio key_bio = memory(key_pem);
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!key) refuse(PairRefused::Stage::key);
  Ctx ctx(SSL_CTX_new(TLS_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    refuse(PairRefused::Stage::pair);
  }
  ERR_clear_error();
}

void install_root_pair(const std::string& certificate_pem, const std::string& key_pem) {
  files::ensure_dir(PANEL_SSL_DIR, 0700);
  files::replace_together(
      {{in_folder("cert.pem"), certificate_pem, 0644}, {in_folder("key.pem"), key_pem, 0600}});
}

void remove_root_pair(bool renewal_schedule) {
  std::vector<std::string> doomed = {in_folder("cert.pem"), in_folder("key.pem")};
  if (renewal_schedule) doomed.push_back(SSL_RENEWAL_CRON_FILE);
  for (const std::string& path : doomed) {
    std::string real = paths::real(path);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) continue;
    if (::unlink(real.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot remove " + path);
    }
  }
}

}  // namespace tarvo::core
