#include "base/httpclient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/deadline.hpp"
#include "base/httpclient_outside.hpp"
#include "base/pyjson.hpp"

namespace tarvo::httpclient {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

// A reusable curl handle. Driving the easy handle through its own multi handle keeps its
// connections alive between requests and lets the transfer loop watch read inactivity with
// millisecond precision.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;  // scheme://host:port plus proxy of the last request

  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {
    if (!easy || !multi) throw std::runtime_error("cannot create a curl handle");
  }
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// The origin a request talks to: idle handles are matched by it so their connections reuse.
std::string origin_of(const Request& request) {
  std::string origin;
  if (CURLU* url = curl_url()) {
    if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) {
      for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) origin += text;
        curl_free(text);
        origin += '|';
      }
    }
    curl_url_cleanup(url);
  }
  return origin + request.proxy;
}

// Per-attempt state shared with the curl callbacks.
struct Transfer {
  Response* response = nullptr;
  int sends = 0;                // times the request was about to go out
  bool answer_started = false;  // a response byte arrived since the last send
  bool resend_blocked = false;
  std::size_t max_body = 0;  // 0 = no limit
  bool body_too_large = false;
  const std::function<bool(std::string_view)>* sink = nullptr;
  int head_status = 0;  // the status of the last response head seen
  bool sink_failed = false;
  Clock::time_point last_activity;
  std::array<char, CURL_ERROR_SIZE> error{};
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sink && *t->sink && t->head_status >= 200 && t->head_status < 300) {
    t->answer_started = true;
    t->last_activity = Clock::now();
    if (!(*t->sink)(std::string_view(data, size * count))) {
      t->sink_failed = true;
      return 0;  // curl ends the transfer with a write error
    }
    return size * count;
  }
  if (t->max_body > 0 && t->response->body.size() + size * count > t->max_body) {
    t->body_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->response->body.append(data, size * count);
  t->answer_started = true;
  t->last_activity = Clock::now();
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->answer_started = true;
  t->last_activity = Clock::now();
  Headers& headers = t->response->headers;
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one or a followed redirect, for instance).
    headers = {};
    t->response->body.clear();
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    std::size_t space = line.find(' ');
    t->head_status = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        t->head_status = t->head_status * 10 + (line[i] - '0');
      }
    }
  } else if (auto colon = line.find(':');
             colon != std::string_view::npos && colon > 0 && line[0] != ' ' && line[0] != '\t') {
    headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// Called by curl right before the request goes out on a connection. curl resends by itself on
// a fresh connection when a reused one closes without any answer; the peer may already have
// acted on the first copy, so that second copy is refused here.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sends > 0 && !t->answer_started) {
    t->resend_blocked = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t->sends;
  t->answer_started = false;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlMime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// Checks the request and sets every option that stays the same across attempts.
std::string configure(CURL* easy, const Request& request, CurlHeaders& headers, CurlMime& mime) {
  if (!is_token(request.method)) return "invalid HTTP method";
  for (const auto& [name, value] : request.headers.fields()) {
    if (!is_token(name) || !is_field_value(value)) return "invalid header field: " + name;
    // "Name;" is curl's way to send a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // Never wait for "100 Continue" before sending a body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (!request.proxy.empty() || !request.environment_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str());  // "" also ignores env proxies
  }
  if (request.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }

  const std::string& method = request.method;
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(easy));
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (!part.file_path.empty()) {
        if (curl_mime_filedata(p, part.file_path.c_str()) != CURLE_OK) {
          return "cannot read the upload file " + part.file_path;
        }
        // curl names the part after the file; an explicit name below replaces it.
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (sends_body_with_length(request)) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return {};
}

struct AttemptResult {
  CURLcode code = CURLE_OK;
  bool read_timed_out = false;
};

// One transfer through the slot's multi handle, watching read inactivity.
AttemptResult perform(Slot& slot, Transfer& t, milliseconds read_timeout) {
  AttemptResult result;
  if (curl_multi_add_handle(slot.multi, slot.easy) != CURLM_OK) {
    result.code = CURLE_FAILED_INIT;
    return result;
  }
  curl_off_t uploaded = 0;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
      result.code = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    if (CURLMsg* msg = curl_multi_info_read(slot.multi, &left); msg && msg->msg == CURLMSG_DONE) {
      result.code = msg->data.result;
      break;
    }
    auto now = Clock::now();
    curl_off_t up = 0;
    curl_easy_getinfo(slot.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    if (up != uploaded) {
      uploaded = up;
      t.last_activity = now;
    }
    if (deadline::expired()) {
      result.code = CURLE_OPERATION_TIMEDOUT;  // the thread's deadline was brought forward
      break;
    }
    milliseconds wait{1000};
    if (deadline::current()) wait = deadline::kRecheck;
    if (t.sends > 0 && read_timeout.count() > 0) {
      auto idle = std::chrono::duration_cast<milliseconds>(now - t.last_activity);
      if (idle >= read_timeout) {
        result.read_timed_out = true;  // removing the handle below closes the connection
        break;
      }
      wait = std::min(wait, read_timeout - idle + milliseconds(1));
    }
    curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  curl_multi_remove_handle(slot.multi, slot.easy);
  return result;
}

// Fills in the outcome of one attempt.
void settle(Response& response, const AttemptResult& r, const Transfer& t, CURL* easy,
            bool deadline_passed, milliseconds read_timeout) {
  response.error_text = t.error[0] ? t.error.data() : curl_easy_strerror(r.code);
  if (t.sink_failed) {
    response.error = ErrorKind::other;
    response.error_text = "the body could not be stored";
  } else if (t.body_too_large) {
    response.error = ErrorKind::other;
    response.error_text =
        "the response body is larger than " + std::to_string(t.max_body) + " bytes";
  } else if (r.read_timed_out) {
    response.error = ErrorKind::timed_out;
    response.error_text = "no data received for " + std::to_string(read_timeout.count()) + " ms";
  } else if (r.code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.error = ErrorKind::none;
    response.error_text.clear();
  } else if (t.resend_blocked) {
    response.error = ErrorKind::other;
    response.error_text = "the connection closed before an answer arrived";
  } else if (t.sends == 0 &&
             (r.code == CURLE_COULDNT_CONNECT || r.code == CURLE_COULDNT_RESOLVE_HOST ||
              r.code == CURLE_COULDNT_RESOLVE_PROXY ||
              (r.code == CURLE_OPERATION_TIMEDOUT && !deadline_passed))) {
    response.error = ErrorKind::connect_failed;  // nothing was sent
  } else if (r.code == CURLE_OPERATION_TIMEDOUT) {
    response.error = ErrorKind::timed_out;
  } else {
    response.error = ErrorKind::other;
  }
}

}  // namespace

// ---- Headers, Request, Response

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) values.push_back(v);
  }
  return values;
}

