#include "base/pytext.hpp"
#include "base/pyround.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/pyjson.hpp"
#include "support/tools.hpp"

namespace tarvo::pytext {
namespace {

using Json = pyjson::Json;
using testing::fields;
using testing::hex;
using testing::unhex;

TEST(FloatRepr, MatchesPython) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {10.0, "10.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.text) << c.text;
}

TEST(NumberText, IntegralValuesHaveNoFraction) {
  EXPECT_EQ(number_text(30), "30");
  EXPECT_EQ(number_text(2.5), "2.5");
  EXPECT_EQ(number_text(0.25), "0.25");
}

TEST(Rounding, HalfToEvenOnTheValueAsHeld) {
  // Python's round(x, 1) and round(x): exact halves go to the even neighbour; 0.35 and 2.675
  // are held a little below their decimal text.
  const std::pair<double, double> one_decimal[] = {{0.25, 0.2},   {0.75, 0.8},    {0.35, 0.3},
                                                   {-0.25, -0.2}, {99.95, 100.0}, {12.34, 12.3}};
  for (const auto& [value, rounded] : one_decimal)
    EXPECT_EQ(round_ndigits(value, 1), rounded) << value;
  EXPECT_EQ(round_ndigits(2.675, 2), 2.67);
  const std::pair<double, int64_t> whole[] = {{2.5, 2},     {3.5, 4},   {800.5, 800},
                                              {801.5, 802}, {-2.5, -2}, {0.49999999999999994, 0}};
  for (const auto& [value, rounded] : whole) EXPECT_EQ(round_half_even(value), rounded) << value;
}

std::string utf8(UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  return std::string(buf, static_cast<size_t>(len));
}

// Text and the characters given to strip(chars).
struct TextCase {
  const char* text;
  const char* chars;
};

const TextCase kTexts[] = {
    {"42", "4"},
    {"007", "0"},
    {"123456789012345678", "1"},
    {"9223372036854775807", "9"},
    {"9223372036854775808", ""},
    {" +42 ", " +"},
    {"-0", "-"},
    {"١٢٣", "١"},
    {"۴۲", ""},
    {"४२", "२"},
    {"𝟙𝟚", "𝟙"},
    {"\u00a0 7\u3000", "\u3000"},
    {"\u0085\x1c"
     "5\x1f\u2028",
     "\u2028"},
    {"\u0085 5\t\u2028", ""},
    {"1_000", "_"},
    {"1__0", ""},
    {"_1", "_"},
    {"1_", ""},
    {"+_1", ""},
    {"- 1", ""},
    {"", "x"},
    {"  ", " "},
    {"12a", "a"},
    {"²", ""},
    {"①", ""},
    {"Ⅻ", ""},
    {"9223372036854775807", "9"},
    {"9223372036854775808", ""},
    {"-9223372036854775808", ""},
    {"-9223372036854775809", ""},
    {"0x10", "0"},
    {"007", "0"},
    {"1.5", ""},
    {" 1.5e-3 ", ""},
    {"1_0.2_5", ""},
    {"1._5", ""},
    {"1_e5", ""},
    {".5", ""},
    {"5.", ""},
    {".", ""},
    {"1e", ""},
    {"1E+5", ""},
    {"1e5_0", ""},
    {"inf", "fin"},
    {"-Infinity", ""},
    {" nAn ", ""},
    {"+inF", ""},
    {"infinit", ""},
    {"nan(1)", ""},
    {"1e999", ""},
    {"-1e999", ""},
    {"1e-999", ""},
    {"-0.0", ""},
    {"0.1e310", ""},
    {"١٫٥", ""},
    {"\u200bx\u200b", "\u200b"},
    {"xxhixx", "x"},
    {"abcHELLOcba", "cab"},
    {"ééaéé", "é"},
    {"😀a😀", "😀"},
    {"ß Straße", ""},
    {"ΣΑΣ ΟΔΟΣ. Σ", ""},
    {"İstanbul ǅ ﬁ ŉ ͅ", ""},
    {"quote's", "'"},
    {"both '\"", ""},
    {"\"dq", ""},
    {"tab\tnl\nret\r\\ \x01\x7f", ""},
    {"\u0080\u00a0\u00ad\u2028\u3000\U000e0001\ue000 é 😀 中", ""},
};

constexpr const char* kTextScript = R"(
def num(f, s):
    try:
        return f(s)
    except ValueError:
        return None
for line in sys.stdin:
    text, chars = (U(f).decode('utf-8') for f in line.split())
    i = num(int, text)
    if i is not None and not -2**63 <= i < 2**63:
        i = None
    f = num(float, text)
    out = ['E' if i is None else str(i), 'E' if f is None else repr(f),
           str(int(text.isdigit())), str(int(text.isdecimal())),
           text.strip(), text.lstrip(), text.rstrip(),
           text.strip(chars), text.lstrip(chars), text.rstrip(chars),
           text.lower(), text.upper(), repr(text)]
    print(' '.join(H(o) for o in out))
)";

TEST(Length, CountsCharactersNotBytes) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0}, {"abc", 3}, {"\xc3\xa9t\xc3\xa9", 3}, {"\xe2\x9c\x93", 1}, {"\xf0\x9f\x98\x80!", 2}};
  for (const auto& [text, n] : cases) EXPECT_EQ(length(text), n) << text;
}

