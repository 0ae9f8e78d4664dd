/*
 * Runs parseDuration over two tables, one of texts it must accept with their nanoseconds, one of
 * texts it must refuse with the whole error message. Each row gets a fresh result and error
 * string, so nothing carries over from the row before. The checks are non-fatal and print the
 * row's text, so one run reports every failing row.
 */
#include "text/duration.hpp"

#include <gtest/gtest.h>

namespace keytick::text {
namespace {

// Each constant builds on the one above in int64_t, so kH reaches 3'600'000'000'000 without a
// 32-bit product on the way.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000 * kMs;
constexpr int64_t kMin = 60 * kS;
constexpr int64_t kH = 60 * kMin;

TEST(ParseDuration, AcceptsEveryForm) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // "1.5h" shows how a row adds up: 1 * kH, plus 5 * kH / 10 for the fraction, is
  // 5'400'000'000'000, or 90 * kMin. The limits differ by sign: a magnitude of 2^63 is accepted
  // only after a minus, as INT64_MIN.
  const Case cases[] = {
      {"50ms", 50 * kMs},
      {"1.5s", 1500 * kMs},
      {"1.5h", 90 * kMin},
      {"1h30m", 90 * kMin},
      {"300us", 300'000},
      {"2\xc2\xb5s", 2'000},  // micro sign
      {"2\xce\xbcs", 2'000},  // Greek mu
      {"7ns", 7},
      {"+5s", 5 * kS},
      {"-1s", -kS},
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {".5s", 500 * kMs},
      {"5.s", 5 * kS},
      {"1.0000000009s", kS},                // a fraction is truncated
      {"0.3333333333333h", 1199999999999},  // 1199999999999.88: truncated
      {"1h1m1s1ms1us1ns", kH + kMin + kS + kMs + 1'000 + 1},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775807.9ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
      // Any number of fraction digits: the exact value is truncated, and fits.
      {"1.00000000000000000000000001s", kS},
      {"9223372036.854775807999999999s", INT64_MAX},
      {"-9223372036.854775808999999999s", INT64_MIN},
      {"2562047.7880152155022222222222222h", INT64_MAX},
      {"0.99999999999999999999999999999h", kH - 1},
  };
  for (const auto& c : cases) {
    // No row expects -42, so a parse that returned true without storing a result would fail the
    // comparison, even in the rows for zero.
    int64_t ns = -42;
    std::string error;
    EXPECT_TRUE(parseDuration(c.text, &ns, &error)) << c.text << ": " << error;
    EXPECT_EQ(ns, c.ns) << c.text;
  }
}

TEST(ParseDuration, RejectsWithTheExactMessage) {
  struct Case {
    // A std::string rather than a pointer, because one row holds a NUL byte: read as a C string,
    // that text would end after "5" and give the missing-unit message instead.
    std::string text;
    const char* message;
  };
  // The message depends on how far parsing gets. "x" fails at its first character, "5" has its
  // digits taken and then finds no unit, and "00" is not the bare "0", so it needs a unit too. In
  // "2562047h48m" each group fits alone, but the sum, 9223372080 s, passes the limit of about
  // 9223372036.85 s.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"+", R"(time: invalid duration "+")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"x", R"(time: invalid duration "x")"},
      {"ms", R"(time: invalid duration "ms")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1s5", R"(time: missing unit in duration "1s5")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      // The unit runs to the next digit or point, so spaces are never skipped.
      {"10 ms", R"(time: unknown unit " ms" in duration "10 ms")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"5MS", R"(time: unknown unit "MS" in duration "5MS")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775808.5ns", R"(time: invalid duration "9223372036854775808.5ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Only a truncated value past the range is invalid, however close.
      {"9223372036.854775808s", R"(time: invalid duration "9223372036.854775808s")"},
      {"-9223372036.854775809s", R"(time: invalid duration "-9223372036.854775809s")"},
      {"2562047.7880152155022222222222223h",
       R"(time: invalid duration "2562047.7880152155022222222222223h")"},
      // Two groups of 2^63 each: the sum must not wrap to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
      // Quoting: backslash before quote and backslash, other bytes outside space..127 as \xNN.
      {"5\"", R"(time: unknown unit "\"" in duration "5\"")"},
      {"5\\", R"(time: unknown unit "\\" in duration "5\\")"},
      {"5\t", R"(time: unknown unit "\x09" in duration "5\x09")"},
      {std::string("5\0s", 3), R"(time: unknown unit "\x00s" in duration "5\x00s")"},
      {"5\x7f", "time: unknown unit \"\x7f\" in duration \"5\x7f\""},
      {"5\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "5\xc3\xa9")"},
      {"5\xff", R"(time: unknown unit "\xff" in duration "5\xff")"},
      {"\n", R"(time: invalid duration "\x0a")"},
  };
  for (const auto& c : cases) {
    int64_t ns = -42;
    std::string error;
    EXPECT_FALSE(parseDuration(c.text, &ns, &error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
}

}  // namespace
}  // namespace keytick::text
