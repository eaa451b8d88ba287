#pragma once
// A loopback stand-in of the Telegram Bot API: it answers /bot<token>/<method> (also in the
// absolute form a proxy receives, so one instance can play the proxy as well), records every
// call with the document of a sendDocument (its file name, size and SHA-256) and the JSON of a
// sendMessage, and plays scripted replies.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/pyjson.hpp"

#include "support/http_server.hpp"

namespace tarvo::testing {

struct BotCall {
  std::string token;
  std::string method;  // getMe, sendDocument, sendMessage...
  std::string target;  // as sent (absolute through a proxy)
  std::string query;   // after '?'
  std::string document_name;
  std::uint64_t document_size = 0;
  std::string document_sha256;  // hex
  std::string document;         // the bytes, when the fake keeps them
  pyjson::Json json;            // the JSON body (null for another body)
};

class FakeBotApi {
 public:
  // The reply to a call; the default answers {"ok": true, ...} (getMe with username tarvo_bot).
  using Responder = std::function<HttpReply(const BotCall& call, int index)>;

  // keep_documents: keep the bytes of each document (off for large uploads).
  explicit FakeBotApi(std::string address, bool keep_documents = true);

  // "http://<address>:<port>" (the TARVO_TELEGRAM_API_BASE of the tests).
  std::string base() const { return server_.url(""); }
  // Replaces how calls are answered; `index` counts the calls from 0.
  void respond(Responder responder);
  static HttpReply ok_reply(const BotCall& call);

  std::vector<BotCall> calls() const;
  // The calls of one method, in order.
  std::vector<BotCall> calls_of(const std::string& method) const;
  // Forgets the calls recorded so far (the call index starts again at 0).
  void clear();
  void stop() { server_.stop(); }

 private:
  HttpReply handle(const HttpRequest& request);

  bool keep_documents_;
  mutable std::mutex mutex_;
  std::vector<BotCall> calls_;
  Responder responder_;
  HttpServer server_;
};

// A loopback port on `address` that nothing listens on (bound and closed at once).
std::uint16_t closed_port(const std::string& address);

}  // namespace tarvo::testing
