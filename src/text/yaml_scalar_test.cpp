#include "text/yaml_scalar.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keytick::text {
namespace {

std::string shown(YamlNumber number) {
  switch (number.kind) {
    case YamlNumber::Int:
      return std::to_string(number.value);
    case YamlNumber::OutOfRange:
      return "out of range";
    case YamlNumber::NaN:
      return "NaN";
    case YamlNumber::None:
      break;
  }
  return "none";
}

TEST(YamlScalar, ReadsTheNumberForms) {
  struct {
    std::string_view text, want;
  } cases[] = {
      {"0x10", "16"},
      {"0o17", "15"},
      {"017", "15"},
      {"0b101", "5"},
      {"1_000", "1000"},
      {"+12", "12"},
      {"-0x10", "-16"},
      {"0", "0"},
      {"-0", "0"},
      {"0_", "0"},
      {"0x_F_f", "255"},
      // Base 60.
      {"1:30", "90"},
      {"-1:00:01", "-3601"},
      {"190:20:30", "685230"},
      {"1:30.9", "90"},
      // Floats, truncated toward zero.
      {"2.9", "2"},
      {"-2.9", "-2"},
      {".5", "0"},
      {"-.5", "0"},
      {"1.", "1"},
      {"1e3", "1000"},
      {"1.5e+3", "1500"},
      {"2.5E-1", "0"},
      {"1_0.9_9", "10"},
      // The ends of the signed 64-bit range, and just past them.
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0x7fffffffffffffff", "9223372036854775807"},
      {"9223372036854775808", "out of range"},
      {"-9223372036854775809", "out of range"},
      {"0x1_0000_0000_0000_0000", "out of range"},  // wraps in 64 bits
      {"1e19", "out of range"},
      {"-.inf", "out of range"},
      {".NaN", "NaN"},
      // Not a number.
      {"abc", "none"},
      {"09", "none"},  // not octal
      {"0b", "none"},
      {"1:60", "none"},
      {"1e", "none"},
      {".", "none"},
      {"1.2.3", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(parseYamlNumber(c.text)), c.want) << c.text;
}

TEST(YamlScalar, IntegerFormsLeaveFloatsOut) {
  EXPECT_EQ(shown(parseYamlInteger("0x10")), "16");
  for (std::string_view text : {"1.5", "1e3", ".inf", ".nan"})
    EXPECT_EQ(shown(parseYamlInteger(text)), "none") << text;
}

TEST(YamlScalar, KnowsTheNullAndBooleanForms) {
  for (std::string_view text : {"", "~", "null", "Null", "NULL"}) EXPECT_TRUE(isYamlNull(text));
  for (std::string_view text : {"nULL", "none", "'~'", "0"}) EXPECT_FALSE(isYamlNull(text));
  for (std::string_view text : {"y", "Y", "yes", "YES", "n", "No", "true", "False", "on", "OFF"})
    EXPECT_TRUE(isYamlBool(text)) << text;
  for (std::string_view text : {"yES", "tRUE", "1", "t", ""})
    EXPECT_FALSE(isYamlBool(text)) << text;
}

}  // namespace
}  // namespace keytick::text
