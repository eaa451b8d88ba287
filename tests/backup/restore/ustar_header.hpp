#pragma once
// One ustar header block, written by hand, for archives that tar itself would not write (links
// out of the folder) or that take too long to make with it (members of many GiB).
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvo::testing {

// The header (the checksum filled in) of a member of that type ('0' a file, '1' a hard link),
// link target and size.
inline std::string ustar_header(const std::string& name, char type, const std::string& link,
                                std::uint64_t size) {
  std::string block(512, '\0');
  auto put = [&](size_t at, const std::string& text) { block.replace(at, text.size(), text); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char octal[16];
  std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  put(124, octal);
  put(136, "00000000000");
  block[156] = type;
  put(157, link);
  put(257, "ustar");
  put(263, "00");
  put(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  put(148, octal);
  block[154] = '\0';
  block[155] = ' ';
  return block;
}

}  // namespace tarvo::testing