void Request::set_json(const pyjson::Json& value) {
  set_json_text(value.dump());
}

void Request::set_json_text(std::string text) {
  body = std::move(text);
  auto fields = headers.fields();
  headers = {};
  for (auto& [n, v] : fields) {
    if (!iequals(n, "Content-Type")) headers.add(std::move(n), std::move(v));
  }
  headers.add("Content-Type", "application/json");
}

std::optional<pyjson::Json> Response::json() const {
  // A peer's answer is outside input: the one reader with its depth limit.
  try {
    return pyjson::loads(body);
  } catch (const pyjson::ParseError&) {
    return std::nullopt;
  }
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    encode(out, k);
    out += '=';
    encode(out, v);
  }
  return out;
}

std::string with_query(std::string_view url,
                       const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return std::string(url);
  auto hash = url.find('#');
  std::string_view base = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string out(base);
  auto q = base.find('?');
  if (q == std::string_view::npos) {
    out += '?';
  } else if (!base.ends_with('?') && !base.ends_with('&')) {
    out += '&';
  }
  out += form_encode(params);
  out += fragment;
  return out;
}

// ---- Client

struct Client::Impl {
  Options options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::list<std::unique_ptr<Slot>> idle;  // most recently used first

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  std::unique_ptr<Slot> checkout(const std::string& origin) {
    {
      std::lock_guard guard(pool_mutex);
      auto it = std::find_if(idle.begin(), idle.end(),
                             [&](const auto& slot) { return slot->origin == origin; });
      if (it != idle.end()) {
        auto slot = std::move(*it);
        idle.erase(it);
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->origin = origin;
    return slot;
  }

  void give_back(std::unique_ptr<Slot> slot) {
    std::unique_ptr<Slot> evicted;  // destroyed outside the lock
    std::lock_guard guard(pool_mutex);
    idle.push_front(std::move(slot));
    if (idle.size() > options.max_idle_handles) {
      evicted = std::move(idle.back());
      idle.pop_back();
    }
  }
};

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = options;
  impl_->share = curl_share_init();
  if (!impl_->share) throw std::runtime_error("cannot create a curl share handle");
  // Name lookups and TLS sessions are shared between all handles; connections stay per handle
  // (curl does not support sharing a connection cache between concurrent threads).
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
  impl_->idle.clear();  // every handle goes before the share they use
  curl_share_cleanup(impl_->share);
}

namespace {

std::mutex g_signer_lock;
std::shared_ptr<const RequestSigner> g_signer;

std::shared_ptr<const RequestSigner> request_signer() {
  std::lock_guard guard(g_signer_lock);
  return g_signer;
}

std::mutex g_wrapper_lock;
std::shared_ptr<const RequestWrapper> g_wrapper;

std::shared_ptr<const RequestWrapper> request_wrapper() {
  std::lock_guard guard(g_wrapper_lock);
  return g_wrapper;
}

}  // namespace

bool sends_body_with_length(const Request& request) {
  if (!request.form.empty() || request.method == "HEAD") return false;
  return request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
         !request.body.empty();
}

void set_request_signer(RequestSigner signer) {
  auto held = signer ? std::make_shared<const RequestSigner>(std::move(signer)) : nullptr;
  std::lock_guard guard(g_signer_lock);
  g_signer = std::move(held);
}

void set_request_wrapper(RequestWrapper wrapper) {
  auto held = wrapper ? std::make_shared<const RequestWrapper>(std::move(wrapper)) : nullptr;
  std::lock_guard guard(g_wrapper_lock);
  g_wrapper = std::move(held);
}

Response Client::send(const Request& request) {
  if (auto wrapper = request_wrapper()) {
    return (*wrapper)(request, [this](const Request& r) { return send_signed(r); });
  }
  return send_signed(request);
}

Response Client::send_signed(const Request& request) {
  if (auto signer = request_signer()) {
    Headers extra = (*signer)(request);
    if (!extra.empty()) {
      Request signed_request = request;
      for (const auto& [name, value] : extra.fields()) signed_request.headers.add(name, value);
      return send_as_is(signed_request);
    }
  }
  return send_as_is(request);
}

Response Client::send_as_is(const Request& request) {
  Response response;
  if (deadline::expired()) {
    response.error = ErrorKind::timed_out;
    response.error_text = "the deadline passed before the request was sent";
    return response;
  }
  if (request.outside) {
    if (std::string refusal = outside_download_refusal(request.url); !refusal.empty()) {
      response.error = ErrorKind::refused;
      response.error_text = std::move(refusal);
      return response;
    }
  }
  const auto start = Clock::now();
  auto slot = impl_->checkout(origin_of(request));
  CURL* easy = slot->easy;
  curl_easy_reset(easy);  // keeps live connections, drops the previous request's options
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);

