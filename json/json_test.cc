/*
 * Tests for the json library: writing values to text, reading text with the non-recursive Reader,
 * and the helpers that look up or read object members. Most tests are tables of cases run through
 * one check, so a new case is one more row. Parse tests pin the exact messages built by
 * Reader::Fail and Reader::Eof. ParseTest.Errors runs every bad text through both Parse
 * (Run<true>) and ParseRawMembers (Run<false>), which holds both reader modes to the same
 * messages. Number tests check that a value read, written and read again keeps its value and its
 * sign of zero.
 */
#include "json/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace json {
namespace {

// Records a failure with EXPECT_TRUE instead of aborting, and returns a default Value when parsing
// fails so the calling test can go on; PrintToString shows control bytes in the input escaped.
Value MustParse(std::string_view text) {
  auto r = Parse(text);
  // The ternary reads error() only when parsing failed.
  EXPECT_TRUE(r.ok()) << "input " << testing::PrintToString(std::string(text)) << ": "
                      << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : Value();
}

TEST(WriteTest, Strings) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      // Each byte that is not part of a valid sequence becomes one \ufffd.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82" "A", R"("\ufffd\ufffdA")"},        // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xe2\x80\xa8", R"("\ufffd\u2028")"},
      {"end\xf0\x9f\x98", R"("end\ufffd\ufffd\ufffd")"},
  };
  // PrintToString on the input shows raw bytes escaped when a case fails.
  for (const auto& c : cases) {
    EXPECT_EQ(Write(Value(c.in)), c.want) << testing::PrintToString(c.in);
  }
}

// Each value goes through both Write and Encode, which must agree for finite numbers. The float
// rows set where decimal form turns into exponent form: 1e-6 is written plainly but 9.99999e-7 is
// not, and 1e20 is written plainly but 1e21 becomes 1e+21. Exponents carry no leading zeros and an
// explicit '+'. The int64 9007199254740993 (2^53+1) keeps all its digits, while the same number
// cast to double rounds to 9007199254740992.
TEST(WriteTest, Numbers) {
  struct Case {
    Value in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(100.0), "100"},
      {Value(1e-7), "1e-7"},
      {Value(1e21), "1e+21"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(-1.5e300), "-1.5e+300"},
      {Value(123456789.5), "123456789.5"},
      {Value(0.1), "0.1"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e-6), "0.000001"},
      {Value(0.000001), "0.000001"},
      {Value(9.99999e-7), "9.99999e-7"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(int64_t{9007199254740993}), "9007199254740993"},
      {Value(static_cast<double>(int64_t{9007199254740993})), "9007199254740992"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(), "null"},
  };
  for (const auto& c : cases) {
    // Write itself has no error path; Encode returns a result that must be ok for every finite
    // value.
    EXPECT_EQ(Write(c.in), c.want);
    auto enc = Encode(c.in);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, c.want);
  }
}

// Encode refuses NaN and both infinities with a message naming the value, even when the number is
// nested, while Write never fails and writes such a number as null.
TEST(WriteTest, NonFiniteNumbers) {
  struct Case {
    double d;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case puts the non-finite number inside an array inside an object, so
    // the check must reach two levels down.
    Value v = Object();
    v["a"] = Value::array({1, c.d});
    auto enc = Encode(v);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().message(), c.error);
    EXPECT_EQ(Write(v), R"({"a":[1,null]})");
  }
}

// An Object keeps its members in insertion order ("zeta" before "alpha"), but FromMap follows
// std::map's byte ordering, so "B" (0x42) comes before "a" and "b". FromStrings and FromMap write
// an empty optional as null but an empty container as [] or {}.
TEST(WriteTest, RecordsListsAndMaps) {
  Value rec = Object();
  rec["zeta"] = 1;
  rec["alpha"] = Value::array({"x", 2});
  rec["mid"] = Object();
  rec["none"] = nullptr;
  EXPECT_EQ(Write(rec), R"({"zeta":1,"alpha":["x",2],"mid":{},"none":null})");

  EXPECT_EQ(Write(FromStrings(std::vector<std::string>{"b", "a"})), R"(["b","a"])");
  EXPECT_EQ(Write(FromStrings(std::vector<std::string>{})), "[]");
  EXPECT_EQ(Write(FromStrings(std::optional<std::vector<std::string>>())), "null");
  EXPECT_EQ(Write(FromStrings(std::optional<std::vector<std::string>>(std::vector<std::string>{}))),
            "[]");
  EXPECT_EQ(Write(FromMap(std::map<std::string, std::string>{{"b", "2"}, {"B", "3"}, {"a", "1"}})),
            R"({"B":"3","a":"1","b":"2"})");
  EXPECT_EQ(Write(FromMap(std::optional<std::map<std::string, std::string>>())), "null");
  EXPECT_EQ(Write(FromMap(std::optional<std::map<std::string, std::string>>(
                std::map<std::string, std::string>{}))),
            "{}");
  EXPECT_EQ(Write(Object()), "{}");
  EXPECT_EQ(Write(Array()), "[]");
}

