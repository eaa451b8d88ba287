#pragma once
// The fast reader's parts for a reader of one document's own shape: it walks the document's
// top object with simdjson itself and hands values it does not read in its own way to the fast
// reader, which reads them as loads() does.
#include <simdjson.h>

#include <functional>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::pyjson::detail {

// Runs `read` over the object that `text` holds, with the fast reader's parser and buffers;
// false where loads() must be asked instead: a text that holds no object, any fault, anything
// after the object, or `read` giving up.
bool fast_read_object_document(std::string_view text,
                               const std::function<bool(simdjson::ondemand::object object)>& read);

// Reads `value`, nested in `depth` lists and objects, into `out` as loads() reads it (no number
// kept as its text); false where loads() must be asked instead.
bool fast_read(simdjson::ondemand::value value, Json& out, int depth);

}  // namespace tarvo::pyjson::detail
