// The stream reader reads strict JSON as loads() reads it, and refuses what it cannot read
// without the whole text.
#include "base/pyjson.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarvo::pyjson {
namespace {

Json load_text(const std::string& text, const LoadOptions& options = {}) {
  std::istringstream in(text);
  return load(in, options);
}

TEST(LoadStream, ReadsStrictJsonAsLoadsDoes) {
  const std::string nested = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  for (const std::string& text : {
           std::string("\xEF\xBB\xBF \n[\t1 ,\r\n{ } , [ ] ,\"\"\n]\r\n"),
           std::string(R"({"a": 1, "b": 2, "a": {"a": 3, "a": [4]}, "": {"": null}})"),
           std::string(R"(["\u00e9\ud83d\ude00\n\"\\\/\u0000", "é😀", "\u20ac"])"),
           std::string("[18446744073709551616, -9223372036854775809, 1.50, 1E3, -0, 7]"),
           std::string(R"({"commands": [{"command": "ping", "pad": ")") + std::string(300000, 'x') +
               "\"}]}",
           nested,
       }) {
    EXPECT_EQ(dumps(load_text(text)), dumps(loads(text))) << text.substr(0, 80);
    EXPECT_EQ(dumps(load_text(text, {.keep_number_text = true})),
              dumps(loads(text, {.keep_number_text = true})))
        << text.substr(0, 80);
  }
}

TEST(LoadStream, RefusesFaultyTextsAndTheNumbersItCannotRead) {
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  for (const std::string& bad : std::vector<std::string>{
           "", "[1,", "[1] 2", "{'a': 1}", "\"\x01\"", "[NaN]", "Infinity", "[1e400]", too_deep}) {
    EXPECT_THROW(load_text(bad), ParseError) << bad;
  }
  try {
    load_text("{\"password\": \"hunter2\x01\"}");
    FAIL() << "no error";
  } catch (const ParseError& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tarvo::pyjson
