/*
 * Sends messages and files to a chat through the Telegram Bot API. telegram_call completes each
 * request with address, time limits and proxy and judges the reply; the alert and the file sender
 * build on it. An archive above the size limit is cut into parts that are written, sent and
 * deleted one by one, followed by a notice that points to the page where they are merged. Error
 * texts made from a failed request or a refusal have the token masked before they are thrown. The
 * only state kept between calls is the probe address, guarded by its mutex.
 */
#include "backup/telegram_delivery.hpp"
#include "backup/work_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "core/panel_unit.hpp"
#include "core/settings.hpp"
#include "core/ssl_certificates.hpp"
#include "http/tls.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "subscription/server_host.hpp"

namespace tarvo::backup {
namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

std::mutex probe_mutex;
// Handed to the lookup of the server's own address, the last resort for the host of the merge
// page; read and written under probe_mutex.
std::string probe_address = "8.8.8.8";

// Cuts to whole milliseconds: 0.5 gives 500, and anything below 0.001 gives 0.
std::chrono::milliseconds seconds(double value) {
  return std::chrono::milliseconds(static_cast<long long>(value * 1000));
}

// A token that can stand in the request path as it is.
bool usable_token(const std::string& token) {
  for (unsigned char c : token) {
    // Values up to 0x20 are the control characters and the space; the slash, question mark, hash
    // and percent sign would change how the address is split or decoded. An empty token passes
    // this test.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

// Reads errno, so call it directly after the system call that failed.
std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// An open file descriptor that closes itself.
struct Fd {
  // A value of -1 means there is nothing to close. An Fd must not be copied, as both copies would
  // close the same descriptor.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  // write may take fewer bytes than it is given, so the loop moves on by what was taken. A call
  // interrupted by a signal is simply repeated.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(system_error("Cannot write", path));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies the next `bytes` of `source` into a new file at `part_path` (created exclusively, 0600,
// never through a link), in chunks.
void write_part(int source, std::uint64_t bytes, const std::string& part_path) {
  Fd out{::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) throw std::runtime_error(system_error("Cannot create", part_path));
  std::vector<char> buffer(kCopyChunk);
  while (bytes > 0) {
    // The last chunk is cut to what is left, so no byte of the following part is read.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buffer.size()));
    ssize_t n = ::read(source, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error(std::string("Cannot read the backup: ") + std::strerror(errno));
    // The source ended early, which is normal for the last part, since the part size is rounded
    // up.
    if (n == 0) break;
    write_all(out.fd, buffer.data(), static_cast<std::size_t>(n), part_path);
    bytes -= static_cast<std::uint64_t>(n);
  }
  // Closed by hand because close can still report a failed write, which the destructor would
  // ignore. The exchange stores -1 first, so the destructor does not close the descriptor a second
  // time.
  if (::close(std::exchange(out.fd, -1)) != 0) {
    throw std::runtime_error(system_error("Cannot write", part_path));
  }
}

// The Persian text says that all parts of the backup were sent, then names the page that merges
// them, or, without an address, asks the reader to open the merge page in their own panel.
std::string notice_text(std::uint64_t parts, const std::string& merge_url) {
  // The notice's texts are kept out of the formatter, which never settles on a layout for
  // right-to-left literals.
  // clang-format off
  std::string notice = "✅ تمام " + std::to_string(parts) + " بخش فایل بکاپ ارسال شد.\n\n";
  if (!merge_url.empty()) {
    notice += "برای ترکیب بخش‌ها، لطفاً به صفحه زیر مراجعه کنید:\n" + merge_url;
  } else {
    notice += "برای ترکیب بخش‌ها، به پنل خودتون مراجعه کنید و صفحه‌ی ترکیبِ بکاپ رو باز کنید.";
  }
  // clang-format on
  return notice;
}

// Tries three sources in turn: the domain stored for the main panel, the common name of the latest
// certificate, and last the server's own address. A null `db` skips the first.
std::string merge_host(db::Database* db) {
  if (db) {
    try {
      db::UnitOfWork uow(*db);
      auto row = core::ssl_domains().first(uow, "WHERE role = :r", {{"r", "main_panel"}});
      if (row && !row->domain.empty()) return row->domain;
    } catch (const std::exception&) {
      // A failing lookup counts as no row.
    }
  }
  std::optional<std::string> name = core::get_latest_ssl_common_name();
  if (name && !name->empty()) return *name;
  std::string address;
  {
    // Held only for the copy, so a slow address lookup does not block set_merge_url_probe_address.
    std::lock_guard lock(probe_mutex);
    address = probe_address;
  }
  return subscription::get_current_server_ip(address);
}

}  // namespace

std::string telegram_api_base() {
  const char* base = std::getenv("TARVO_TELEGRAM_API_BASE");
  // An environment variable that is set but empty counts as not set. Trailing slashes are then
  // dropped, because telegram_call puts its own slash after the base.
  std::string out = base && *base ? base : TELEGRAM_API_BASE;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Anything other than an object inside an object comes back as an empty object, so callers can
// look up keys without testing types.
pyjson::Json telegram_record(const pyjson::Json& settings) {
  auto it = settings.is_object() ? settings.find("telegram") : settings.end();
  if (it == settings.end() || !it->is_object()) return pyjson::Json::object();
  return *it;
}

// Each unclear case means no proxy: the switch missing or off, an address that is not text, or one
// that is blank after stripping.
std::optional<std::string> telegram_proxy_of(const pyjson::Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto enabled = record.find("proxy_enabled");
  if (enabled == record.end() || !pytext::truthy(*enabled)) return std::nullopt;
  auto url = record.find("proxy_url");
  if (url == record.end() || !url->is_string()) return std::nullopt;
  std::string proxy = pytext::strip(url->get<std::string>());
  if (proxy.empty()) return std::nullopt;
  return proxy;
}

std::optional<std::string> telegram_request_proxies() {
  return telegram_proxy_of(telegram_record(core::load_settings()));
}

namespace {

// A character a bot token is made of: a neighbour of one makes the match part of a longer word.
bool token_character(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold in UTF-8 text.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
}

// Whether a token found at `at` starts a word: at the start of the text, after a character no
// token holds, or right after a "bot" that starts one (the Bot API path "/bot<token>/...").
bool starts_word(const std::string& text, std::size_t at) {
  if (at == 0 || !token_character(text[at - 1])) return true;
  // In "/bot12:ab/" the token stands at 4, after "bot" and a slash, and counts. In "robot12:ab"
  // the "bot" itself follows an "o", so the token is taken as part of a longer word. The test for
  // at < 3 comes first so that at - 3 cannot wrap around.
  if (at < 3 || text.compare(at - 3, 3, "bot") != 0) return false;
  return at == 3 || !token_character(text[at - 4]);
}

}  // namespace

std::string mask_telegram_token(std::string text, const std::string& token) {
  // An empty token would be found at every position of the text.
  if (token.empty()) return text;
  std::string out;
  std::size_t from = 0;
  // The search goes on one character after a hit, not after its end, so that a match overlapping a
  // rejected one is still found. Hits that begin inside a stretch already masked are skipped
  // through `from`.
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
    if (at < from) continue;
    const std::size_t end = at + token.size();
    if (!starts_word(text, at) || (end < text.size() && token_character(text[end]))) continue;
    out.append(text, from, at - from);
    out += "***";
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// A chat id may be stored as a number, so other types are turned into text. Null gives the empty
// text, which the senders treat as not set.
std::string telegram_text(const pyjson::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return pytext::str(value);
}

httpclient::Response telegram_call(const std::string& token, const std::string& method,
                                   httpclient::Request request, double timeout,
                                   const std::optional<std::string>& proxy, bool check_reply) {
  if (!usable_token(token)) {
    throw std::runtime_error("The bot token holds characters that cannot be sent.");
  }
  // On entry request.url holds only what belongs after the method name: the query for a document,
  // nothing for a message.
  std::string query = request.url;
  request.url = telegram_api_base() + "/bot" + token + "/" + method + query;
  request.outside = true;
  request.max_redirects = 10;
  request.connect_timeout = seconds(timeout);
  request.read_timeout = seconds(timeout);
  request.deadline = seconds(timeout);
  // With the environment's proxy turned off, the one from the settings is the only one asked for,
  // and none means a direct connection.
  request.proxy = proxy.value_or("");
  request.environment_proxy = false;
  httpclient::Client client;
  httpclient::Response response = client.send(request);
  if (!response.answered()) {
    // The client's error text may repeat the address, which contains the token.
    throw std::runtime_error(
        mask_telegram_token("Telegram request failed: " + response.error_text, token));
  }
  // Without the check even a refusal is returned to the caller; only a request that got no answer
  // has thrown by now.
  if (!check_reply) return response;
  std::optional<pyjson::Json> reply = response.json();
  // The HTTP status alone is not enough: a web page sent by some proxy with status 200 has no JSON
  // object with a true `ok` and is treated as a refusal.
  bool ok = reply && reply->is_object() && reply->value("ok", pyjson::Json()) == true;
  if (!response.success() || !ok) {
    std::string description;
    if (reply && reply->is_object() && reply->contains("description") &&
        (*reply)["description"].is_string()) {
      description = (*reply)["description"].get<std::string>();
    }
    if (description.empty()) description = "HTTP status " + std::to_string(response.status);
    throw std::runtime_error(
        mask_telegram_token("Telegram refused " + method + ": " + description, token));
  }
  return response;
}

void alert_backup_failure(const std::string& context, const std::string& error) {
  // Swallows every failure, because it is called from a handler of the scheduled run, where a new
  // exception would escape the job and hide the first error.
  try {
    pyjson::Json settings = core::load_settings();
    pyjson::Json telegram = telegram_record(settings);
    std::string token = telegram_text(telegram.value("token", pyjson::Json()));
    std::string chat_id = telegram_text(telegram.value("chat_id", pyjson::Json()));
    if (token.empty() || chat_id.empty()) return;
    std::string domain = openvpn::get_current_domain();
    std::string text = "⚠️ " + context + " failed on " +
                       (domain.empty() ? "the panel" : domain) + ":\n" +
                       pytext::head(error, TELEGRAM_ALERT_ERROR_CHARS);
    httpclient::Request request;
    request.method = "POST";
    pyjson::Json body = pyjson::Json::object();
    // Sent with its stored type, so a number stays a number; the text form above only serves the
    // test for an empty value.
    body["chat_id"] = telegram["chat_id"];
    body["text"] = text;
    request.set_json(body);
    telegram_call(token, "sendMessage", std::move(request), TELEGRAM_ALERT_TIMEOUT,
                  telegram_request_proxies(), /*check_reply=*/false);
  } catch (...) {
  }
}

void set_merge_url_probe_address(std::string address) {
  std::lock_guard lock(probe_mutex);
  probe_address = std::move(address);
}

std::string build_merge_url(db::Database* db) {
  std::string host = merge_host(db);
  // The scheme follows what the panel would serve now, so that the address in the notice matches
  // the listening side.
  std::string scheme = http::tls::would_serve_tls() ? "https" : "http";
  std::string port;
  if (const char* env = std::getenv("PANEL_PORT")) {
    port = env;
  } else {
    port = std::to_string(core::effective_panel_port());
  }
  return scheme + "://" + host + ":" + port + MERGE_PAGE_PATH;
}

int send_split_files_to_telegram(const std::string& file_path, const std::string& token,
                                 const std::string& chat_id, const std::string& base_name,
                                 const std::function<void(int, int)>& progress_cb,
                                 const std::string& merge_url_override, db::Database* db) {
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    throw std::runtime_error(system_error("Cannot read", file_path));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::optional<std::string> proxy = telegram_request_proxies();
  // A refused document throws, which ends the loop below: later parts and the notice are not sent.
  auto send_document = [&](const std::string& name, const std::string& path) {
    httpclient::Request request;
    request.method = "POST";
    request.url = httpclient::with_query("", {{"chat_id", chat_id}});
    request.form.push_back({.name = "document", .filename = name, .file_path = path});
    telegram_call(token, "sendDocument", std::move(request), TELEGRAM_DOCUMENT_TIMEOUT, proxy,
                  /*check_reply=*/true);
  };
  if (size <= TELEGRAM_MAX_DOCUMENT_BYTES) {
    if (::access(file_path.c_str(), R_OK) != 0) {
      throw std::runtime_error(system_error("Cannot read", file_path));
    }
    send_document(base_name, file_path);
    if (progress_cb) progress_cb(1, 1);
    return 1;
  }
  // Both divisions round up. With a limit of 50 and a size of 121, parts is 170 / 50 = 3 and
  // part_size is 123 / 3 = 41, giving 41, 41 and 39 rather than 50, 50 and 21. A part cannot
  // exceed the limit, and there are at least two here.
  const std::uint64_t parts =
      (size + TELEGRAM_MAX_DOCUMENT_BYTES - 1) / TELEGRAM_MAX_DOCUMENT_BYTES;
  const std::uint64_t part_size = (size + parts - 1) / parts;
  Fd source{::open(file_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (source.fd < 0) throw std::runtime_error(system_error("Cannot open", file_path));
  // The parts wait in a private folder of their own, one at a time; the folder goes with them.
  std::string folder = make_backup_run_dir("telegram-parts-");
  // Declared after `folder`, which it refers to, so it is destroyed first; it also runs when a
  // send throws and a part is still on disk.
  struct RemoveFolder {
    const std::string& dir;
    ~RemoveFolder() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_folder{folder};
  for (std::uint64_t i = 1; i <= parts; ++i) {
    std::string name = base_name + ".part" + std::to_string(i);
    std::string part_path = folder + "/part" + std::to_string(i);
    // Reads on from where the previous part stopped, so the parts have to be written in order from
    // this one descriptor.
    write_part(source.fd, part_size, part_path);
    send_document(name, part_path);
    // Removed before the next part is written, so the extra disk space needed stays at one part,
    // not a second copy of the archive.
    if (::unlink(part_path.c_str()) != 0) {
      throw std::runtime_error(system_error("Cannot delete", part_path));
    }
    if (progress_cb) progress_cb(static_cast<int>(i), static_cast<int>(parts));
  }
  std::string merge_url = merge_url_override;
  if (merge_url.empty()) {
    // All parts have arrived by now, so an address that cannot be built is only logged and the
    // notice uses its wording without one.
    try {
      merge_url = build_merge_url(db);
    } catch (const std::exception& e) {
      log::warning("send_split_files_to_telegram: could not build merge_url: {}", e.what());
      merge_url.clear();
    }
  }
  httpclient::Request request;
  request.method = "POST";
  pyjson::Json body = pyjson::Json::object();
  body["chat_id"] = chat_id;
  body["text"] = notice_text(parts, merge_url);
  body["parse_mode"] = "Markdown";
  request.set_json(body);
  telegram_call(token, "sendMessage", std::move(request), TELEGRAM_NOTICE_TIMEOUT, proxy,
                /*check_reply=*/true);
  return static_cast<int>(parts);
}

}  // namespace tarvo::backup
