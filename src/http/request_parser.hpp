#pragma once
// The parser of a request's head, body framing and trailers, as the server reads them. Beast's
// own parser stores every field it reads: a field too long for its storage throws from inside a
// read (which no handler could catch), a chunked body's trailer section has no size limit, and
// a folded field line is silently joined. This one turns each of those into a parse error that
// the connection answers: over-long fields and trailers as "header_limit" (431), a folded line
// as "bad_value" (400). It is fed through parse(), never Beast's own read loops (see there).
#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace tarvo::http {

// The largest request head, and the largest trailer section of a chunked body.
inline constexpr std::size_t kHeaderLimit = 65536;
inline constexpr std::size_t kTrailerLimit = 8192;

class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 public:
  // `input` is the buffer the parser reads from: a field whose value does not lie in it was
  // joined from folded lines.
  explicit RequestParser(const boost::beast::flat_buffer& input);

  // Parses what the input buffer holds, from its start (the caller consumes the bytes this
  // returns, and tops the buffer up on need_more). Beast's chunk parser, once it has seen the
  // last-chunk line of a body, must be handed at least five bytes again (it asserts so in
  // builds with assertions), yet Beast's read loops hand it whatever has come. While a chunked
  // body is being read, this gives the parser nothing until the buffer holds the five bytes of
  // the shortest rest that body can have ("0\r\n\r\n"), and answers need_more instead.
  std::size_t parse(boost::beast::error_code& ec);

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;

  const boost::beast::flat_buffer& input_;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace tarvo::http