TEST(WriteTest, SortedKeys) {
  const Value v = MustParse(
      R"({"type":"object","properties":{"z":{"b":1,"a":2},"a\u00e9":1,"aa":[{"y":1,"x":2}],"B":0},"required":[]})");
  EXPECT_EQ(Write(SortedKeys(v)),
            "{\"properties\":{\"B\":0,\"aa\":[{\"x\":2,\"y\":1}],\"a\xc3\xa9\":1,"
            "\"z\":{\"a\":2,\"b\":1}},\"required\":[],\"type\":\"object\"}");
}

TEST(ParseTest, Strings) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u003c\u2028")", "<\xe2\x80\xa8"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},              // surrogate pair
      {R"("\ud800")", "\xef\xbf\xbd"},                         // lone high
      {R"("\udc00x")", "\xef\xbf\xbdx"},                       // lone low
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},               // high, then no low
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\x7f\"", "caf\xc3\xa9 \xf0\x9f\x98\x80\x7f"},
      // Each byte that is not part of a valid sequence becomes one U+FFFD.
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x82" "A\"", "\xef\xbf\xbd\xef\xbf\xbd" "A"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const Value v = MustParse(c.in);
    ASSERT_TRUE(v.is_string()) << c.in;
    EXPECT_EQ(v.get<std::string>(), c.want) << testing::PrintToString(c.in);
  }
  // Written back, invalid input comes out as real U+FFFD characters.
  EXPECT_EQ(Write(MustParse("[\"\xff\",\"\\ud800\"]")), "[\"\xef\xbf\xbd\",\"\xef\xbf\xbd\"]");
}

// Reader::Number keeps a literal with no fraction or exponent as an integer: int64 up to its max,
// unsigned up to the uint64 max, and negatives down to the int64 min. Past those bounds the
// literal goes through from_chars as a double. For example, 18446744073709551616 (2^64) trips the
// overflow check in the uint64 accumulation and is read as the double 2^64, written
// 18446744073709552000. "-0" becomes a float -0.0, since an integer has no negative zero.
TEST(ParseTest, Numbers) {
  using T = Value::value_t;
  struct Case {
    std::string in;
    T type;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"0", T::number_integer, "0"},
      // Only a float keeps the sign of zero.
      {"-0", T::number_float, "-0"},
      {"-0.0", T::number_float, "-0"},
      {"-0e7", T::number_float, "-0"},
      {"0.0", T::number_float, "0"},
      {"42", T::number_integer, "42"},
      {"9007199254740993", T::number_integer, "9007199254740993"},
      {"9223372036854775807", T::number_integer, "9223372036854775807"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"9223372036854775808", T::number_unsigned, "9223372036854775808"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "18446744073709552000"},
      {"-9223372036854775809", T::number_float, "-9223372036854776000"},
      {"1.5", T::number_float, "1.5"},
      {"100.0", T::number_float, "100"},
      {"1e3", T::number_float, "1000"},
      {"-1E-2", T::number_float, "-0.01"},
      {"1e+21", T::number_float, "1e+21"},
      {"0.0000001", T::number_float, "1e-7"},
      {"5e-324", T::number_float, "5e-324"},
      {"1.7976931348623157e308", T::number_float, "1.7976931348623157e+308"},
      {"1e-400", T::number_float, "0"},
      {"-1e-400", T::number_float, "-0"},
  };
  for (const auto& c : cases) {
    const Value v = MustParse(c.in);
    EXPECT_EQ(v.type(), c.type) << c.in;
    EXPECT_EQ(Write(v), c.written) << c.in;
  }
  // Each literal here is out of range for a double. In Overflows("1e400"), the first significant
  // digit gives mag 1, and 1 + 400 > 0, so Number records range_error_ and stores 0. By contrast,
  // "1e-400" gives 1 - 400 <= 0, an underflow read as a zero with the literal's sign. The third
  // literal's exponent does not fit in int64, but Overflows stops growing exp past 1e9, so the
  // exponent cannot wrap around.
  for (const char* huge : {"1e400", "-1.8e308", "[1,123456789e99999999999999999999]"}) {
    auto r = Parse(huge);
    ASSERT_FALSE(r.ok()) << huge;
    EXPECT_EQ(r.error().message().rfind("json: cannot unmarshal number ", 0), 0u)
        << r.error().message();
  }
  // The message quotes the literal as it stood in the input. Parse checks Run's result before
  // range_error_, so a syntax error later in the text is reported instead of an earlier number out
  // of range.
  EXPECT_EQ(Parse("1e400").error().message(),
            "json: cannot unmarshal number 1e400 into value of type float64");
  // A syntax error anywhere wins over a number out of range.
  EXPECT_EQ(Parse("[1e400,]").error().message(),
            "invalid character ']' looking for beginning of value");
}

