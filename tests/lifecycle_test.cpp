#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "harness.hpp"

namespace keytick::test {
namespace {

TEST(Lifecycle, PrintsHeldLettersEveryTickAndStopsOnInterrupt) {
  Program keytick({});
  std::vector<Line> lines;
  for (int i = 0; i < 41; ++i) {
    auto l = keytick.line();
    ASSERT_TRUE(l) << "line " << i;
    EXPECT_TRUE(std::regex_match(l->text, std::regex("[a-g]*"))) << l->text;
    lines.push_back(*l);
  }
  // 40 periods of 50 ms; a loaded machine may stretch them, never shrink them much.
  auto span = lines.back().at - lines.front().at;
  EXPECT_GE(span, 1800ms);
  EXPECT_LE(span, 2600ms);
  bool sawEmpty = false;
  for (const auto& l : lines) sawEmpty |= l.text.empty();
  EXPECT_TRUE(sawEmpty) << "nothing held at some tick is an empty line";

  keytick.signal(SIGINT);
  std::string rest = keytick.rest();
  EXPECT_EQ(keytick.wait(), 0);
  EXPECT_TRUE(std::regex_search(rest, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown\n$)")))
      << rest;
}

}  // namespace
}  // namespace keytick::test
