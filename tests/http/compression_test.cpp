#include "http/compression.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

namespace tarvo::http {
namespace {

TEST(Gzip, AcceptEncodingTable) {
  struct Case {
    const char* header;
    bool accepts;
  } cases[] = {
      {"gzip, deflate, br", true},
      {"deflate, GZIP", true},
      {"gzip;q=0", false},
      {"gzip;q=0, gzip", false},
      {"gzip; Q = 0.5", true},
      {"gzip;q=", false},
      {"gzip;q=abc", false},
      {"gzip;level=1", true},
      {"gzip;q=1;x=2", false},
      {"x-gzip", false},
      {"*", false},
      {"", false},
      {" br ,  gzip ;q=0.001", true},
  };
  for (const auto& c : cases) EXPECT_EQ(client_accepts_gzip(c.header), c.accepts) << c.header;
}

TEST(Gzip, CompressesToOneGzipMember) {
  std::string body(100000, 'a');
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  std::string gz = gzip_compress(body);
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_LT(gz.size(), body.size());

  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string back(body.size() + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(back.data());
  z.avail_out = static_cast<uInt>(back.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  back.resize(back.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(back, body);
}

}  // namespace
}  // namespace tarvo::http