// Whatever number text the reader accepts writes back to a text that reads
// as the same value, sign of zero included, and writes again unchanged: a
// stored record is verified by re-encoding what was read.
TEST(ParseTest, NumbersWriteBackToThemselves) {
  struct Case {
    std::string in, written;
  };
  const std::vector<Case> cases = {
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"-0.000e+12", "-0"},
      {"-1e-400", "-0"},
      {"-2e-324", "-0"},  // below half the least subnormal: rounds to zero
      {"-3e-324", "-5e-324"},
      {"-5e-324", "-5e-324"},
      {"0", "0"},
      {"0.0", "0"},
      {"1e-400", "0"},
      {"-1e-7", "-1e-7"},
      {"-9.99999e-7", "-9.99999e-7"},
      {"-0.000001", "-0.000001"},
      {"-1e20", "-100000000000000000000"},
      {"1e21", "1e+21"},
      {"-1e21", "-1e+21"},
      {"1E+308", "1e+308"},
      {"-1.7976931348623157e308", "-1.7976931348623157e+308"},
      {"9.223372036854776e18", "9223372036854776000"},
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[-0,-0.0,0,{\"x\":-1e-400}]", "[-0,-0,0,{\"x\":-0}]"},
  };
  // Each literal is read, written, and the written text read again, and the second write must
  // match the first. For numbers, the value and the signbit are compared separately, because -0.0
  // == 0.0 is true and would hide a lost sign.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Value v = MustParse(c.in);
    EXPECT_EQ(Write(v), c.written);
    const Value again = MustParse(Write(v));
    EXPECT_EQ(Write(again), Write(v));
    // Containers are skipped here; the signs inside the last case are checked only through the
    // written text.
    if (v.is_number()) {
      EXPECT_EQ(again.get<double>(), v.get<double>());
      EXPECT_EQ(std::signbit(again.get<double>()), std::signbit(v.get<double>()));
    }
  }
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string in, error;
  };
  const std::string kEnd = "unexpected end of JSON input";
  // "01" fails after the value because Number stops right after a leading zero, leaving '1' as
  // trailing text. "-" alone reaches the end right after the sign, so it is Eof, while "[-]" fails
  // on ']' as the first digit. "1e+" with nothing after it reaches the end after the sign of the
  // exponent.
  const std::vector<Case> cases = {
      {"", kEnd},
      {" \t\r\n", kEnd},
      {"[1,", kEnd},
      {"[1", kEnd},
      {"{\"a\"", kEnd},
      {"{\"a\":", kEnd},
      {"{", kEnd},
      {"\"abc", kEnd},
      {"\"ab\\", kEnd},
      {"\"\\u12", kEnd},
      {"tru", kEnd},
      {"-", kEnd},
      {"1.", kEnd},
      {"1e", kEnd},
      {"1e+", kEnd},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"\"a\"\"b\"", "invalid character '\"' after top-level value"},
      {std::string("null\x00", 5), "invalid character '\\x00' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\x1f\"", "invalid character '\\x1f' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\ud800\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"1e+]", "invalid character ']' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"[tRue]", "invalid character 'R' in literal true (expecting 'r')"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << testing::PrintToString(c.in);
    EXPECT_EQ(r.error().message(), c.error) << testing::PrintToString(c.in);
    // The raw member reader checks the text the same way.
    auto m = ParseRawMembers(c.in);
    ASSERT_FALSE(m.ok()) << testing::PrintToString(c.in);
    EXPECT_EQ(m.error().message(), c.error) << testing::PrintToString(c.in);
  }
}

