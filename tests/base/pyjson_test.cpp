#include "base/pyjson.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/tools.hpp"

namespace tarvo::pyjson {
namespace {

using testing::fields;
using testing::hex;
using testing::unhex;

// JSON documents that both sides read and write again.
const char* const kDocuments[] = {
    R"("plain text")",
    R"("\u0000\u0001\b\f\n\r\t\u001f\u007f \"\\ / end")",
    R"("é ü € 😀 𝄞 \ud83d\ude00 中文 \u2028\u2029 \ufeff \uffff")",
    "\"Привет, мир\"",
    R"([0.1, 1.0, 10.0, 100.0, 1e15, 1e16, 1e22, 1.5e-05, 0.0001, 2.5e-7, -0.0, 0.0,
        1.7976931348623157e308, 5e-324, 123456789.125, 0.3333333333333333, 1E3, 1e-400])",
    R"([NaN, Infinity, -Infinity, 1e999, -1e400, {"k": NaN}])",
    R"([0, -0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615,
        9223372036854775808])",
    R"({"a": {"b": {"c": [1, [2, [3, {}]], []]}}, "z": null, "y": true, "x": false})",
    R"([[], {}, [[]], {"k": {}}, [{}], ""])",
    "[]",
    "{}",
    R"({"b": 1, "a": 2, "é": 3, "Z": 4, "aa": 5, "😀": 6, "\uffff": 7, "": 8, "a\u0000": 9})",
    R"({"a": 1, "b": 2, "a": 3})",
    "42",
    "null",
    "-1.5",
    "  {\n\t\"k\" :\r\n [ 1 ,2 ] ,\"s\":\"v\"}  ",
    R"({"alice": {"public_key": "q8Xb0mJ0Bv2R1uF6f5nVqXz8mB2e3QkqgkYt2nK5OXg=", "enabled": true,
        "address": "10.8.0.2/32", "rx": 123456789, "ratio": 0.25, "tags": ["a", "b"]}})",
};

// Strings given to the writer as bytes; the oracle decodes them with errors="replace".
const char* const kRawStrings[] = {
    "ok\xe2\x82\xac", "\xff", "a\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xe2\x82x",
};

std::vector<DumpOptions> option_sets() {
  return {
      {},
      {.separators = Separators{",", ":"}},
      {.indent = 2},
      {.indent = 0},
      {.ensure_ascii = false},
      {.sort_keys = true},
      {.indent = 4,
       .separators = Separators{" ;", " = "},
       .ensure_ascii = false,
       .sort_keys = true},
  };
}

std::string python_kwargs(const DumpOptions& o) {
  Json kw = {{"ensure_ascii", o.ensure_ascii}, {"sort_keys", o.sort_keys}};
  if (o.indent) kw["indent"] = *o.indent;
  if (o.separators) kw["separators"] = {o.separators->item, o.separators->key};
  return kw.dump();
}

constexpr const char* kDumpScript = R"(
import json
for line in sys.stdin:
    kind, doc, kw = line.split()
    kw = json.loads(U(kw))
    if 'separators' in kw:
        kw['separators'] = tuple(kw['separators'])
    if kind == 'j':
        value = json.loads(U(doc).decode('utf-8'))
    else:
        value = U(doc).decode('utf-8', 'replace')
    print(H(json.dumps(value, **kw)))
)";

// An object large enough for the reader's key index, with repeated keys.
std::string large_object_with_repeats() {
  std::string doc = "{";
  for (int i = 0; i < 40; ++i) doc += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  return doc + R"("k5": "again", "k39": [39], "k0": {"k0": 0, "k0": 1}, "new": null})";
}

TEST(Dumps, MatchesPythonOnTrickyDocuments) {
  std::vector<std::string> documents(std::begin(kDocuments), std::end(kDocuments));
  documents.push_back(large_object_with_repeats());
  struct Case {
    std::string label;
    Json value;
    DumpOptions options;
  };
  std::vector<Case> cases;
  std::vector<std::string> lines;
  for (const auto& options : option_sets()) {
    for (const auto& doc : documents) {
      cases.push_back({doc, loads(doc), options});
      lines.push_back("j " + hex(doc) + " " + hex(python_kwargs(options)));
    }
    for (const char* raw : kRawStrings) {
      cases.push_back({hex(raw), Json(raw), options});
      lines.push_back("s " + hex(raw) + " " + hex(python_kwargs(options)));
    }
  }
  auto expected = testing::run_python(kDumpScript, lines);
  if (!expected) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(expected->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(dumps(cases[i].value, cases[i].options), unhex((*expected)[i]))
        << cases[i].label << "\noptions " << python_kwargs(cases[i].options);
  }
}

