// Two certificate databases as the node holds one and the panel sends the next, cut from the
// input at its first NUL: every name found is a safe user name written as a revoked line's
// subject in the new text, and a text compared with itself revokes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/revoked_certificates.hpp"
#include "core/safe_names.hpp"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\0');
  std::string_view old_index = input.substr(0, cut);
  std::string_view new_index = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  for (const std::string& name : agent::newly_revoked_names(old_index, new_index)) {
    if (!core::is_safe_username(name)) std::abort();
    if (new_index.find("/CN=" + name) == std::string_view::npos) std::abort();
  }
  if (!agent::newly_revoked_names(new_index, new_index).empty()) std::abort();
  return 0;
}