// Space, tab, CR and LF are skipped around every token, and members keep their input order ("b"
// before "a").
TEST(ParseTest, WhiteSpaceAndKeyOrder) {
  EXPECT_EQ(Write(MustParse(" \t\r\n{ \"b\" : [ 1 , { } , [ ] ] ,\n\"a\":null } \n")),
            R"({"b":[1,{},[]],"a":null})");
  EXPECT_EQ(Write(MustParse("[null,[],{}]")), "[null,[],{}]");
}

// CloseObject drops every earlier occurrence of a key, so the last value survives at the position
// of the last occurrence. For example, {"a":1,"b":2,"a":3} becomes {"b":2,"a":3}. Keys compare as
// exact bytes, so "a" and "A" both stay.
TEST(ParseTest, DuplicateKeysLastWinsAtLaterPosition) {
  EXPECT_EQ(Write(MustParse(R"({"a":1,"b":2,"a":3})")), R"({"b":2,"a":3})");
  EXPECT_EQ(Write(MustParse(R"({"a":1,"a":{"x":1,"x":2},"a":[3]})")), R"({"a":[3]})");
  EXPECT_EQ(Write(MustParse(R"({"a":1,"A":2})")), R"({"a":1,"A":2})");
  // A large object takes another path for the same rule.
  std::string in = "{";
  std::string want = "{";
  for (int i = 0; i < 40; ++i) {
    in += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    if (i % 2 == 1) want += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  for (int i = 0; i < 40; i += 2) {
    in += "\"k" + std::to_string(i) + "\":" + std::to_string(-i) + ",";
    want += "\"k" + std::to_string(i) + "\":" + std::to_string(-i) + ",";
  }
  // Both loops leave a trailing comma, which is replaced with the closing brace.
  in.back() = '}';
  want.back() = '}';
  EXPECT_EQ(Write(MustParse(in)), want);
}

// kMaxDepth is 10000 open frames, and Run fails when '[' or '{' arrives with frames_.size()
// already at the limit. An empty container pushes no frame, so 10000 nested arrays reach only 9999
// frames and pass, while 10001 nested arrays fail at the last '['. Each {"a": pushes one frame, so
// 10000 objects reach the limit exactly, and wrapping them in one more '[' makes the innermost '{'
// fail.
TEST(ParseTest, DeepNesting) {
  const size_t kLimit = 10000;
  const std::string ok = std::string(kLimit, '[') + std::string(kLimit, ']');
  EXPECT_EQ(Write(MustParse(ok)), ok);
  auto deep = Parse(std::string(kLimit + 1, '[') + std::string(kLimit + 1, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "invalid character '[' exceeded max depth");

  std::string objects;
  for (size_t i = 0; i < kLimit; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kLimit, '}');
  EXPECT_EQ(Write(MustParse(objects)), objects);
  auto deeper = Parse("[" + objects + "]");
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().message(), "invalid character '{' exceeded max depth");

  // Far beyond the limit, unterminated: refused, no crash.
  for (const char open : {'[', '{'}) {
    std::string huge(1000000, open);
    if (open == '{') {
      huge.clear();
      for (int i = 0; i < 200000; ++i) huge += "{\"\":";
    }
    EXPECT_EQ(Parse(huge).error().message(),
              std::string("invalid character '") + open + "' exceeded max depth");
    EXPECT_FALSE(ParseRawMembers(huge).ok());
  }
}

// Field matches member names ignoring ASCII case only, and takes the last match. The parsed object
// has already lost exact duplicates: {"name":1,"nAme":2,"name":3} holds "nAme":2,"name":3 and
// yields 3, while the raw members keep all three and RawField agrees. A non-object input gives no
// field.
TEST(FieldTest, CaseInsensitiveLastMatchWins) {
  struct Case {
    std::string obj, name;
    std::optional<std::string> want;  // the member's value as written
  };
  const std::vector<Case> cases = {
      {R"({"name":1,"NAME":2})", "name", "2"},
      {R"({"NAME":2,"name":1})", "name", "1"},
      {R"({"Name":1})", "name", "1"},
      {R"({"name":1,"other":2})", "NAME", "1"},
      {R"({"name":1,"nAme":2,"name":3})", "name", "3"},
      {R"({"names":1})", "name", std::nullopt},
      {"{\"\xc3\x89T\xc3\x89\":1}", "\xc3\xa9t\xc3\xa9", std::nullopt},  // ASCII case only
      {R"({})", "name", std::nullopt},
      {R"([{"name":1}])", "name", std::nullopt},
      {R"("name")", "name", std::nullopt},
  };
  for (const auto& c : cases) {
    const Value v = MustParse(c.obj);
    const Value* f = Field(v, c.name);
    if (!c.want) {
      EXPECT_EQ(f, nullptr) << c.obj;
    } else {
      ASSERT_NE(f, nullptr) << c.obj;
      EXPECT_EQ(Write(*f), *c.want) << c.obj;
    }
    // ParseRawMembers fails for the array and string inputs, so the raw check runs only for the
    // objects.
    auto raw = ParseRawMembers(c.obj);
    if (raw.ok()) {
      const auto rf = RawField(*raw, c.name);
      EXPECT_EQ(rf.has_value(), c.want.has_value()) << c.obj;
      if (rf && c.want) {
        EXPECT_EQ(*rf, *c.want) << c.obj;
      }
    }
  }
}

// Each member of the outermost object comes back with its key decoded and its value as the exact
// input slice from Span.value to Span.end. Number text (7.50, -0.0e+0), inner white space and an
// invalid byte in a nested string all stay as written. Span.end is set before SkipSpace, so space
// after a value is not part of it. Duplicate keys are all kept, in order.
TEST(RawMembersTest, KeepsValuesExactly) {
  const std::string text =
      " {\"jsonrpc\":\"2.0\", \"id\" : 7.50 ,\"params\" : { \"x\" : [ 1 , 2 ],\n"
      "\"s\":\"a\xff\\u00e9\" } ,\"k\\u0041\\\"\":\"\\\"}\" , \"id\":\"x\", \"n\":-0.0e+0,"
      "\"e\":{}}\n";
  auto r = ParseRawMembers(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"jsonrpc", "\"2.0\""},
      {"id", "7.50"},
      {"params", "{ \"x\" : [ 1 , 2 ],\n\"s\":\"a\xff\\u00e9\" }"},
      {"kA\"", "\"\\\"}\""},
      {"id", "\"x\""},
      {"n", "-0.0e+0"},
      {"e", "{}"},
  };
  ASSERT_EQ(r->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*r)[i].key, want[i].first);
    EXPECT_EQ((*r)[i].raw, want[i].second);
  }
  // "ID" matches both "id" members without regard to case, and the later one, "\"x\"", wins over
  // 7.50.
  EXPECT_EQ(RawField(*r, "ID"), std::optional<std::string_view>("\"x\""));
  EXPECT_EQ(RawField(*r, "missing"), std::nullopt);

  struct Case {
    std::string in, error;  // empty error: no members
  };
  // RawMembers looks only at the first non-space byte of text that Run<false> has already
  // accepted. null gives no members, each other kind gives its own error, and '-' or a digit falls
  // through to the number message. Trailing text fails in Run<false> first.
  const std::vector<Case> cases = {
      {" null ", ""},
      {"{}", ""},
      {" { } ", ""},
      {"[]", "json: cannot unmarshal array into object"},
      {"\"s\"", "json: cannot unmarshal string into object"},
      {"-1", "json: cannot unmarshal number into object"},
      {"true", "json: cannot unmarshal bool into object"},
      {"false", "json: cannot unmarshal bool into object"},
      {"{\"a\":1} {}", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    auto m = ParseRawMembers(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(m.ok()) << c.in;
      EXPECT_TRUE(m->empty()) << c.in;
    } else {
      ASSERT_FALSE(m.ok()) << c.in;
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
}

// CompactRaw removes white space between tokens and keeps number text (2.50) and string content as
// written. It escapes '<', '>', '&', U+2028 and U+2029, leaves existing escapes unchanged, and
// keeps invalid UTF-8 bytes as they are, unlike Write, which replaces them.
TEST(CompactRawTest, RemovesSpaceAndEscapesHTML) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {" { \"a\" : [ 1 , 2.50 , true ] ,\n\t\"b\" : null } ", R"({"a":[1,2.50,true],"b":null})"},
      {"\"<b> & c\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u003cb\u003e \u0026 c\u2028\u2029")"},
      {"[\"a  b\", \"\\\" <\", \"\\\\\", \"\\u003c\"]", R"(["a  b","\" \u003c","\\","\u003c"])"},
      {"\"\xff\xe2\x80\"", "\"\xff\xe2\x80\""},  // invalid UTF-8 kept byte for byte
      {"\"\xe2\x82\xac\"", "\"\xe2\x82\xac\""},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompactRaw(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// ReadField into each kind of field: the text of the object, the starting
// value of the field, and either the value after reading or the error.
template <typename T>
struct ReadCase {
  // Text of an object that may hold member "f"; it must parse.
  std::string obj;
  // The value of the target before ReadField; an error case must leave the target equal to this.
  T start;
  // The expected value after a successful read; the error rows do not check it.
  T want;
  // Empty means the read must succeed; otherwise this is the exact error message.
  std::string error;
};

template <typename T>
void RunReadCases(const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    const Value v = MustParse(c.obj);
    T out = c.start;
    // The member name is always "f", so the rows differ only in the object text and the target
    // type.
    const base::Status st = ReadField(v, "f", out);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.obj << ": " << st.message();
      EXPECT_EQ(out, c.want) << c.obj;
    } else {
      ASSERT_FALSE(st.ok()) << c.obj;
      EXPECT_EQ(st.message(), c.error) << c.obj;
      // A failed read must not change the target.
      EXPECT_EQ(out, c.start) << c.obj;
    }
  }
}

