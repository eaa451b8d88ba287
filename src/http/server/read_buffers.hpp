#pragma once
// The read buffers of one socket loop, lent to its connections while they read a request: a
// kept-alive connection takes one when the bytes of its next request come and gives it back
// once the request is read whole, so that a waiting connection holds none and a request costs
// no allocation. Touched on its loop only.
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

namespace tarvo::http::detail {

class ReadBuffers {
 public:
  // `limit`: the most a buffer holds (its max_size).
  explicit ReadBuffers(std::size_t limit) : limit_(limit) {}

  // Puts a spare buffer into `buffer` when it holds none (an empty one that allocates as it is
  // filled when no spare is left).
  void lend(boost::beast::flat_buffer& buffer) {
    if (buffer.capacity() != 0) return;
    if (spares_.empty()) {
      buffer = boost::beast::flat_buffer(limit_);
      return;
    }
    buffer = std::move(spares_.back());
    spares_.pop_back();
  }

  // Takes back the storage of `buffer`, whose bytes are all read, and leaves it holding none. A
  // buffer grown for a large head is freed rather than kept, and so are the spares beyond the
  // few that the loop's connections reading at once use.
  void take_back(boost::beast::flat_buffer& buffer) {
    boost::beast::flat_buffer returned(std::move(buffer));
    buffer = boost::beast::flat_buffer(limit_);
    if (returned.capacity() == 0 || returned.capacity() > kKeptCapacity ||
        spares_.size() >= kKeptSpares) {
      return;
    }
    returned.clear();
    spares_.push_back(std::move(returned));
  }

 private:
  static constexpr std::size_t kKeptCapacity = 16384;
  static constexpr std::size_t kKeptSpares = 8;

  std::size_t limit_;
  std::vector<boost::beast::flat_buffer> spares_;
};

}  // namespace tarvo::http::detail
