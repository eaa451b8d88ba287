#include "base/httpclient_outside.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"

namespace tarvo::httpclient {
namespace {

std::mutex ca_mutex;
std::string configured_ca_file;

constexpr long kMaxRedirects = 10;
constexpr std::string_view kRefused = "outside download refused: ";

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Scheme (lower case) and host of url as curl reads it; nullopt when curl cannot parse it.
std::optional<UrlParts> url_parts(std::string_view url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<UrlParts> parts;
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      parts = UrlParts{scheme, host};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return parts;
}

// A literal address of 127.0.0.0/8 or ::1 ("[::1]" as curl gives an IPv6 host).
bool is_loopback_literal(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned char v4[4];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The system's CA bundle as curl would read it, and the extra CA file: parsed once and shared by
// the transfers that trust that extra file (parsing the bundle costs more than the handshake),
// and parsed again whenever either file changed.
struct TrustStore {
  std::string key;  // the bundle's stamp, the extra file's path and text
  X509_STORE* store = nullptr;
};
std::mutex trust_mutex;
TrustStore trust;  // under trust_mutex

// The system bundle as it stands (it is replaced whole when it changes), and the whole text of
// the extra file (small: reading it costs nothing beside parsing it).
std::string bundle_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + " -";
  return path + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

std::string system_bundle() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->cainfo ? info->cainfo : "";
}

// A new reference to the store of the system bundle and `extra`; nullptr (with *extra_failed set
// when the extra file was the one that failed) when a file cannot be loaded.
X509_STORE* trust_store(const std::string& extra, bool* extra_failed) {
  const std::string bundle = system_bundle();
  std::string key = bundle_stamp(bundle) + '\n' + extra + '\n';
  key += files::read_real(extra).value_or("");
  std::lock_guard lock(trust_mutex);
  if (trust.store && trust.key == key) {
    X509_STORE_up_ref(trust.store);
    return trust.store;
  }
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (!bundle.empty() && X509_STORE_load_file(store, bundle.c_str()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  if (X509_STORE_load_file(store, extra.c_str()) != 1) {
    X509_STORE_free(store);
    *extra_failed = true;
    return nullptr;
  }
  if (trust.store) X509_STORE_free(trust.store);
  trust = {std::move(key), store};
  X509_STORE_up_ref(store);
  return store;
}

// Called by curl once the TLS context of a new connection is set up (curl loaded no CA file of
// its own): the context gets the shared store of the system bundle and the extra file.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  auto* state = static_cast<outside::State*>(user);
  X509_STORE* store = trust_store(state->ca_file, &state->ca_failed);
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes the reference
  return CURLE_OK;
}

}  // namespace

Request outside_download(std::string url) {
  Request request;
  request.url = std::move(url);
  request.outside = true;
  return request;
}

std::string outside_download_refusal(std::string_view url) {
  auto parts = url_parts(url);
  if (!parts) return std::string(kRefused) + "not a valid address";
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http") {
    if (is_loopback_literal(parts->host)) return {};
    return std::string(kRefused) + "plain http is allowed to a loopback address only, not to " +
           parts->host;
  }
  return std::string(kRefused) + "the address must use https, not " + parts->scheme;
}

std::string url_host(std::string_view url) {
  auto parts = url_parts(url);
  if (!parts) return {};
  std::string host = parts->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

void set_extra_ca_file(std::string path) {
  std::lock_guard lock(ca_mutex);
  configured_ca_file = std::move(path);
}

std::string extra_ca_file() {
  std::lock_guard lock(ca_mutex);
  return configured_ca_file;
}

namespace outside {

void configure(CURL* easy, State& state) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  state.ca_file = extra_ca_file();
  if (!state.ca_file.empty()) {
    // The extra trust stays with the transfers that name it: a CA store of their own (the
    // handle's cached one serves other requests too; curl loads no CA file, add_extra_ca gives
    // the store), and no connection or TLS session shared with other requests.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state);
  }
}

void explain(Response& response, CURLcode code, CURL* easy, const State& state, int sends) {
  if (state.ca_failed) {
    response.error = ErrorKind::other;
    response.error_text = "cannot load the extra CA file " + state.ca_file;
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && sends > 0) {
    // The first address passed the rule, so this is a redirect to a scheme it does not allow.
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    auto parts = url ? url_parts(url) : std::nullopt;
    response.error = ErrorKind::refused;
    response.error_text = std::string(kRefused) + "a redirect to " +
                          (parts ? parts->scheme + "://" + parts->host : "another scheme") +
                          " is not followed; redirects go to https only";
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    response.error = ErrorKind::other;
    response.error_text = "more than " + std::to_string(kMaxRedirects) + " redirects";
  }
}

}  // namespace outside
}  // namespace tarvo::httpclient