TEST(Dumps, WritesPythonLayout) {
  Json doc = {{"name", "é"}, {"list", {1, 2.5, nullptr}}, {"empty", Json::array()}};
  EXPECT_EQ(dumps(doc), R"({"name": "\u00e9", "list": [1, 2.5, null], "empty": []})");
  EXPECT_EQ(dumps(doc, {.separators = Separators{",", ":"}, .ensure_ascii = false}),
            R"({"name":"é","list":[1,2.5,null],"empty":[]})");
  EXPECT_EQ(dumps(doc, {.indent = 2}),
            "{\n  \"name\": \"\\u00e9\",\n  \"list\": [\n    1,\n    2.5,\n    null\n  ],\n"
            "  \"empty\": []\n}");
  EXPECT_EQ(dumps(Json("😀\x7f")), R"("\ud83d\ude00\u007f")");
  EXPECT_EQ(dumps(Json("😀\x7f"), {.ensure_ascii = false}), "\"😀\x7f\"");
  EXPECT_EQ(dumps(Json({10.0, 1e16, 1.5e-05, NAN, -INFINITY})),
            "[10.0, 1e+16, 1.5e-05, NaN, -Infinity]");
}

TEST(Dumps, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(dumps(Json("a\xff"
                       "b")),
            R"("a\ufffdb")");
  EXPECT_EQ(dumps(Json("a\xff"
                       "b"),
                  {.ensure_ascii = false}),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(dumps(Json("\xe2\x82")), R"("\ufffd")");  // one maximal ill-formed part
}

TEST(Dumps, RejectsBinaryValues) {
  EXPECT_THROW(dumps(Json::binary({1, 2})), std::invalid_argument);
}

TEST(Loads, ReadsPythonExtensions) {
  Json doc = loads(R"({"a": NaN, "b": [Infinity, -Infinity, 1e999, 7], "NaN": "NaN"})");
  EXPECT_TRUE(std::isnan(doc["a"].get<double>()));
  EXPECT_EQ(doc["b"][0].get<double>(), INFINITY);
  EXPECT_EQ(doc["b"][1].get<double>(), -INFINITY);
  EXPECT_EQ(doc["b"][2].get<double>(), INFINITY);
  EXPECT_EQ(doc["b"][3], 7);
  EXPECT_EQ(doc["NaN"], "NaN");
}

TEST(Loads, KeepsOrderAndNumberKinds) {
  Json doc = loads(R"({"z": 1, "a": 18446744073709551615, "m": -5, "f": 1.0})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "f"}));
  EXPECT_TRUE(doc["a"].is_number_unsigned());
  EXPECT_TRUE(doc["m"].is_number_integer());
  EXPECT_TRUE(doc["f"].is_number_float());
}

TEST(Objects, KeepInsertionOrderThroughEditsAndMoveTheirMembersWhenTheyGrow) {
  Json doc = Json::object();
  doc["list"] = Json::array({"a long text that lives on the heap, not in the string itself"});
  const Json* list = &doc["list"][0];
  for (int i = 0; i < 100; ++i) doc["k" + std::to_string(i)] = i;
  // Moved, not copied: the nested list still holds the same element.
  EXPECT_EQ(&doc["list"][0], list);

  doc["k1"] = "again";  // a key already there keeps its place
  EXPECT_EQ(doc.erase("k0"), 1u);
  EXPECT_EQ(doc.erase("absent"), 0u);
  doc.erase(doc.find("k2"));
  doc.emplace("list", 5);  // not replaced
  EXPECT_EQ(dumps(Json{{"b", 1}, {"a", 2}}), R"({"b": 1, "a": 2})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  ASSERT_EQ(keys.size(), 99u);
  EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 3)),
            (std::vector<std::string>{"list", "k1", "k3"}));
  EXPECT_EQ(doc["k1"], "again");
  EXPECT_TRUE(doc["list"].is_array());
  EXPECT_EQ(doc.count("k99"), 1u);
  EXPECT_THROW((void)std::as_const(doc).at("k0"), Json::out_of_range);
}

