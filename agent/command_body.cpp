#include "agent/command_body.hpp"

#include <array>
#include <istream>
#include <streambuf>

#include "base/pyjson.hpp"

namespace tarvo::agent {
namespace {

// The bytes of a spool's file, read in pieces from the start.
class SpoolBuffer : public std::streambuf {
 public:
  explicit SpoolBuffer(const http::Spool& spool) : spool_(spool) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::size_t got = spool_.read_at(offset_, piece_.data(), piece_.size());
    if (got == 0) return traits_type::eof();
    offset_ += got;
    setg(piece_.data(), piece_.data(), piece_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  const http::Spool& spool_;
  std::size_t offset_ = 0;
  std::array<char, 65536> piece_{};
};

}  // namespace

pyjson::Json parse_command_body(const http::Spool& body) {
  if (!body.in_file()) return pyjson::loads(body.view());
  SpoolBuffer buffer(body);
  std::istream in(&buffer);
  return pyjson::load(in);
}

}  // namespace tarvo::agent
