#include "backup/telegram_delivery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/files.hpp"
#include "base/httpclient.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "protocols/openvpn/server_settings.hpp"

namespace tarvo::backup {
namespace {

std::string chat_text(const pyjson::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return pytext::str(value);
}

pyjson::Json telegram_record(const pyjson::Json& settings) {
  auto it = settings.find("telegram");
  if (it == settings.end() || !it->is_object()) return pyjson::Json::object();
  return *it;
}

httpclient::Request bot_request(const std::string& token, const std::string& method, double timeout,
                                const std::string& proxy) {
  httpclient::Request request =
      httpclient::outside_download(telegram_api_base() + "/bot" + token + "/" + method);
  request.method = "POST";
  auto limit = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  request.connect_timeout = limit;
  request.read_timeout = limit;
  request.deadline = limit;
  request.proxy = proxy;
  return request;
}

void send_or_throw(httpclient::Request request) {
  httpclient::Client client;
  httpclient::Response response = client.send(request);
  if (!response.answered()) {
    throw std::runtime_error("Telegram request failed: " + response.error_text);
  }
}

std::string read_range(std::ifstream& in, std::uint64_t bytes) {
  std::string data(bytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(bytes));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

}  // namespace

std::string telegram_api_base() {
  const char* base = std::getenv("TARVO_TELEGRAM_API_BASE");
  std::string out = base && *base ? base : TELEGRAM_API_BASE;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string telegram_proxy(const pyjson::Json& settings) {
  pyjson::Json telegram = telegram_record(settings);
  auto enabled = telegram.find("proxy_enabled");
  if (enabled == telegram.end() || !pytext::truthy(*enabled)) return "";
  auto url = telegram.find("proxy_url");
  if (url == telegram.end() || !url->is_string()) return "";
  return pytext::strip(url->get<std::string>());
}

void alert_backup_failure(const std::string& context, const std::string& error) {
  try {
    pyjson::Json settings = core::load_settings();
    pyjson::Json telegram = telegram_record(settings);
    std::string token = chat_text(telegram.value("token", pyjson::Json()));
    std::string chat_id = chat_text(telegram.value("chat_id", pyjson::Json()));
    if (token.empty() || chat_id.empty()) return;
    std::string domain = openvpn::get_current_domain();
    std::string text = "⚠️ " + context + " failed on " +
                       (domain.empty() ? "the panel" : domain) + ":\n" +
                       pytext::head(error, TELEGRAM_ALERT_ERROR_CHARS);
    httpclient::Request request =
        bot_request(token, "sendMessage", TELEGRAM_ALERT_TIMEOUT, telegram_proxy(settings));
    pyjson::Json body = pyjson::Json::object();
    body["chat_id"] = telegram["chat_id"];
    body["text"] = text;
    request.set_json(body);
    httpclient::Client client;
    client.send(request);
  } catch (...) {
  }
}

int send_split_files_to_telegram(const std::string& file_path, const std::string& token,
                                 const std::string& chat_id, const std::string& base_name,
                                 const std::function<void(int, int)>& progress_cb,
                                 const std::string& merge_url_override) {
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    throw std::runtime_error("Cannot read " + file_path + ": " + std::strerror(errno));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string proxy = telegram_proxy(core::load_settings());
  auto send_document = [&](const std::string& name, std::string data) {
    httpclient::Request request =
        bot_request(token, "sendDocument", TELEGRAM_DOCUMENT_TIMEOUT, proxy);
    request.url = httpclient::with_query(request.url, {{"chat_id", chat_id}});
    request.form.push_back({"document", std::move(data), name, ""});
    send_or_throw(std::move(request));
  };
  std::ifstream in(file_path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + file_path);
  if (size <= TELEGRAM_MAX_DOCUMENT_BYTES) {
    send_document(base_name, read_range(in, size));
    if (progress_cb) progress_cb(1, 1);
    return 1;
  }
  const std::uint64_t parts =
      (size + TELEGRAM_MAX_DOCUMENT_BYTES - 1) / TELEGRAM_MAX_DOCUMENT_BYTES;
  const std::uint64_t part_size = (size + parts - 1) / parts;
  std::vector<std::string> written;
  try {
    for (std::uint64_t i = 1; i <= parts; ++i) {
      std::string name = base_name + ".part" + std::to_string(i);
      std::string part_path = paths::real("/tmp/" + name);
      std::string data = read_range(in, part_size);
      {
        std::ofstream out(part_path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) throw std::runtime_error("Cannot write " + part_path);
      }
      ::chmod(part_path.c_str(), 0600);
      written.push_back(part_path);
      send_document(name, std::move(data));
      ::unlink(part_path.c_str());
      if (progress_cb) progress_cb(static_cast<int>(i), static_cast<int>(parts));
    }
    // The notice's texts are kept out of the formatter, which never settles on a layout for
    // right-to-left literals.
    // clang-format off
    std::string notice = "✅ تمام " + std::to_string(parts) + " بخش فایل بکاپ ارسال شد.\n\n";
    if (!merge_url_override.empty()) {
      notice += "برای ترکیب بخش‌ها، لطفاً به صفحه زیر مراجعه کنید:\n" + merge_url_override;
    } else {
      notice += "برای ترکیب بخش‌ها، به پنل خودتون مراجعه کنید و صفحه‌ی ترکیبِ بکاپ رو باز کنید.";
    }
    // clang-format on
    httpclient::Request request = bot_request(token, "sendMessage", TELEGRAM_NOTICE_TIMEOUT, proxy);
    pyjson::Json body = pyjson::Json::object();
    body["chat_id"] = chat_id;
    body["text"] = notice;
    body["parse_mode"] = "Markdown";
    request.set_json(body);
    send_or_throw(std::move(request));
  } catch (...) {
    for (const std::string& path : written) ::unlink(path.c_str());
    throw;
  }
  return static_cast<int>(parts);
}

}  // namespace tarvo::backup