TEST(TextFunctions, MatchPython) {
  std::vector<std::string> lines;
  for (const auto& c : kTexts) lines.push_back(hex(c.text) + " " + hex(c.chars));
  auto expected = testing::run_python(kTextScript, lines);
  if (!expected) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(expected->size(), std::size(kTexts));
  const char* names[] = {"int",    "float",  "isdigit",      "isdecimal",     "strip",
                         "lstrip", "rstrip", "strip(chars)", "lstrip(chars)", "rstrip(chars)",
                         "lower",  "upper",  "repr"};
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    std::string text = kTexts[i].text;
    std::string chars = kTexts[i].chars;
    auto as_int = to_int(text);
    auto as_float = to_float(text);
    std::vector<std::string> ours = {
        as_int ? std::to_string(*as_int) : "E",
        as_float ? float_repr(*as_float) : "E",
        isdigit(text) ? "1" : "0",
        isdecimal(text) ? "1" : "0",
        strip(text),
        lstrip(text),
        rstrip(text),
        strip(text, chars),
        lstrip(text, chars),
        rstrip(text, chars),
        lower(text),
        upper(text),
        repr_str(text),
    };
    auto theirs = fields((*expected)[i]);
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t f = 0; f < ours.size(); ++f)
      EXPECT_EQ(ours[f], unhex(theirs[f])) << names[f] << "(" << repr_str(text) << ")";
  }
}

const char* const kValues[] = {
    "null",
    "true",
    "false",
    "0",
    "0.0",
    "-0.0",
    "1",
    "-7",
    "\"\"",
    "\"0\"",
    "\"a'b\"",
    "\"line\\nbreak\"",
    "[]",
    "{}",
    "[0]",
    "{\"a\": null}",
    "1e16",
    "NaN",
    "-Infinity",
    "18446744073709551615",
    "[1, 2.5, \"x\", null, true, {\"k\": [\"v\", {}]}]",
    "{\"é\": \"\\u00a0\", \"q\": \"it's \\\"q\\\"\"}",
    "[[[]]]",
    "10.0",
};

constexpr const char* kValueScript = R"(
import json
for line in sys.stdin:
    v = json.loads(U(line.strip()).decode('utf-8'))
    print(H(str(v)), H(repr(v)), int(bool(v)))
)";