// The member name matches regardless of case ("F"), and null or an absent member leaves the target
// unchanged. Any other kind of value gives an error naming its JSON kind, the field and the target
// type.
TEST(ReadFieldTest, Strings) {
  RunReadCases<std::string>({
      {R"({"f":"x"})", "keep", "x", ""},
      {R"({"F":"x","g":"y"})", "keep", "x", ""},
      {R"({"f":null})", "keep", "keep", ""},
      {R"({})", "keep", "keep", ""},
      {R"({"f":1})", "keep", "", "json: cannot unmarshal number into field f of type string"},
      {R"({"f":true})", "keep", "", "json: cannot unmarshal bool into field f of type string"},
      {R"({"f":[]})", "keep", "", "json: cannot unmarshal array into field f of type string"},
      {R"({"f":{}})", "keep", "", "json: cannot unmarshal object into field f of type string"},
  });
}

// A float is refused even when whole (2.0, 1e3), except negative zero, which Parse makes from the
// integer text -0 and which reads here as 0. The message shows a float in its own written form,
// not as typed: 2.0 as 2e0, and 99999999999999999999, which overflows uint64 and becomes a double,
// as 1e20.
TEST(ReadFieldTest, Integers) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  RunReadCases<int64_t>({
      {R"({"f":5})", 1, 5, ""},
      {R"({"f":-9223372036854775808})", 1, kMin, ""},
      {R"({"f":-0})", 1, 0, ""},
      {R"({"f":-0.0})", 1, 0, ""},
      {R"({"f":null})", 1, 1, ""},
      {R"({"f":"5"})", 1, 0, "json: cannot unmarshal string into field f of type int64"},
      {R"({"f":1.5})", 1, 0, "json: cannot unmarshal number 1.5 into field f of type int64"},
      {R"({"f":1e3})", 1, 0, "json: cannot unmarshal number 1e3 into field f of type int64"},
      {R"({"f":2.0})", 1, 0, "json: cannot unmarshal number 2e0 into field f of type int64"},
      {R"({"f":9223372036854775808})", 1, 0,
       "json: cannot unmarshal number 9223372036854775808 into field f of type int64"},
      {R"({"f":99999999999999999999})", 1, 0,
       "json: cannot unmarshal number 1e20 into field f of type int64"},
      {R"({"f":false})", 1, 0, "json: cannot unmarshal bool into field f of type int64"},
  });
  // For int the 32-bit bound applies: 2147483647 fits, and 2147483648 is refused with its digits
  // quoted.
  RunReadCases<int>({
      {R"({"f":-7})", 1, -7, ""},
      {R"({"f":-0})", 1, 0, ""},
      {R"({"f":2147483647})", 1, 2147483647, ""},
      {R"({"f":null})", 1, 1, ""},
      {R"({"f":2147483648})", 1, 0,
       "json: cannot unmarshal number 2147483648 into field f of type int"},
      {R"({"f":0.5})", 1, 0, "json: cannot unmarshal number 0.5 into field f of type int"},
      {R"({"f":[1]})", 1, 0, "json: cannot unmarshal array into field f of type int"},
  });
}

