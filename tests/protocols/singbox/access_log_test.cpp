#include "protocols/singbox/access_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "protocols/singbox/singbox_sessions_fixture.hpp"

namespace tarvo::singbox {
namespace {

using Kind = LogLine::Kind;

const std::string kPrefix = "+0330 2026-08-09 14:16:34 INFO ";

std::string from_line(const std::string& id, const std::string& tag, const std::string& addr) {
  return kPrefix + "[" + id + " 0ms] inbound/vless[" + tag + "]: inbound connection from " + addr +
         "\n";
}
std::string user_line(const std::string& id, const std::string& tag, const std::string& user) {
  return kPrefix + "[" + id + " 25ms] inbound/vless[" + tag + "]: [" + user +
         "] inbound connection to 198.51.100.9:443\n";
}

TEST(LogLineParse, SourceAndUserLines) {
  struct Case {
    std::string line;
    Kind kind;
    std::string id{}, tag{}, ip{}, port{}, user{};
  } cases[] = {
      {"[3141 0ms] inbound/vless[vless-in]: inbound connection from 203.0.113.7:51234",
       Kind::source, "3141", "vless-in", "203.0.113.7", "51234", ""},
      {"x [7 12ms]\tinbound/hysteria2[h y]:  inbound packet connection from 2001:db8::7:443 rest",
       Kind::source, "7", "h y", "2001:db8::7", "443", ""},
      {"[3141 25ms] inbound/vless[vless-in]: [user1] inbound connection to 198.51.100.9:443",
       Kind::user, "3141", "vless-in", "", "", "user1"},
      {"[9 1ms] inbound/vmess[m]: [] inbound packet connection to 1.1.1.1:53", Kind::user, "9", "m",
       "", "", ""},
      // A failed first candidate does not stop the search further on.
      {"[x] [5 1ms] inbound/vless[t]: inbound connection from 10.0.0.1:1", Kind::source, "5", "t",
       "10.0.0.1", "1", ""},
      // A line that also reads as a user line is a source line.
      {"[2 1ms] inbound/vless[t]: [u] inbound connection [2 1ms] inbound/vless[t]: inbound "
       "connection from 10.0.0.2:9",
       Kind::source, "2", "t", "10.0.0.2", "9", ""},
      {"[1 0ms] inbound/vless[t]: inbound connection from [2001:db8::1]:443", Kind::none},
      {"[1 0ms] inbound/vless[t]: inbound connection from 10.0.0.1", Kind::none},
      {"[1 0ms] inbound/vless[]: inbound connection from 10.0.0.1:5", Kind::none},
      {"[1 0ms] inbound/vless[t]: inbound packets connection from 10.0.0.1:5", Kind::none},
      {"[1 0ms] outbound/direct[d]: outbound connection to 10.0.0.1:5", Kind::none},
  };
  for (const auto& c : cases) {
    LogLine got = singbox_parse_log_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    if (c.kind == Kind::none) continue;
    EXPECT_EQ(got.id, c.id) << c.line;
    EXPECT_EQ(got.tag, c.tag) << c.line;
    EXPECT_EQ(got.source_ip, c.ip) << c.line;
    EXPECT_EQ(got.source_port, c.port) << c.line;
    EXPECT_EQ(got.username, c.user) << c.line;
  }
}

class AccessLogTest : public testing::LiveTest {
 protected:
  void write_log(const std::string& text) { root_.write(SINGBOX_LOG_PATH, text); }
};

TEST_F(AccessLogTest, TiesSourcesToUsersAndTags) {
  write_log(from_line("1", "in-a", "10.0.0.1:1000") + user_line("1", "in-a", "alice") +
            from_line("2", "in-b", "10.0.0.1:2000") +  // no user line
            user_line("3", "in-a", "ghost") +          // no source line
            from_line("4", "in-a", "10.0.0.2:1000") + user_line("4", "in-a", "") +
            from_line("5", "in-a", "10.0.0.3:1000") + from_line("6", "in-a", "10.0.0.3:1000") +
            user_line("6", "in-a", "late") + user_line("5", "in-a", "early") + "garbage line\r\n" +
            from_line("7", "in-c",
                      "10.0.0.9:7\xff"
                      "7") +
            user_line("7", "in-c", "bytes"));
  SourceMap users = singbox_local_ip_to_user_map_uncached();
  SourceMap expected_users{{{"10.0.0.1", "1000"}, "alice"},
                           {{"10.0.0.3", "1000"}, "late"},  // id 6 first appeared later
                           {{"10.0.0.9", "77"}, "bytes"}};  // undecodable bytes are dropped
  EXPECT_EQ(users, expected_users);
  SourceMap expected_tags{{{"10.0.0.1", "1000"}, "in-a"},
                          {{"10.0.0.1", "2000"}, "in-b"},
                          {{"10.0.0.2", "1000"}, "in-a"},
                          {{"10.0.0.3", "1000"}, "in-a"},
                          {{"10.0.0.9", "77"}, "in-c"}};
  EXPECT_EQ(*singbox_local_ip_port_to_tag(), expected_tags);
}

TEST_F(AccessLogTest, OnlyTheLastFiveMebibytesAreRead) {
  std::string first = from_line("1", "t", "10.0.0.1:1") + user_line("1", "t", "first");
  std::string tail = from_line("2", "t", "10.0.0.2:2") + user_line("2", "t", "second");
  std::string filler(SINGBOX_LOG_TAIL_MAX_BYTES - first.size() - tail.size(), 'x');
  filler.back() = '\n';
  // The first line of `first` alone is cut off when the file is one byte longer.
  write_log(first + filler + tail);
  EXPECT_EQ(singbox_local_ip_to_user_map_uncached().size(), 2u);
  write_log("#" + first + filler + tail);
  SourceMap got = singbox_local_ip_to_user_map_uncached();
  EXPECT_EQ(got, (SourceMap{{{"10.0.0.2", "2"}, "second"}}));
}

TEST_F(AccessLogTest, CachedForTwoSecondsAndAMissingLogKeepsTheTags) {
  write_log(from_line("1", "t", "10.0.0.1:1") + user_line("1", "t", "alice"));
  auto first = singbox_local_ip_to_user_map();
  EXPECT_EQ(first->size(), 1u);
  root_.write(SINGBOX_LOG_PATH, "");
  timeutil::advance(1.5);
  EXPECT_EQ(singbox_local_ip_to_user_map().get(), first.get());
  std::filesystem::remove(root_.path(SINGBOX_LOG_PATH));
  timeutil::advance(0.5);
  auto missing = singbox_local_ip_to_user_map();
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(singbox_local_ip_port_to_tag()->size(), 1u);  // left as it was
  timeutil::advance(1);
  EXPECT_EQ(singbox_local_ip_to_user_map().get(), missing.get());  // an empty map is cached too
}

TEST_F(AccessLogTest, OverlongLinesAreSkipped) {
  std::string noise(SINGBOX_LOG_MAX_LINE_BYTES, 'x');
  write_log(noise + from_line("1", "t", "10.0.0.1:1") + user_line("1", "t", "alice") +
            from_line("2", "t", "10.0.0.2:2") + user_line("2", "t", "bob"));
  EXPECT_EQ(singbox_local_ip_to_user_map_uncached(), (SourceMap{{{"10.0.0.2", "2"}, "bob"}}));
}

}  // namespace
}  // namespace tarvo::singbox
