#include "text/quote.hpp"

#include <gtest/gtest.h>

namespace keytick::text {
namespace {

TEST(Quote, EscapesWhatDoesNotPrint) {
  struct {
    std::string text, want;
  } cases[] = {
      {"ab", R"("ab")"},
      {"", R"("")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // é € 😀
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                          // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xc2\x85\xc2\xa0\xe2\x80\xae\xef\xbb\xbf", R"("\u0085\u00a0\u202e\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.want) << c.want;
}

// Every byte outside space..127 as \xNN, printable or not, valid UTF-8 or not.
TEST(Quote, BytesStyleKeepsOnlyPrintableAscii) {
  struct {
    std::string text, want;
  } cases[] = {
      {"5s", R"("5s")"},
      {"\"\\", R"("\"\\")"},
      {std::string("\0\t\n", 3), R"("\x00\x09\x0a")"},
      {"\x7f", "\"\x7f\""},  // as it is
      {"\xc3\xa9\xff", R"("\xc3\xa9\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text, QuoteStyle::Bytes), c.want) << c.want;
}

}  // namespace
}  // namespace keytick::text
