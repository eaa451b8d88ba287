#pragma once
// TLS server contexts of the panel's port: one context per certificate found in the SSL folder,
// kept under every host name it answers for, one of them the default of the listener, and the
// server-name callback that moves each handshake to the context of the name the client asked
// for. Every context carries the same settings, so switching changes only the certificate.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace tarvo::http::tls {

// The SSL folder (a system path): the root pair and the folder "live" of per-domain pairs.
inline constexpr std::string_view kSslDir = "/etc/ssl/tarvocore";

using Context = std::shared_ptr<boost::asio::ssl::context>;

// Host-name key (lower case) -> context; several keys may share one context.
using Store = std::map<std::string, Context>;

// A new server context from a PEM chain and a PEM key (system paths). Throws std::runtime_error
// when either cannot be loaded or the key does not match the certificate. A cipher list or ALPN
// refused by the library is ignored.
Context create_secure_context(const std::string& cert_path, const std::string& key_path);

// Builds the store from the per-domain folders of SSL_DIR/live (empty when there is none),
// printing what is indexed and every folder that fails.
Store preload_all_certificates();

// The context for a requested server name, or nullptr to keep the connection's context.
Context choose_context(const Store& store, std::optional<std::string_view> requested);

// The default context: the root pair, else the first complete folder of "live" in sorted
// order; nullopt when there is none. Throws when the pair it picks cannot be loaded.
std::optional<Context> choose_default_context();

// Whether choose_default_context() would find a pair (nothing is loaded): the root pair, or a
// folder of "live" not beginning with "." that holds both files. The panel then serves HTTPS.
bool would_serve_tls();

// The contexts a TLS listener serves with.
struct Contexts {
  Context default_context;
  Store store;
};

// Installs the server-name callback on the default context; store must outlive its use.
void install_sni_callback(boost::asio::ssl::context& default_context, const Store& store);

// Loads the store, chooses the default and installs the callback: nullptr when there is no
// certificate (plain HTTP). Throws when a pair that must be loaded cannot be.
std::shared_ptr<Contexts> load_contexts();

}  // namespace tarvo::http::tls
