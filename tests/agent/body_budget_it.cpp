// The real agent program under large command bodies from its main server: the bodies of all
// requests in flight share one budget, so a burst of large ones leaves its memory near where it
// started, and a body that finds no room within the wait is answered with the agent's JSON 503.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_program.hpp"
#include "base/pyjson.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace body_budget_it {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kLargeBody = 100 * kMiB;
constexpr std::string_view kPing = R"({"commands": [{"command": "ping"}]})";

// The resident memory of a process in MiB, 0 when it cannot be read.
long rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  }
  return 0;
}

// One connection to the agent, written to and read from by hand: a body is made as it is sent,
// never held whole.
class Connection {
 public:
  Connection(const std::string& address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The head of a command POST whose body is `length` bytes; the body follows once the agent
  // says to go on.
  bool send_head(std::size_t length) {
    return send(
        "POST /api/execute_commands HTTP/1.1\r\nHost: agent\r\nContent-Type: "
        "application/json\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
        std::to_string(length) + "\r\n\r\n");
  }
  // What arrives until the peer closes or stays quiet for `quiet`; with `interim`, only up to
  // the end of the first head (an interim 100 Continue, or the head of the answer).
  std::string receive(std::chrono::seconds quiet, bool interim = false) {
    timeval limit{.tv_sec = quiet.count(), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    while (!(interim && got.find("\r\n\r\n") != std::string::npos)) {
      ssize_t n = ::recv(fd_, buf, interim ? 1 : sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A valid batch of one "ping" whose ignored "pad" fills it to `length` bytes in all, sent in
// pieces of a MiB.
bool send_ping_body(Connection& connection, std::size_t length, std::size_t upto = SIZE_MAX) {
  const std::string head = R"({"commands": [{"command": "ping", "pad": ")";
  const std::string tail = R"("}]})";
  if (!connection.send(head)) return false;
  std::size_t pad = length - head.size() - tail.size();
  std::string piece(kMiB, 'x');
  std::size_t sent = head.size();
  while (pad > 0 && sent < upto) {
    std::size_t n = std::min(pad, piece.size());
    if (!connection.send(std::string_view(piece).substr(0, n))) return false;
    pad -= n;
    sent += n;
  }
  return pad > 0 || connection.send(tail);
}

int status_of(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(reply.c_str() + 9);
}

pyjson::Json body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return nullptr;
  try {
    return pyjson::loads(std::string_view(reply).substr(at + 4));
  } catch (const pyjson::ParseError&) {
    return nullptr;
  }
}

// One large batch, sent once the agent lets it in; the final answer's text.
std::string post_large(const std::string& address) {
  Connection connection(address, 7506);
  if (!connection.connected() || !connection.send_head(kLargeBody)) return "";
  std::string interim = connection.receive(90s, true);
  if (status_of(interim) != 100) return interim + connection.receive(5s);
  if (!send_ping_body(connection, kLargeBody)) return "";
  return connection.receive(120s);
}

class BodyBudgetTest : public ::testing::Test {
 protected:
  void start(const std::string& address) {
    address_ = address;
    root_.write("/tmp/agent.json", R"({"listen_address": ")" + address +
                                       R"(", "port": 7506, "main_server": "127.0.0.1"})");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory back (256 MiB by default) to catch late uses of it; the
    // agent's own holding is what is measured here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::optional<std::string> before =
        asan ? std::optional<std::string>(asan) : std::nullopt;
    ::setenv("ASAN_OPTIONS", (before.value_or("") + ":quarantine_size_mb=16").c_str(), 1);
#endif
    program_ = std::make_unique<Program>(root_, root_.path("/tmp/agent.json"));
