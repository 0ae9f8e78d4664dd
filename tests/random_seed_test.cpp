/*
 * Runs keytick with different INPUT_RANDOM_SEED values to check that a seed fixes the output, that
 * an empty one is accepted, and that a malformed or out-of-range one ends in a one-line report and
 * status 2.
 */
#include <gtest/gtest.h>

#include "harness.hpp"

namespace keytick::test {
namespace {

TEST(RandomSeed, SameSeedRepeatsTheLinesOfEitherGenerator) {
  std::string weights = writeTempFile("weights.yaml", "{a: 1, b: 2, c: 3, x: 4}\n");
  struct Source {
    const char* name;
    std::vector<std::string> env;
  } sources[] = {{"letters a to g", {}}, {"weights file", {"INPUT_RANDOM_WEIGHT_FILE=" + weights}}};
  for (const auto& source : sources) {
    // Both ends of the range: a seed read through a signed type would break the upper one.
    std::vector<std::vector<std::string>> runs;
    for (const char* seed : {"0", "18446744073709551615"}) {
      auto env = source.env;
      env.push_back(std::string("INPUT_RANDOM_SEED=") + seed);
      auto first = firstLines(env, 40);
      EXPECT_EQ(firstLines(env, 40), first) << source.name << ", seed " << seed;
      runs.push_back(first);
    }
    // Matching repeats would also come from a generator that ignored the seed and used a constant,
    // so the two seeds must give different lines.
    EXPECT_NE(runs[0], runs[1]) << source.name;
  }
}

// No lines are compared, since a seed taken from the clock gives no fixed ones.
TEST(RandomSeed, EmptySeedMeansTheClock) { firstLines({"INPUT_RANDOM_SEED="}, 3); }

TEST(RandomSeed, AnythingButADecimalInRangeIsFatal) {
  const std::string report =
      "panic: INPUT_RANDOM_SEED must be a whole number from 0 to 18446744073709551615, not ";
  struct {
    std::string seed, quoted;
  } cases[] = {
      {"-1", R"("-1")"},
      {"x", R"("x")"},
      {"1.5", R"("1.5")"},
      {"18446744073709551616", R"("18446744073709551616")"},
      {" 1", R"(" 1")"},
      {"1 ", R"("1 ")"},
      {"+1", R"("+1")"},
      {"0x10", R"("0x10")"},
      {"1e3", R"("1e3")"},
      {"1\n", R"("1\n")"},  // quoted as every report quotes, so the report stays one line
  };
  for (const auto& c : cases) {
    Program keytick({"INPUT_RANDOM_SEED=" + c.seed});
    // Comparing all the output, not searching it, also fails a run that printed a line before the
    // panic. The case 18446744073709551616 is 2^64, one past the largest seed.
    EXPECT_EQ(keytick.rest(), report + c.quoted + "\n") << c.seed;
    EXPECT_EQ(keytick.wait(), 2) << c.seed;
  }
}

}  // namespace
}  // namespace keytick::test
