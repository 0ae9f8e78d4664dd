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

// Paths that print as one line stay exactly as they are, whatever else they hold; the others
// are quoted as any other text.
TEST(Quote, PlainOrQuotedQuotesOnlyWhatWouldBreakTheLine) {
  struct {
    std::string path, want;
  } cases[] = {
      {"/tmp/w.yaml", "/tmp/w.yaml"},
      {"", ""},
      {"/tmp/a b/\"q\"\\", "/tmp/a b/\"q\"\\"},              // quotes and backslashes as they are
      {"/tmp/\xc3\xa9t\xc3\xa9", "/tmp/\xc3\xa9t\xc3\xa9"},  // été
      {"/tmp/\xe2\x80\xae\xc2\xa0", "/tmp/\xe2\x80\xae\xc2\xa0"},  // printed, if unseen
      {"/tmp/nl\nname", R"("/tmp/nl\nname")"},
      {"/tmp/a\tb", R"("/tmp/a\tb")"},
      {"/tmp/\x1b[2J", R"("/tmp/\x1b[2J")"},  // would drive the terminal
      {"/tmp/\x7f", R"("/tmp/\x7f")"},
      {"/tmp/\"\n", R"("/tmp/\"\n")"},
      {"/tmp/\xff", R"("/tmp/\xff")"},
      {"/tmp/\xc3", R"("/tmp/\xc3")"},
      {"/tmp/\xc2\x9b", R"("/tmp/\u009b")"},        // a C1 control: CSI
      {"/tmp/\xe2\x80\xa8x", R"("/tmp/\u2028x")"},  // a line separator
  };
  for (const auto& c : cases) EXPECT_EQ(plainOrQuoted(c.path), c.want) << c.want;
}

}  // namespace
}  // namespace keytick::text
