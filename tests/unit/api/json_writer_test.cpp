/*
 * Pins the exact text produced by the string quoter, the base64 encoder and the streaming JSON
 * writer. The writer is fed values in order, places commas itself, and keeps its text and its
 * first error side by side, so a caller has to check the error before using the text.
 */
#include "api/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zi::api {
namespace {

TEST(JsonQuote, Escaping) {
  // Angle brackets, ampersands and the separators U+2028 and U+2029 are escaped although JSON does
  // not require it, while 0x7f and other valid UTF-8 pass through. Invalid input is replaced byte
  // by byte, so the three bytes of the surrogate give three replacement characters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rback\\", R"("tab\tnl\ncr\rback\\")"},
      {std::string_view("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(JsonQuote(in), want);
  }
}

TEST(Base64, Padding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64(in), want);
}

TEST(JsonWriter, FloatsLikeTheService) {
  // Exponents start at 1e21 and below 1e-6, are not padded with zeros, and negative zero keeps its
  // sign.
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {123456789.125, "123456789.125"},
      {-0.0, "-0"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    JsonWriter w;
    w.Float(v);
    EXPECT_EQ(w.str(), want);
    EXPECT_FALSE(w.error().has_value());
  }
  // The first error sticks: infinity follows NaN, but NaN is still the one reported.
  JsonWriter w;
  w.BeginArray();
  w.Float(std::nan(""));
  w.Float(std::numeric_limits<double>::infinity());
  w.EndArray();
  ASSERT_TRUE(w.error().has_value());
  EXPECT_EQ(w.error()->message(), "json: unsupported value: NaN");
}

TEST(JsonWriter, NestingAndCommas) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615ull);
  // The same 64-bit maximum is written bare and then quoted, without losing digits.
  w.UintAsString(18446744073709551615ull);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  w.Null();
  w.Key("c");
  // Raw text goes in unquoted and unchanged, but still takes part in comma placement.
  w.Raw(R"({"x":[1,2]})");
  w.Key("d");
  w.Bool(false);
  w.Key("e");
  w.Bytes("hi");
  w.EndObject();
  EXPECT_EQ(
      w.str(),
      R"({"a":[-1,18446744073709551615,"18446744073709551615",{},[]],"b":null,"c":{"x":[1,2]},"d":false,"e":"aGk="})");
}

}  // namespace
}  // namespace zi::api