TEST(Loads, KeepsNumberTextWhenAsked) {
  // Each number as written must come back unchanged, whatever form dumps() would choose.
  const std::string text =
      "{\"a\": 1.50, \"b\": 1E3, \"c\": 2e-7, \"d\": 123456789012345678901234567890, "
      "\"e\": 1e400, \"f\": [1.5, 7, -0.0, NaN, -Infinity], \"g\": \"1.50\"}";
  Json doc = loads(text, {.keep_number_text = true});
  EXPECT_EQ(dumps(doc), text);
  // Numbers that would come out the same stay plain numbers.
  EXPECT_TRUE(doc["f"][0].is_number_float());
  EXPECT_TRUE(doc["f"][1].is_number_integer());
  EXPECT_TRUE(doc["a"].is_binary());
  // Without the option the Python forms are written.
  EXPECT_EQ(dumps(loads(text)),
            "{\"a\": 1.5, \"b\": 1000.0, \"c\": 2e-07, \"d\": 1.2345678901234568e+29, "
            "\"e\": Infinity, \"f\": [1.5, 7, -0.0, NaN, -Infinity], \"g\": \"1.50\"}");
  // An indented, non-ASCII document round-trips as well.
  const std::string pretty =
      "{\n  \"name\": \"\u0645\u0631\u06cc\u0645 \u00e9\",\n  \"n\": 0.10\n}";
  Json unicode = loads(pretty, {.keep_number_text = true});
  EXPECT_EQ(dumps(unicode, {.indent = 2, .ensure_ascii = false}),
            "{\n  \"name\": \"\u0645\u0631\u06cc\u0645 \u00e9\",\n  \"n\": 0.10\n}");
}

TEST(Loads, RejectsWhatPythonRejects) {
  for (const char* bad : {"", "[1,", "{'a': 1}", "NaNx", "[1NaN]", "-NaN", "[Infinity1]", "nan",
                          "[1] 2", "\"\x01\"", "01", "{\"a\" 1}"}) {
    EXPECT_THROW(loads(bad), ParseError) << bad;
  }
}

// Texts whose layout, numbers, escapes or repeated keys the reader must get right, with the
// document it gives as dumps() writes it.
TEST(Loads, ReadsTrickyTexts) {
  struct Case {
    std::string text;
    std::string plain;  // dumps(loads(text))
    std::string kept;   // dumps(loads(text, keep_number_text))
  };
  const std::string big = "[18446744073709551616, -9223372036854775809, 1e400, -1e400]";
  const Case cases[] = {
      {"[-0, 0, 18446744073709551615, -9223372036854775808, 1E3, 1e-400, 5e-324, -0.0]",
       "[0, 0, 18446744073709551615, -9223372036854775808, 1000.0, 0.0, 5e-324, -0.0]",
       "[0, 0, 18446744073709551615, -9223372036854775808, 1E3, 1e-400, 5e-324, -0.0]"},
      {big, "[1.8446744073709552e+19, -9.223372036854776e+18, Infinity, -Infinity]", big},
      {"[1.50, 2.5, 0.1, 1e22, 1.7976931348623157e308, 123456789.125]",
       "[1.5, 2.5, 0.1, 1e+22, 1.7976931348623157e+308, 123456789.125]",
       "[1.50, 2.5, 0.1, 1e22, 1.7976931348623157e308, 123456789.125]"},
      {"{\"a\":[NaN,Infinity,-Infinity],\"NaN\":\"Infinity\"}",
       R"({"a": [NaN, Infinity, -Infinity], "NaN": "Infinity"})",
       R"({"a": [NaN, Infinity, -Infinity], "NaN": "Infinity"})"},
      {"\xEF\xBB\xBF \n[\t1 ,\r\n{ } , [ ] ,\"\"\n]\r\n", R"([1, {}, [], ""])",
       R"([1, {}, [], ""])"},
      {R"({"a": 1, "b": 2, "a": {"a": 3, "a": [4]}, "": {"": null}})",
       R"({"a": {"a": [4]}, "b": 2, "": {"": null}})",
       R"({"a": {"a": [4]}, "b": 2, "": {"": null}})"},
      {R"(["\u00e9\ud83d\ude00\n\"\\\/\u0000", "é😀", "\u20ac"])",
       R"(["\u00e9\ud83d\ude00\n\"\\/\u0000", "\u00e9\ud83d\ude00", "\u20ac"])",
       R"(["\u00e9\ud83d\ude00\n\"\\/\u0000", "\u00e9\ud83d\ude00", "\u20ac"])"},
      {"[true, false, null, [true], {\"t\": false}]", "[true, false, null, [true], {\"t\": false}]",
       "[true, false, null, [true], {\"t\": false}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps(loads(c.text)), c.plain) << c.text;
    EXPECT_EQ(dumps(loads(c.text, {.keep_number_text = true})), c.kept) << c.text;
  }
  // Positive integers are held unsigned, negative ones (and -0) signed, as nlohmann reads them.
  Json kinds = loads("[7, -7, -0, 0]");
  EXPECT_TRUE(kinds[0].is_number_unsigned());
  EXPECT_FALSE(kinds[1].is_number_unsigned());
  EXPECT_FALSE(kinds[2].is_number_unsigned());
  EXPECT_TRUE(kinds[3].is_number_unsigned());
}