  CurlHeaders headers(nullptr, &curl_slist_free_all);
  CurlMime mime(nullptr, &curl_mime_free);
  if (std::string bad = configure(easy, request, headers, mime); !bad.empty()) {
    response.error = ErrorKind::other;
    response.error_text = bad;
    impl_->give_back(std::move(slot));
    return response;
  }
  outside::State outside_state;
  if (request.outside) outside::configure(easy, outside_state);

  Transfer t;
  t.response = &response;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error.data());

  // The call ends at its own deadline or at the calling thread's, whichever comes first.
  const bool own_deadline = request.deadline.count() > 0;
  const bool bounded = own_deadline || deadline::current().has_value();
  auto remaining = [&] {
    auto now = Clock::now();
    auto end = deadline::current().value_or(Clock::time_point::max());
    if (own_deadline) end = std::min(end, start + request.deadline);
    return std::chrono::duration_cast<milliseconds>(end - now);
  };
  for (;;) {
    // 0 would mean no limit: a deadline that is about to pass still gets 1 ms.
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        bounded ? static_cast<long>(std::max<milliseconds::rep>(remaining().count(), 1)) : 0L);
    if (deadline::current()) {
      milliseconds connect = std::max<milliseconds>(remaining(), milliseconds(1));
      if (request.connect_timeout.count() > 0) connect = std::min(connect, request.connect_timeout);
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    }
    ++response.attempts;
    t.sends = 0;
    t.answer_started = false;
    t.resend_blocked = false;
    t.max_body = request.max_body_bytes;
    t.body_too_large = false;
    t.sink = &request.body_sink;
    t.head_status = 0;
    t.sink_failed = false;
    t.error[0] = '\0';
    response.status = 0;
    response.headers = {};
    response.body.clear();

    AttemptResult r = perform(*slot, t, request.read_timeout);
    settle(response, r, t, easy, bounded && remaining().count() <= 0, request.read_timeout);
    if (request.outside && !response.answered()) {
      outside::explain(response, r.code, easy, outside_state, t.sends);
    }
    // Only a connection that could not be made is tried again, and only within the deadline;
    // the last attempt's error is the one reported.
    if (response.error != ErrorKind::connect_failed || t.sends > 0 ||
        response.attempts > request.connect_retries) {
      break;
    }
    if (bounded && remaining() <= request.retry_delay) break;
    if (request.retry_delay.count() > 0) std::this_thread::sleep_for(request.retry_delay);
  }
  // The options point into this call's buffers: clear them before the handle is shared again.
  curl_easy_reset(easy);
  impl_->give_back(std::move(slot));
  return response;
}

Response Client::get(std::string url, Headers headers) {
  Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(request);
}

Response Client::post_json(std::string url, const pyjson::Json& body, Headers headers) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.set_json(body);
  return send(request);
}

}  // namespace tarvo::httpclient