TEST(JsonValues, StrReprAndTruthMatchPython) {
  std::vector<std::string> lines;
  for (const char* v : kValues) lines.push_back(hex(v));
  auto expected = testing::run_python(kValueScript, lines);
  if (!expected) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(expected->size(), std::size(kValues));
  for (size_t i = 0; i < std::size(kValues); ++i) {
    std::string text = kValues[i];
    Json value = text == "NaN"         ? Json(std::nan(""))
                 : text == "-Infinity" ? Json(-HUGE_VAL)
                                       : Json::parse(text);
    auto theirs = fields((*expected)[i]);
    ASSERT_EQ(theirs.size(), 3u);
    EXPECT_EQ(str(value), unhex(theirs[0])) << kValues[i];
    EXPECT_EQ(repr(value), unhex(theirs[1])) << kValues[i];
    EXPECT_EQ(truthy(value), theirs[2] == "1") << kValues[i];
  }
}

// int() of JSON numbers: within int64 as they are, a fraction cut toward zero; a number that an
// int64 cannot hold is no value (an unsigned one beyond it never wraps to a negative).
TEST(JsonValues, IntOfKeepsTheValueOrGivesNone) {
  EXPECT_EQ(int_of(Json::parse("9223372036854775807")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(int_of(Json::parse("-7")), -7);
  EXPECT_EQ(int_of(Json::parse("-0.5")), 0);
  EXPECT_EQ(int_of(Json::parse("9223372036854775808")), std::nullopt);
  EXPECT_EQ(int_of(Json::parse("18446744073709551615")), std::nullopt);
  EXPECT_EQ(int_of(Json::parse("1e300")), std::nullopt);
}

// Every character that both ICU and Python have assigned: the properties that differ from a
// plain letter (space, digit, decimal value, not printable, case mappings) agree.
constexpr const char* kCharacterScript = R"(
import unicodedata
print(unicodedata.unidata_version)
for cp in range(0x110000):
    c = chr(cp)
    cat = unicodedata.category(c)
    if cat in ('Cn', 'Co', 'Cs'):
        continue
    props = []
    if c.isspace(): props.append('space')
    if c.isdigit(): props.append('digit')
    if c.isdecimal(): props.append('decimal=' + str(int(c)))
    if not c.isprintable(): props.append('hidden')
    if c.lower() != c: props.append('lower=' + H(c.lower()))
    if c.upper() != c: props.append('upper=' + H(c.upper()))
    if props:
        print(cp, ' '.join(props))
)";

std::string our_properties(UChar32 cp) {
  std::string c = utf8(cp);
  std::string props;
  auto add = [&](const std::string& p) { props += (props.empty() ? "" : " ") + p; };
  if (is_space(static_cast<char32_t>(cp))) add("space");
  if (isdigit(c)) add("digit");
  if (isdecimal(c)) add("decimal=" + (to_int(c) ? std::to_string(*to_int(c)) : "E"));
  std::string r = repr_str(c);
  if (r.find('\\') != std::string::npos && cp != '\'' && cp != '\\') add("hidden");
  if (lower(c) != c) add("lower=" + hex(lower(c)));
  if (upper(c) != c) add("upper=" + hex(upper(c)));
  return props;
}

TEST(Characters, PropertiesMatchPythonForEveryCharacter) {
  auto expected = testing::run_python(kCharacterScript, {});
  if (!expected) GTEST_SKIP() << "python3 is not installed";
  ASSERT_FALSE(expected->empty());
  UVersionInfo python_version{};
  u_versionFromString(python_version, (*expected)[0].c_str());
  std::map<UChar32, std::string> theirs;
  for (size_t i = 1; i < expected->size(); ++i) {
    const auto& line = (*expected)[i];
    auto space = line.find(' ');
    theirs[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  int compared = 0;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    auto type = u_charType(cp);
    if (type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR || type == U_SURROGATE) continue;
    UVersionInfo age;
    u_charAge(cp, age);
    if (std::memcmp(age, python_version, sizeof age) > 0) continue;  // newer than Python's data
    ++compared;
    auto it = theirs.find(cp);
    std::string want = it == theirs.end() ? "" : it->second;
    std::string got = our_properties(cp);
    if (got != want)
      ADD_FAILURE() << "U+" << std::hex << cp << ": ours '" << got << "' python '" << want << "'";
  }
  EXPECT_GT(compared, 100000);
}

TEST(Split, KeepsEveryFieldAsPythonDoes) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("", '\t'), V{""});
  EXPECT_EQ(split("R\t\t01\t", '\t'), (V{"R", "", "01", ""}));
  EXPECT_EQ(split("one", '\t'), V{"one"});
}