TEST(Loads, RejectsFaultyListsAndObjects) {
  for (const char* bad : {"[1 2]",
                          "[1,]",
                          "[,1]",
                          "{\"a\": 1,}",
                          "{\"a\"}",
                          "{\"a\": }",
                          "{1: 2}",
                          "[01]",
                          "[1.]",
                          "[.5]",
                          "[-]",
                          "[1e]",
                          "[1e+]",
                          "[+1]",
                          "[0x10]",
                          "[1_0]",
                          "[tru]",
                          "[truex]",
                          "[nul]",
                          "[NaN1]",
                          "[-NaN]",
                          "[infinity]",
                          "[Infinit]",
                          "[\"\\ud800\"]",
                          "[\"\\udc00\"]",
                          "[\"\\ud800\\u0041\"]",
                          "[\"\\x\"]",
                          "[\"\\u12\"]",
                          "[\"a\x01\"]",
                          "[\"\t\"]",
                          "[\"\xff\"]",
                          "[\"\xed\xa0\x80\"]",
                          "[\"\xc0\xaf\"]",
                          "[1]]",
                          "[1] x",
                          "{} {}",
                          "[",
                          "{\"a\":",
                          "[\"abc",
                          "[\"a\" \"b\"]",
                          "[1\f]",
                          "[\v1]",
                          "\xEF\xBB[1]",
                          "[1]\xEF\xBB\xBF",
                          "{\"a\": 1 \"b\": 2}",
                          "[[]",
                          "[{]}"}) {
    EXPECT_THROW(loads(bad), ParseError) << bad;
  }
}

TEST(Loads, FailedTextLeavesNothingForTheNext) {
  std::string large = large_object_with_repeats();
  EXPECT_THROW(loads(large.substr(0, large.size() / 2)), ParseError);
  EXPECT_THROW(loads(R"({"a": {"b": 1, "c": [)"), ParseError);
  EXPECT_EQ(dumps(loads(R"({"d": {"e": 2}})")), R"({"d": {"e": 2}})");
  EXPECT_EQ(loads(large), loads(large));
  EXPECT_EQ(loads(large).size(), 41u);
}

TEST(Loads, LimitsNesting) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(loads(nested(kMaxDepth)));
  EXPECT_THROW(loads(nested(kMaxDepth + 1)), ParseError);
  EXPECT_THROW(loads("[NaN, " + nested(kMaxDepth + 1) + "]"), ParseError);
}

TEST(Loads, ErrorDoesNotQuoteTheText) {
  try {
    loads("{\"password\": \"hunter2\x01\"}");
    FAIL() << "no error";
  } catch (const ParseError& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    EXPECT_GT(e.byte(), 0u);
  }
  // Nor the parser's own tag.
  try {
    loads("not json");
    FAIL() << "no error";
  } catch (const ParseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("parse error at line 1", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace tarvo::pyjson
