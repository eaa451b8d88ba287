/*
 * Turns each HTTP request that reaches the embedded server into a BotCall and answers it through a
 * replaceable responder. The server thread runs handle(), which splits the path, reads the body by
 * its content type, appends the call to a list and asks the responder for the reply. Tests read or
 * clear that list and swap the responder from their own thread, so one mutex guards both.
 */
#include "support/fake_bot_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/crypto.hpp"

namespace tarvo::testing {
namespace {

// The value of a parameter (boundary, filename) in a header value; "" when absent.
std::string parameter(const std::string& header, const std::string& name) {
  std::size_t at = header.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  if (at < header.size() && header[at] == '"') {
    std::size_t end = header.find('"', at + 1);
    return header.substr(at + 1, end - at - 1);
  }
  std::size_t end = header.find_first_of("; \r\n", at);
  return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

// server_ is the last member: its thread may call handle() as soon as it is constructed, so the
// mutex, the list and the responder must exist before it, and its thread is joined before they are
// destroyed.
FakeBotApi::FakeBotApi(std::string address, bool keep_documents)
    : keep_documents_(keep_documents),
      responder_([](const BotCall& call, int) { return ok_reply(call); }),
      server_([this](const HttpRequest& request) { return handle(request); }, std::move(address)) {}

HttpReply FakeBotApi::ok_reply(const BotCall& call) {
  if (call.method == "getMe") {
    return HttpReply::json(R"({"ok": true, "result": {"id": 1, "username": "tarvo_bot"}})");
  }
  return HttpReply::json(R"({"ok": true, "result": {"message_id": 1}})");
}

void FakeBotApi::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<BotCall> FakeBotApi::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeBotApi::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<BotCall> FakeBotApi::calls_of(const std::string& method) const {
  std::vector<BotCall> out;
  // calls() returns a copy made under the lock, so moving elements out of it leaves the recorded
  // calls whole.
  for (BotCall& call : calls()) {
    if (call.method == method) out.push_back(std::move(call));
  }
  return out;
}

HttpReply FakeBotApi::handle(const HttpRequest& request) {
  BotCall call;
  call.target = request.target;
  call.query = request.query;
  std::string path = request.path;
  if (std::size_t scheme = path.find("://"); scheme != std::string::npos) {
    std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  if (path.starts_with("/bot")) {
    std::size_t slash = path.find('/', 4);
    call.token = path.substr(4, slash == std::string::npos ? std::string::npos : slash - 4);
    if (slash != std::string::npos) call.method = path.substr(slash + 1);
  }
  std::string type = request.header("Content-Type");
  if (type.starts_with("application/json")) {
    try {
      call.json = pyjson::Json::parse(request.body);
    } catch (const std::exception&) {
    }
  } else if (type.starts_with("multipart/form-data")) {
    std::string boundary = "--" + parameter(type, "boundary");
    // A search that starts from npos fails too, so a missing piece reaches the check below as
    // npos. Only the first part is read, so a document has to come first.
    std::size_t start = request.body.find(boundary);
    std::size_t headers_end = request.body.find("\r\n\r\n", start);
    std::size_t end = request.body.find("\r\n" + boundary, headers_end);
    if (start != std::string::npos && headers_end != std::string::npos &&
        end != std::string::npos) {
      std::string headers = request.body.substr(start, headers_end - start);
      call.document_name = parameter(headers, "filename");
      std::string_view bytes(request.body.data() + headers_end + 4, end - headers_end - 4);
      call.document_size = bytes.size();
      call.document_sha256 = crypto::sha256_hex(bytes);
      if (keep_documents_) call.document = std::string(bytes);
    }
  }
  Responder responder;
  int index = 0;
  {
    std::lock_guard lock(mutex_);
    // The size before the append is the index, so the first call gets 0. The responder is copied
    // here and run after the unlock, so it may itself use calls() or respond().
    index = static_cast<int>(calls_.size());
    calls_.push_back(call);
    responder = responder_;
  }
  return responder(call, index);
}

std::uint16_t closed_port(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind() lets the kernel choose a free one, which getsockname() then reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind " + address);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tarvo::testing