TEST(SplitStripped, DropsEmptyItems) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_stripped("", ','), V{});
  EXPECT_EQ(split_stripped(" , ,\u3000,", ','), V{});
  EXPECT_EQ(split_stripped(" a.b ,,c\t, a.b", ','), (V{"a.b", "c", "a.b"}));
}

TEST(SplitLines, EndsAtEveryLineBreakPythonKnows) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitlines(""), V{});
  EXPECT_EQ(splitlines("a"), V{"a"});
  EXPECT_EQ(splitlines("a\n"), V{"a"});
  EXPECT_EQ(splitlines("x\r"), V{"x"});
  EXPECT_EQ(splitlines("\n\n"), (V{"", ""}));
  EXPECT_EQ(splitlines("a\r\nb\rc\nd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(splitlines("a\vb\fc\x1c"
                       "d\x1d"
                       "e\x1e"
                       "f\x1fg"),
            (V{"a", "b", "c", "d", "e", "f\x1fg"}));
  // U+0085, U+2028 and U+2029 end lines; U+2027 does not.
  EXPECT_EQ(splitlines("a\u0085"
                       "b\u2028"
                       "c\u2029"
                       "d\u2027"
                       "e"),
            (V{"a", "b", "c",
               "d\u2027"
               "e"}));
}

TEST(InvalidUtf8, ReadsAsReplacementCharacters) {
  EXPECT_EQ(repr_str("a\xff"
                     "b"),
            "'a\xEF\xBF\xBD"
            "b'");
  EXPECT_EQ(upper("\xc3x"), "\xEF\xBF\xBDX");
  EXPECT_EQ(strip(" \xff "), "\xff");  // kept bytes are returned as they were
  EXPECT_FALSE(isdigit("1\xff"));
  EXPECT_EQ(to_int("4\xd9"), std::nullopt);
}

}  // namespace
}  // namespace tarvo::pytext

namespace tarvo::pytext {
namespace {

TEST(DecodeReplace, IllFormedSequencesBecomeOneReplacementEach) {
  EXPECT_EQ(decode_replace("plain"), "plain");
  // A stray byte, a valid "é", a real U+FFFD, a cut-off sequence.
  EXPECT_EQ(decode_replace("a\xff\xc3\xa9\xef\xbf\xbd\xe2\x82z"),
            "a\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbdz");
  // Dropping them keeps the real U+FFFD.
  EXPECT_EQ(decode_ignore("a\xff\xc3\xa9\xef\xbf\xbd\xe2\x82z"), "a\xc3\xa9\xef\xbf\xbdz");
  EXPECT_TRUE(is_utf8("a\xc3\xa9\xef\xbf\xbd"));
  EXPECT_FALSE(is_utf8("a\xff"));
  EXPECT_FALSE(is_utf8("\xe2\x82"));
}

TEST(Head, CutsWholeCharacters) {
  EXPECT_EQ(head("abc", 2), "ab");
  EXPECT_EQ(head("abc", 5), "abc");
  EXPECT_EQ(head("abc", 0), "");
  // "é", "€", U+1F600: 2, 3 and 4 bytes, each one character; a stray byte counts as one too.
  EXPECT_EQ(head("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", 3),
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(head("\xff\xc3\xa9x", 2), "\xff\xc3\xa9");
}

}  // namespace
}  // namespace tarvo::pytext
