#pragma once
// The body of a command request read as JSON. A small body is read from memory; a large one
// stays in its temporary file and is read from there in pieces as the parser goes, so that only
// the document it holds is built in memory.
#include "base/pyjson.hpp"
#include "http/spool.hpp"

namespace tarvo::agent {

// Throws pyjson::ParseError for a body that is not one JSON document (a large body also for
// NaN and Infinity, which only strict JSON's reader refuses) and std::system_error when its file
// cannot be read.
pyjson::Json parse_command_body(const http::Spool& body);

}  // namespace tarvo::agent
