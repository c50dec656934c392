/*
 * Pins the JSON layer: ParseJSON and ParseSharedJSON turn text into boost::json values or an error
 * with its place, and EncodeJSON, WriteJSONString and WriteJSONNumber give one fixed text for a
 * value. The round-trip table runs both directions, so a mismatch there may come from the reader
 * or the writer; the direct writer tests below help to tell which. Nesting is tried at the
 * reader's exact limit, one level past it and far past it.
 */
#include "wire/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zg::wire {
namespace {

// Turns a parse failure into text with an "error: " prefix, so a case that fails to parse shows
// its reason in the mismatch.
std::string roundTrip(std::string_view text) {
  auto v = ParseJSON(text);
  if (!v.ok()) return "error: " + v.error().text;
  return EncodeJSON(*v);
}

struct RoundTripCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(JSONTest, WritesByTheRules) {
  // Keys sort by byte: "B" is 0x42, "a" is 0x61 and "é" starts with 0xC3. Numbers take an exponent
  // from 1e21 up and below 1e-6. 9007199254740993 is 2^53+1, which a double cannot hold, so it
  // reads as 9007199254740992. An invalid sequence gives one U+FFFD per byte, five for the
  // surrogate and overlong pair. Literals are split after \xFF and \xBD before a "b" because a hex
  // escape would otherwise take that letter as another digit.
  const RoundTripCase cases[] = {
      {"compact, keys in byte order", "{ \"b\" : 1 , \"a\" : [ true , null ] , \"B\":{}}",
       R"({"B":{},"a":[true,null],"b":1})"},
      {"nested objects sorted too", R"({"z":{"y":1,"x":{"b":2,"a":1}},"a":[]})",
       R"({"a":[],"z":{"x":{"a":1,"b":2},"y":1}})"},
      {"byte order, not locale: uppercase and non-ASCII", R"({"é":1,"a":2,"Z":3})",
       R"({"Z":3,"a":2,"é":1})"},
      {"later duplicate wins", R"({"a":1,"a":2})", R"({"a":2})"},
      {"whole doubles lose their fraction", "[2.0,1e2,-0.5,100000000000000000000.0]",
       "[2,100,-0.5,100000000000000000000]"},
      {"exponent thresholds", "[1e21,1.5e21,1e-7,0.000001,1.5e-7,1e-6,1e300]",
       "[1e+21,1.5e+21,1e-7,0.000001,1.5e-7,0.000001,1e+300]"},
      {"shortest round-trip", "[0.1,0.30000000000000004,3.141592653589793,1.7976931348623157e308]",
       "[0.1,0.30000000000000004,3.141592653589793,1.7976931348623157e+308]"},
      {"doubles read exactly, not one unit off",
       "[11000000000000742845305193260,2.2250738585072014e-308]",
       "[1.1000000000000743e+28,2.2250738585072014e-308]"},
      {"negative zero stays negative, also when a tiny number underflows to it", "[-0,-8E-880,0]",
       "[-0,-0,0]"},
      {"integers beyond 2^53 are doubles",
       "[9007199254740993,18446744073709551615,-9223372036854775808]",
       "[9007199254740992,18446744073709552000,-9223372036854776000]"},
      {"html and line separators escaped", "\"<a href='x'>&\xE2\x80\xA8\xE2\x80\xA9\"",
       R"("\u003ca href='x'\u003e\u0026\u2028\u2029")"},
      {"control characters", "\"\\u0000\\b\\f\\n\\r\\t\\u001f\\u007f\\\"\\\\/\"",
       "\"\\u0000\\b\\f\\n\\r\\t\\u001f\x7f\\\"\\\\/\""},
      {"valid multi-byte kept raw", "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"invalid UTF-8 read as U+FFFD",
       "[\"a\xFF"
       "b\",\"\xC3\"]",
       "[\"a\xEF\xBF\xBD"
       "b\",\"\xEF\xBF\xBD\"]"},
      {"truncated sequence: one U+FFFD per byte", "\"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate and overlong are invalid", "\"\xED\xA0\x80\xC0\xAF\"",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"invalid UTF-8 in a key", "{\"k\xFF\":1}", "{\"k\xEF\xBF\xBD\":1}"},
      {"lone surrogate escapes read as U+FFFD", R"(["\ud800","\udc00x","\ud83d\ude00","\\ud800"])",
       "[\"\xEF\xBF\xBD\",\"\xEF\xBF\xBDx\",\"\xF0\x9F\x98\x80\",\"\\\\ud800\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.name;
}

TEST(JSONTest, WriteJSONStringEscapesInvalidBytes) {
  std::string out = "x";
  WriteJSONString("a\xFF<\xE2\x82", out);
  EXPECT_EQ(out, R"(x"a\ufffd\u003c\ufffd\ufffd")");
  // Long strings go through the word-at-a-time path; the faults must be found at any position.
  for (std::size_t pos = 0; pos < 20; ++pos) {
    // Twenty bytes are more than two 8-byte words plus a tail, so the moving '&' meets each offset
    // in a word and the leftover bytes too.
    std::string s(20, 'a');
    s[pos] = '&';
    std::string want(1, '"');
    want.append(pos, 'a').append("\\u0026").append(19 - pos, 'a').push_back('"');
    std::string got;
    WriteJSONString(s, got);
    EXPECT_EQ(got, want) << pos;
  }
}

TEST(JSONTest, WriteJSONNumber) {
  // The last two rows show shortest digits padded with zeros. 9007199254740993.0 rounds to 2^53,
  // and four times that is 36028797018963968; ...970 is the shorter text that still reads back as
  // the same double. Likewise 1e20 + 65536 is exact, but doubles there are 16384 apart, so
  // ...070000 is enough to identify it.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-42, "-42"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {0.5, "0.5"},
      {-0.5, "-0.5"},
      {123.456, "123.456"},
      {0.00012, "0.00012"},
      {-1.5e300, "-1.5e+300"},
      {9007199254740993.0 * 4, "36028797018963970"},
      {1e20 + 65536, "100000000000000070000"},
  };
  for (auto [d, want] : cases) {
    std::string out;
    WriteJSONNumber(d, out);
    EXPECT_EQ(out, want) << d;
  }
}

TEST(JSONTest, ParseErrorsNameTheFaultAndPlace) {
  // Lines and columns count from 1. Input that ends early is reported one past its last character,
  // so six characters give column 7. The range error for 1e400 points at the bracket after the
  // number. A bad byte outside a string is a syntax error, not a replacement.
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of input at line 1, column 1"},
      {"{\"a\":1", "unexpected end of input at line 1, column 7"},
      {"{\n \"a\" 1}", "syntax error at line 2, column 6"},
      {"{} x", "extra data at line 1, column 4"},
      {"[1e400]", "number out of range at line 1, column 7"},
      {"[\xFF]", "syntax error at line 1, column 2"},
  };
  for (auto [in, want] : cases) {
    auto r = ParseJSON(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().text, want) << in;
  }
}

// Each step adds two levels, an object and an array: nested(1, "[1]") is {"a":[[1]]}. The text is
// already compact, so encoding must give it back unchanged.
std::string nested(std::size_t depth, const std::string& inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":[";
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += "]}";
  return s;
}

TEST(JSONTest, DeepNesting) {
  // kMaxJSONDepth levels read, copy, write and drop; one more is a clean error.
  std::string ok = nested(kMaxJSONDepth / 2);
  // Half the limit in steps of two levels reaches the limit exactly.
  auto v = ParseJSON(ok);
  ASSERT_TRUE(v.ok()) << v.error().text;
  boost::json::value copy = *v;
  EXPECT_EQ(EncodeJSON(copy), ok);
  auto shared = ParseSharedJSON(ok);
  ASSERT_TRUE(shared.ok());
  // The shared document lives in its arena: dropping it frees no node one by one.
  EXPECT_TRUE((*shared)->storage().is_deallocate_trivial());
  EXPECT_EQ(EncodeJSON(**shared), ok);

  // The inner array adds a single level to a document already at the limit.
  auto r = ParseJSON(nested(kMaxJSONDepth / 2, "[1]"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("nesting deeper than 1024 levels"), std::string::npos);

  // Far deeper input costs no stack: the parser and the error path are iterative.
  std::string huge(1'000'000, '[');
  // This text is unclosed as well, so the depth error also shows that the limit is hit before the
  // end of the input.
  r = ParseJSON(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("nesting deeper"), std::string::npos);
}

TEST(JSONTest, WriterHasNoDepthLimit) {
  // Values built in code are not bounded by the reader; writing them must not recurse.
  boost::json::value v = boost::json::array{};
  // The pointer stays valid because a parent array gets just one element and is not touched again
  // once inner has moved into it.
  boost::json::array* inner = &v.as_array();
  for (int i = 0; i < 200; ++i) {
    inner->emplace_back(boost::json::array{});
    inner = &inner->back().as_array();
  }
  inner->emplace_back(boost::json::object{{"k", 1}});
  // The outermost array plus 200 nested ones make 201 brackets on each side.
  std::string want = std::string(201, '[') + R"({"k":1})" + std::string(201, ']');
  EXPECT_EQ(EncodeJSON(v), want);
}

}  // namespace
}  // namespace zg::wire
