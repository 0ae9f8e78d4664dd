#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "harness.hpp"

namespace keytick::test {
namespace {

// The report and exit status of a run that is expected to fail during start-up.
std::pair<std::string, int> failure(const std::vector<std::string>& env) {
  Program keytick(env);
  std::string err = keytick.rest();
  return {err, keytick.wait()};
}

// How often each character was drawn first after a release: a line of one character after an
// empty one. Later presses may go unseen, when their character is already held.
std::map<char, int> firstDraws(const std::vector<std::string>& lines) {
  std::map<char, int> count;
  std::string before;
  for (const auto& l : lines) {
    if (before.empty() && l.size() == 1) ++count[l[0]];
    before = l;
  }
  return count;
}

std::string allChars(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l;
  return all;
}

TEST(WeightsFile, RejectedFilesEndWithTheirMessage) {
  struct {
    std::string yaml, report;
  } cases[] = {
      {"{ab: 1}\n", R"(keys must be 1 character but got "ab")"},
      {"\xc3\xa9: 1\n", "keys must be 1 character but got \"\xc3\xa9\""},
      {R"("\n\t\x01\"\\": 1)", R"(keys must be 1 character but got "\n\t\x01\"\\")"},
      {"!!binary YQ==: 1\n", R"(keys must be 1 character but got "YQ==")"},  // not "a"
      {"{a: -1, b: 2}\n", "each weight must each be natural"},
      {"{a: -1, bc: 2}\n", R"(keys must be 1 character but got "bc")"},
      {"{a: 0}\n", "weights must total nonzero"},
      {"{}\n", "weights must total nonzero"},
      {"~\n", "weights must total nonzero"},
      {"# nothing but a comment\n", "EOF"},
      {"", "EOF"},
      {"{a: 0x7fffffffffffffff, b: 1}\n", "weights must total at most 9223372036854775807"},
      {"a: 1\nb: 2\n- c\n", "yaml: line 3: did not find expected key"},
      {"a: \"5\"\n",
       R"(yaml: line 1: the value of "a" must be an integer, not the quoted text "5")"},
      {"[a, b]\n", "yaml: line 1: the document must be a mapping, not a sequence"},
  };
  for (const auto& c : cases) {
    std::string path = writeTempFile("w.yaml", c.yaml);
    auto [err, status] = failure({"INPUT_RANDOM_WEIGHT_FILE=" + path});
    EXPECT_EQ(err, "panic: " + c.report + "\n") << c.yaml;
    EXPECT_EQ(status, 2) << c.yaml;
  }
}

// The weights file is read before the terminal stage, which would otherwise fail first here,
// without a terminal.
TEST(WeightsFile, UnreadableFileIsFatalEvenForTheTerminalSource) {
  auto [err, status] =
      failure({"INPUT_RANDOM_WEIGHT_FILE=/nonexistent/w.yaml", "INPUT_KEYBOARD=true"});
  EXPECT_EQ(err, "panic: open /nonexistent/w.yaml: no such file or directory\n");
  EXPECT_EQ(status, 2);

  std::string dir = writeTempFile("w.yaml", "");
  dir.resize(dir.rfind('/'));
  std::tie(err, status) = failure({"INPUT_RANDOM_WEIGHT_FILE=" + dir});
  EXPECT_EQ(err, "panic: read " + dir + ": is a directory\n");
  EXPECT_EQ(status, 2);
}

TEST(WeightsFile, DrawsOnlyTheCharactersWeighted) {
  struct {
    std::string yaml, allowed;
  } cases[] = {
      {"{x: 5}\n", "x"},
      {"{a: 0, b: 3}\n", "b"},
      {"1: 4\n", "1"},
      {"a: 2\nb: 1\na: 0\n", "b"},  // the last a counts
      {"{a: 0x10, b: 0o17, c: 017, d: 0b101, e: 1_000, f: 2.9, g: 0.9}\n", "abcdef"},
  };
  for (const auto& c : cases) {
    std::string path = writeTempFile("w.yaml", c.yaml);
    std::string all = allChars(firstLines({"INPUT_RANDOM_WEIGHT_FILE=" + path}, 200));
    EXPECT_FALSE(all.empty()) << c.yaml;
    EXPECT_EQ(all.find_first_not_of(c.allowed), std::string::npos) << c.yaml << all;
  }
}

TEST(WeightsFile, DrawsInProportionToWeight) {
  std::string path = writeTempFile("w.yaml", "{a: 1, b: 3}\n");
  // About 1000 first draws: the ratio's standard deviation is about 0.2.
  auto count = firstDraws(firstLines({"INPUT_RANDOM_WEIGHT_FILE=" + path}, 3000, "500us"));
  ASSERT_GT(count['a'], 0);
  double ratio = static_cast<double>(count['b']) / count['a'];
  EXPECT_GT(ratio, 2.0) << count['a'] << " a, " << count['b'] << " b";
  EXPECT_LT(ratio, 4.5) << count['a'] << " a, " << count['b'] << " b";
  EXPECT_EQ(count.size(), 2u);
}

TEST(RemapFile, RejectedFilesEndWithTheirMessage) {
  struct {
    std::string yaml, report;
  } cases[] = {
      {"a: ~\n", "remap must be char:char"},
      {"{a: bc}\n", "remap must be char:char"},
      {"{ab: c}\n", "remap must be char:char"},
      {"a: [b]\n", R"(yaml: line 1: the value of "a" must be text, not a sequence)"},
      {"a: b\nc\n", "yaml: line 2: could not find expected ':'"},
  };
  for (const auto& c : cases) {
    std::string path = writeTempFile("r.yaml", c.yaml);
    auto [err, status] = failure({"INPUT_REMAP_FILE=" + path});
    EXPECT_EQ(err, "panic: " + c.report + "\n") << c.yaml;
    EXPECT_EQ(status, 2) << c.yaml;
  }
  auto [err, status] = failure({"INPUT_REMAP_FILE=/nonexistent/r.yaml"});
  EXPECT_EQ(err, "panic: open /nonexistent/r.yaml: no such file or directory\n");
  EXPECT_EQ(status, 2);
}

TEST(RemapFile, ReplacesCharactersOfTheRandomSource) {
  struct {
    std::string yaml, allowed, seen;
  } cases[] = {
      {"{a: s}\n", "bcdefgs", "s"},
      {"{a: b, b: c}\n", "bcdefg", "b"},  // a b can only come from an a: no chaining
      {"a: 1\n", "1bcdefg", "1"},
      {"", "abcdefg", "a"},
  };
  for (const auto& c : cases) {
    std::string path = writeTempFile("r.yaml", c.yaml);
    std::string all = allChars(firstLines({"INPUT_REMAP_FILE=" + path}, 300));
    EXPECT_EQ(all.find_first_not_of(c.allowed), std::string::npos) << c.yaml << all;
    EXPECT_NE(all.find(c.seen), std::string::npos) << c.yaml << all;
  }
}

TEST(YamlFiles, HostileFilesEndQuicklyWithAnError) {
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  struct {
    std::string variable, yaml, report;
  } cases[] = {
      {"INPUT_RANDOM_WEIGHT_FILE", laughs,
       R"(yaml: line 1: the value of "a" must be an integer, not a sequence)"},
      {"INPUT_REMAP_FILE", laughs,
       R"(yaml: line 1: the value of "a" must be text, not a sequence)"},
      {"INPUT_RANDOM_WEIGHT_FILE", std::string(100'000, '['),
       "yaml: line 1: nesting deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    std::string path = writeTempFile("hostile.yaml", c.yaml);
    auto start = Clock::now();
    auto [err, status] = failure({c.variable + "=" + path});
    EXPECT_LT(Clock::now() - start, 2s) << c.report;
    EXPECT_EQ(err, "panic: " + c.report + "\n");
    EXPECT_EQ(status, 2);
  }
}

// Ten megabytes of the densest entries there are, one short line each.
TEST(YamlFiles, TenMegabyteWeightsFileStartsQuickly) {
  std::string yaml;
  yaml.reserve(10'500'000);
  for (int i = 0; yaml.size() < 10'000'000; ++i) {
    yaml += static_cast<char>('a' + i % 26);
    yaml += ": " + std::to_string(i % 1000) + "\n";
  }
  yaml += "z: 0\n";
  std::string path = writeTempFile("big.yaml", yaml);
  auto start = Clock::now();
  Program keytick({"INPUT_RANDOM_WEIGHT_FILE=" + path});
  auto first = keytick.line(kSanitized ? 60s : 10s);
  ASSERT_TRUE(first);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(first->at - start);
  std::cout << "first line after " << took.count() << " ms\n";
  // The first line comes one 50 ms tick after the file is read. Generous for a loaded
  // machine; an optimised build takes well under a second.
  EXPECT_LT(took, kSanitized ? 60s : 2s);
  keytick.signal(SIGINT);
  keytick.rest();
  EXPECT_EQ(keytick.wait(), 0);
}

// Both files may be pipes (`<(printf 'a: 1\n')`), read to their end; a stream without end is
// refused once past 64 MiB, before it can use up the memory.
TEST(YamlFiles, StreamsAreReadToTheirEndWithinBounds) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // inherited by keytick, as a process substitution is
  ASSERT_EQ(::write(ends[1], "a: 1\n", 5), 5);
  ::close(ends[1]);
  std::string pipe = "/dev/fd/" + std::to_string(ends[0]);
  {
    Program keytick({"INPUT_RANDOM_WEIGHT_FILE=" + pipe, "MAIN_INTERVAL_DURATION=1ms"});
    ::close(ends[0]);
    for (int i = 0; i < 20; ++i) {
      auto l = keytick.line();
      ASSERT_TRUE(l);
      EXPECT_EQ(l->text.find_first_not_of('a'), std::string::npos) << l->text;
    }
    keytick.signal(SIGINT);
    keytick.rest();
    EXPECT_EQ(keytick.wait(), 0);
  }
  for (const char* variable : {"INPUT_RANDOM_WEIGHT_FILE", "INPUT_REMAP_FILE"}) {
    auto [err, status] = failure({std::string(variable) + "=/dev/zero"});
    EXPECT_EQ(err, "panic: read /dev/zero: larger than 64 MiB\n") << variable;
    EXPECT_EQ(status, 2) << variable;
  }
  rusage children{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 200 * 1024) << "peak resident KiB of the largest run";
}

// A FIFO that never gets a writer: keytick waits for one, and a stop request ends the wait,
// also after the terminal was switched (the remap file is read after it).
TEST(YamlFiles, AStopRequestEndsTheWaitForAFifoWriter) {
  for (const char* variable : {"INPUT_RANDOM_WEIGHT_FILE", "INPUT_REMAP_FILE"}) {
    SCOPED_TRACE(variable);
    std::string fifo = writeTempFile("fifo", "");
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Program keytick({std::string(variable) + "=" + fifo, "INPUT_KEYBOARD=true"}, Terminal::Pseudo);
    ASSERT_TRUE(keytick.waitUntilInSelect());
    keytick.signal(SIGINT);
    EXPECT_EQ(keytick.wait(), 0);
    EXPECT_TRUE(keytick.rest().ends_with(" shutdown\n"));
    EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);
  }
}

}  // namespace
}  // namespace keytick::test
