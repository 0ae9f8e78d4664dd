#include "device/input/weights.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/random.hpp"
#include "test/fatal_text.hpp"

namespace keytick::input {
namespace {

std::map<char, int> draws(const Generator& generator, int n) {
  std::map<char, int> count;
  for (int i = 0; i < n; ++i) ++count[static_cast<char>(generator())];
  return count;
}

TEST(Weights, DrawsInProportionToWeight) {
  platform::seedRandom(42);
  auto count = draws(randomCharFromWeightReader("{a: 1, b: 3}"), 40'000);
  ASSERT_EQ(count.size(), 2u);
  EXPECT_NEAR(static_cast<double>(count['b']) / count['a'], 3.0, 0.15);

  count = draws(randomCharFromWeightReader("{a: 1, b: 1}"), 40'000);
  EXPECT_NEAR(static_cast<double>(count['b']) / count['a'], 1.0, 0.05);
}

TEST(Weights, NeverDrawsWeightZero) {
  platform::seedRandom(7);
  EXPECT_EQ(draws(randomCharFromWeightReader("{a: 0, b: 3}"), 10'000),
            (std::map<char, int>{{'b', 10'000}}));
  EXPECT_EQ(draws(randomCharFromWeightReader("x: 5\n"), 1'000),
            (std::map<char, int>{{'x', 1'000}}));
  EXPECT_EQ(draws(randomCharFromWeightReader("1: 4\n"), 1'000),
            (std::map<char, int>{{'1', 1'000}}));
}

// The largest total is still a valid range to draw from.
TEST(Weights, TotalMayReachTheLargestInteger) {
  platform::seedRandom(1);
  auto count = draws(randomCharFromWeightReader("{a: 0x7ffffffffffffffe, b: 1}"), 1'000);
  EXPECT_EQ(count, (std::map<char, int>{{'a', 1'000}}));
}

std::string failure(std::string_view yaml) {
  return test::fatalText([&] { randomCharFromWeightReader(yaml); });
}

TEST(Weights, RejectsBadFiles) {
  struct {
    std::string_view yaml, want;
  } cases[] = {
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"~\n", "weights must total nonzero"},
      {"{}", "weights must total nonzero"},
      {"{a: 0}", "weights must total nonzero"},
      {"{a: -1, b: 2}", "each weight must each be natural"},
      {"{ab: 1}", R"(keys must be 1 character but got "ab")"},
      {"~: 1\n", R"(keys must be 1 character but got "")"},
      {"é: 1\n", "keys must be 1 character but got \"\xc3\xa9\""},  // two bytes in UTF-8
      {R"("\n\t\x01": 1)", R"(keys must be 1 character but got "\n\t\x01")"},
      {R"("\"\\": 1)", R"(keys must be 1 character but got "\"\\")"},
      {R"("\a\b\f\r\v\x7f": 1)", R"(keys must be 1 character but got "\a\b\f\r\v\x7f")"},
      {"!!binary YQ==: 1\n", R"(keys must be 1 character but got "YQ==")"},  // not "a"
      // Every key is examined before any weight, wherever it stands.
      {"{a: -1, bc: 1}", R"(keys must be 1 character but got "bc")"},
      {"{a: 0, bc: 0}", R"(keys must be 1 character but got "bc")"},
      // A total past the signed 64-bit range would wrap.
      {"{a: 0x7fffffffffffffff, b: 1}", "weights must total at most 9223372036854775807"},
      {"{a: 0x7fffffffffffffff, b: 0x7fffffffffffffff, c: 2}",
       "weights must total at most 9223372036854775807"},
      {"{a: 0x7fffffffffffffff, b: 1, c: -1}", "each weight must each be natural"},
      {"a: 1\nb: yes\n",
       R"(yaml: line 2: the value of "b" must be an integer, not the boolean "yes")"},
      {"[a]", "yaml: line 1: the document must be a mapping, not a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.yaml), c.want) << c.yaml;
}

TEST(Weights, FileErrorsNameThePath) {
  EXPECT_EQ(test::fatalText([] { randomCharFromWeightFile("/nonexistent/w.yaml"); }),
            "open /nonexistent/w.yaml: no such file or directory");
}

}  // namespace
}  // namespace keytick::input
