#pragma once
// Reading JSON from a stream as the reader goes, for texts too large to hold twice (a large
// request body in its temporary file): only the document is built in memory.
#include <istream>

#include "base/pyjson.hpp"

namespace tarvo::pyjson {

// loads() for a text read from a stream. Strict JSON only: NaN, Infinity and numbers beyond the
// double range are refused, since reading them needs the whole text. Throws ParseError.
Json load(std::istream& in, const LoadOptions& options = {});

}  // namespace tarvo::pyjson