// A number into a bool gives no number text in the message. The uint64 max reads into a double,
// which rounds it.
TEST(ReadFieldTest, BoolsAndFloats) {
  RunReadCases<bool>({
      {R"({"f":true})", false, true, ""},
      {R"({"f":false})", true, false, ""},
      {R"({"f":null})", true, true, ""},
      {R"({"f":1})", false, false, "json: cannot unmarshal number into field f of type bool"},
      {R"({"f":"true"})", false, false, "json: cannot unmarshal string into field f of type bool"},
  });
  RunReadCases<double>({
      {R"({"f":1})", 0, 1, ""},
      {R"({"f":-2.5e-3})", 0, -0.0025, ""},
      {R"({"f":18446744073709551615})", 0, 18446744073709551615.0, ""},
      {R"({"f":null})", 3, 3, ""},
      {R"({"f":"1"})", 0, 0, "json: cannot unmarshal string into field f of type float64"},
  });
}

// A null element becomes an empty string, and a null member resets the optional to nullopt, unlike
// the scalar targets, which keep their value. An absent member leaves the target alone, and an
// empty array gives an engaged empty vector. A bad element is reported with the element type,
// string.
TEST(ReadFieldTest, Lists) {
  using L = std::optional<std::vector<std::string>>;
  const L some = std::vector<std::string>{"old"};
  RunReadCases<L>({
      {R"({"f":["a",null,"b"]})", some, std::vector<std::string>{"a", "", "b"}, ""},
      {R"({"f":[]})", std::nullopt, std::vector<std::string>{}, ""},
      {R"({"f":null})", some, std::nullopt, ""},
      {R"({})", some, some, ""},
      {R"({"f":"a"})", some, {}, "json: cannot unmarshal string into field f of type []string"},
      {R"({"f":{}})", some, {}, "json: cannot unmarshal object into field f of type []string"},
      {R"({"f":["a",1]})", some, {}, "json: cannot unmarshal number into field f of type string"},
  });
}