#if defined(__SANITIZE_ADDRESS__)
    if (before) {
      ::setenv("ASAN_OPTIONS", before->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
#endif
    ASSERT_TRUE(program_->started());
    // The start under the sanitizers takes a moment; a first small batch warms the agent up.
    ASSERT_TRUE(testing::eventually(
        [&] {
          Connection connection(address, 7506);
          return connection.connected() && connection.send_head(kPing.size()) &&
                 status_of(connection.receive(10s, true)) == 100 && connection.send(kPing) &&
                 status_of(connection.receive(10s)) == 200;
        },
        60s, 100ms))
        << root_.read("/tmp/agent.err");
  }

  testing::TempRoot root_;
  testing::Standins standins_;
  std::string address_;
  std::unique_ptr<Program> program_;
};

TEST_F(BodyBudgetTest, FiveLargeBodiesAtOnceLeaveTheMemoryNearWhereItStarted) {
  start("127.0.84.1");
  const long before = rss_mib(program_->pid());
  ASSERT_GT(before, 0);

  std::vector<std::string> replies(5);
  std::atomic<int> done = 0;
  std::vector<std::thread> senders;
  for (auto& reply : replies) {
    senders.emplace_back([&] {
      reply = post_large(address_);
      ++done;
    });
  }
  long peak = before;
  while (done < 5) {
    peak = std::max(peak, rss_mib(program_->pid()));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& sender : senders) sender.join();

  int handled = 0;
  for (const auto& reply : replies) {
    int status = status_of(reply);
    ASSERT_TRUE(status == 200 || status == 503)
        << reply.substr(0, 300) << root_.read("/tmp/agent.err");
    pyjson::Json body = body_of(reply);
    if (status == 200) {
      ++handled;
      EXPECT_EQ(body["results"][0]["message"], "pong") << reply.substr(0, 300);
    } else {
      EXPECT_EQ(body["success"], false) << reply.substr(0, 300);
    }
  }
  EXPECT_GE(handled, 1);
  std::fprintf(stderr, "%d of 5 large bodies handled, the others answered busy\n", handled);

  long after = 0;
  bool settled = testing::eventually(
      [&] { return (after = rss_mib(program_->pid())) - before < 64; }, 10s, 100ms);
  std::fprintf(stderr, "agent RSS: %ld MiB before, %ld MiB at the peak, %ld MiB 10 s after\n",
               before, peak, after);
  // One large body handled at a time: the document its parse builds is the only large holding
  // (the plain build peaks near 220 MB in all); the sanitizer's shadow adds to it.
  EXPECT_LT(peak - before, 300) << "peak " << peak << " MiB from " << before << " MiB";
  EXPECT_TRUE(settled) << after << " MiB 10 s after, from " << before << " MiB";
}

TEST_F(BodyBudgetTest, ABodyBeyondTheBudgetIsAnsweredBusyAfterItsWait) {
  start("127.0.84.2");
  // A large body that takes its time holds most of the budget.
  Connection holder(address_, 7506);
  ASSERT_TRUE(holder.send_head(kLargeBody));
  ASSERT_EQ(status_of(holder.receive(30s, true)), 100);
  ASSERT_TRUE(send_ping_body(holder, kLargeBody, kMiB));

  // A small batch still goes through beside it.
  {
    Connection small(address_, 7506);
    ASSERT_TRUE(small.send_head(kPing.size()));
    ASSERT_EQ(status_of(small.receive(30s, true)), 100);
    ASSERT_TRUE(small.send(kPing));
    EXPECT_EQ(status_of(small.receive(30s)), 200);
  }

  // Another large one waits for room, finds none and is refused before a byte of it is sent.
  Connection second(address_, 7506);
  ASSERT_TRUE(second.send_head(kLargeBody));
  auto start = std::chrono::steady_clock::now();
  std::string reply = second.receive(20s, true);
  reply += second.receive(5s);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(status_of(reply), 503) << reply;
  EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << reply;
  pyjson::Json body = body_of(reply);
  EXPECT_EQ(body["success"], false) << reply;
  EXPECT_TRUE(body["message"].is_string()) << reply;
  EXPECT_GE(waited, 1s);
}

}  // namespace
}  // namespace body_budget_it
}  // namespace tarvo::agent
