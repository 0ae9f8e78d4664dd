/*
 * Runs the remap over a scripted source that replays fixed lists of buttons. The mapping tests go
 * through a helper that presses some characters, reads once and joins the results into a string;
 * the tests of bad YAML reuse it with no characters and compare the fatal text. The rest use the
 * scripted source directly, to check releases, forwarding of Close, ownership after a failure and
 * the file error.
 */
#include "device/input/remap.hpp"

#include <gtest/gtest.h>

#include "platform/fatal.hpp"
#include "test/fatal_text.hpp"
#include "test/read_once.hpp"

namespace keytick::input {
namespace {

// Returns its script, one list per Read; counts its Close calls.
class Scripted final : public Input {
 public:
  Scripted(std::vector<std::vector<Button>> script, int* closes)
      : script_(std::move(script)), closes_(closes) {}

  void Read(std::vector<Button>& buttons) override {
    buttons.clear();
    // Past the end of the script each Read yields an empty list.
    if (next_ < script_.size()) buttons = script_[next_++];
  }
  void Close() override { ++*closes_; }

 private:
  std::vector<std::vector<Button>> script_;
  size_t next_ = 0;
  // Points at the test's own counter, which can still be read once the remap owns the source; it
  // must outlive the source.
  int* closes_;
};

// The characters the remap of text makes of each of chars, pressed.
std::string remapped(std::string_view text, const std::string& chars) {
  std::vector<Button> presses;
  for (char c : chars) presses.push_back({static_cast<uint8_t>(c), true});
  int closes = 0;
  auto remap = NewRemapFromReader(
      std::make_unique<Scripted>(std::vector<std::vector<Button>>{presses}, &closes), text);
  std::string out;
  for (const Button& b : test::readOnce(*remap)) out += static_cast<char>(b.Char);
  return out;
}

std::string failure(std::string_view text) {
  // No characters are needed: the table is built, and fails, before the first Read.
  return test::fatalText([&] { remapped(text, ""); });
}

// A release has to be mapped like its press: with a sent as s, a release left as a would never let
// go of s.
TEST(Remap, ReplacesPressesAndReleasesAlike) {
  int closes = 0;
  std::vector<std::vector<Button>> script = {
      {{'a', true}, {'b', true}},
      {},
      {{'a', false}, {'b', false}},
  };
  auto remap = NewRemapFromReader(std::make_unique<Scripted>(script, &closes), "{a: s}");
  EXPECT_EQ(test::readOnce(*remap), (std::vector<Button>{{'s', true}, {'b', true}}));
  EXPECT_EQ(test::readOnce(*remap), (std::vector<Button>{}));
  EXPECT_EQ(test::readOnce(*remap), (std::vector<Button>{{'s', false}, {'b', false}}));
  remap->Close();
  EXPECT_EQ(closes, 1);
}

TEST(Remap, MapsEachCharacterOnce) {
  // In the swap, "ab" gives "ba" because each character is looked up once. Applying the entries
  // one after the other would turn "ab" into "aa" and then "bb".
  struct {
    std::string text, in, want;
  } cases[] = {
      {"{a: b, b: c}", "abc", "bcc"},  // no chaining
      {"{b: a, a: b}", "ab", "ba"},    // a swap
      {"a: 1\n2: b\n", "a12", "11b"},  // numbers are their written text
      {"a: y\nn: a\n", "an", "ya"},    // ... and so are booleans
      {"", "abc", "abc"},
      {"# nothing\n", "abc", "abc"},
      {"~\n", "abc", "abc"},
      {"a: b\na: c\n", "a", "c"},  // the last value of a key written twice
      {"\"\\0\": x\n", std::string(1, '\0'), "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remapped(c.text, c.in), c.want) << c.text;
  }
}

TEST(Remap, RejectsEntriesThatAreNotOneCharacterToOne) {
  // The "char:char" texts come from the remap's own size check, those starting with "yaml:" from
  // the YAML reader, passed on unchanged.
  struct {
    std::string text, want;
  } cases[] = {
      {"a: ~\n", "remap must be char:char"},
      {"a:\n", "remap must be char:char"},
      {"{a: bc}", "remap must be char:char"},
      {"{ab: c}", "remap must be char:char"},
      {"~: a\n", "remap must be char:char"},
      {"é: e\n", "remap must be char:char"},
      {"!!binary YQ==: !!binary Yg==\n", "remap must be char:char"},  // not "a" and "b"
      {"a: [b]\n", R"(yaml: line 1: the value of "a" must be text, not a sequence)"},
      {"a: b\nc\n", "yaml: line 2: could not find expected ':'"},
      {"[a, b]\n", "yaml: line 1: the document must be a mapping, not a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.want) << c.text;
}

// The caller keeps the source after a failure, so it can still close it.
TEST(Remap, LeavesTheSourceWithTheCallerOnFailure) {
  int closes = 0;
  std::unique_ptr<Input> source =
      std::make_unique<Scripted>(std::vector<std::vector<Button>>{}, &closes);
  // std::move only casts here; the pointer would be emptied when the remap is built, which the
  // failure prevents. The same source therefore serves for the second attempt, which fails
  // earlier, at reading the file.
  EXPECT_THROW(NewRemapFromReader(std::move(source), "{ab: c}"), platform::Fatal);
  ASSERT_TRUE(source);
  EXPECT_THROW(NewRemapFromFile(std::move(source), "/nonexistent/r.yaml"), platform::Fatal);
  ASSERT_TRUE(source);
  source->Close();
  EXPECT_EQ(closes, 1);
}

TEST(Remap, FileErrorsNameThePath) {
  int closes = 0;
  EXPECT_EQ(test::fatalText([&] {
              NewRemapFromFile(
                  std::make_unique<Scripted>(std::vector<std::vector<Button>>{}, &closes),
                  "/nonexistent/r.yaml");
            }),
            "open /nonexistent/r.yaml: no such file or directory");
}

}  // namespace
}  // namespace keytick::input