// An existing map is merged into: "old" stays, "b" is overwritten from "0" to "2", and a null
// value is stored as "". A null member resets the optional.
TEST(ReadFieldTest, Maps) {
  using M = std::optional<std::map<std::string, std::string>>;
  const M some = std::map<std::string, std::string>{{"old", "1"}, {"b", "0"}};
  RunReadCases<M>({
      {R"({"f":{"b":"2","a":"1"}})", std::nullopt,
       std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}, ""},
      // An existing map is added to.
      {R"({"f":{"b":"2","n":null}})", some,
       std::map<std::string, std::string>{{"old", "1"}, {"b", "2"}, {"n", ""}}, ""},
      {R"({"f":{}})", std::nullopt, std::map<std::string, std::string>{}, ""},
      {R"({"f":null})", some, std::nullopt, ""},
      {R"({})", some, some, ""},
      {R"({"f":[]})", some, {}, "json: cannot unmarshal array into field f of type map[string]string"},
      {R"({"f":{"a":true}})", some, {}, "json: cannot unmarshal bool into field f of type string"},
  });
}

// ExpectObject accepts an object or null; for anything else it names the JSON kind and the type
// name passed to it.
TEST(ExpectObjectTest, Kinds) {
  struct Case {
    std::string in, error;
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {"null", ""},
      {"[]", "json: cannot unmarshal array into config.AgentConfig"},
      {"\"x\"", "json: cannot unmarshal string into config.AgentConfig"},
      {"1.5", "json: cannot unmarshal number into config.AgentConfig"},
      {"true", "json: cannot unmarshal bool into config.AgentConfig"},
  };
  for (const auto& c : cases) {
    const base::Status st = ExpectObject(MustParse(c.in), "config.AgentConfig");
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace json
