#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/mount.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>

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

// The messages are the weights and YAML tables' own; here one of each ends the program with
// status 2 and a report of one line, though the key holds a newline.
TEST(WeightsFile, RejectedFilesEndWithTheirMessage) {
  struct {
    std::string yaml, report;
  } cases[] = {
      {R"("\n\t\x01\"\\": 1)", R"(keys must be 1 character but got "\n\t\x01\"\\")"},
      {"a: 1\nb: 2\n- c\n", "yaml: line 3: did not find expected key"},
      // A tag's %0a decodes to a newline.
      {"a: !%0a x\n",
       R"(yaml: line 1: the value of "a" must be an integer, not a value tagged "!\n")"},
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

// A path that would break the report's line is quoted; the report stays one line.
TEST(WeightsFile, PathWithANewlineIsReportedOnOneLine) {
  auto [err, status] = failure({"INPUT_RANDOM_WEIGHT_FILE=/nonexistent/nl\nname"});
  EXPECT_EQ(err, "panic: open \"/nonexistent/nl\\nname\": no such file or directory\n");
  EXPECT_EQ(status, 2);
}

// The weights reach the random source: a key of weight 0 is never drawn, and a digit is
// pressed as the character it is.
TEST(WeightsFile, DrawsOnlyTheCharactersWeighted) {
  struct {
    std::string yaml, allowed;
  } cases[] = {
      {"{a: 0, b: 3}\n", "b"},
      {"1: 4\n", "1"},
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

// The messages are the remap table's own; here a rejected file and a missing one end the program.
TEST(RemapFile, RejectedFilesEndWithTheirMessage) {
  std::string path = writeTempFile("r.yaml", "{a: bc}\n");
  auto [err, status] = failure({"INPUT_REMAP_FILE=" + path});
  EXPECT_EQ(err, "panic: remap must be char:char\n");
  EXPECT_EQ(status, 2);
  std::tie(err, status) = failure({"INPUT_REMAP_FILE=/nonexistent/r.yaml"});
  EXPECT_EQ(err, "panic: open /nonexistent/r.yaml: no such file or directory\n");
  EXPECT_EQ(status, 2);
}

TEST(RemapFile, ReplacesCharactersOfTheRandomSource) {
  // A b can only come from an a: no chaining.
  std::string path = writeTempFile("r.yaml", "{a: b, b: c}\n");
  std::string all = allChars(firstLines({"INPUT_REMAP_FILE=" + path}, 300));
  EXPECT_EQ(all.find_first_not_of("bcdefg"), std::string::npos) << all;
  EXPECT_NE(all.find('b'), std::string::npos) << all;
}

// The hostile files are the YAML table's own; here one ends the program with its report.
TEST(YamlFiles, HostileFileEndsWithItsReport) {
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  auto [err, status] =
      failure({"INPUT_RANDOM_WEIGHT_FILE=" + writeTempFile("laughs.yaml", laughs)});
  EXPECT_EQ(err, "panic: yaml: line 1: the value of \"a\" must be an integer, not a sequence\n");
  EXPECT_EQ(status, 2);
}

// Ten megabytes of the densest entries there are, one short line each, well below the 64 MiB a
// file may have: keytick starts with them, within memory that scales with the file. (How fast,
// make bench shows.)
TEST(YamlFiles, TenMegabyteWeightsFileIsAccepted) {
  std::string yaml;
  yaml.reserve(10'500'000);
  for (int i = 0; yaml.size() < 10'000'000; ++i) {
    yaml += static_cast<char>('a' + i % 26);
    yaml += ": " + std::to_string(i % 1000) + "\n";
  }
  yaml += "z: 0\n";
  std::string path = writeTempFile("big.yaml", yaml);
  size_t size = yaml.size();
  yaml = std::string();  // so that keytick does not start with the test's peak memory
  Program keytick({"INPUT_RANDOM_WEIGHT_FILE=" + path});
  auto first = keytick.line(60s);
  ASSERT_TRUE(first) << "no line; then: " << keytick.rest();
  EXPECT_TRUE(std::regex_match(first->text, std::regex("[a-y]*"))) << first->text;
  if (!kSanitized) {
    EXPECT_LE(keytick.peakMemory(), (size_t{64} << 20) + 2 * size) << "bytes";
  }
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

// keytick with variable naming path, a file that gives no bytes: it waits for them, and a stop
// request ends the wait, also after the terminal was switched (the remap file is read after it).
void expectAStopEndsTheWaitForBytes(const char* variable, const std::string& path) {
  SCOPED_TRACE(variable);
  Program keytick({std::string(variable) + "=" + path, "INPUT_KEYBOARD=true"}, Terminal::Pseudo);
  EXPECT_TRUE(keytick.waitUntilInSelect());
  IdleCost cost(keytick);
  EXPECT_FALSE(keytick.line(1s)) << "no lines while the file gives nothing";
  // No wake-up at all but a sanitizer's thread of its own (ten a second).
  expectNoBusyWaiting(cost, 20);
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
  EXPECT_TRUE(keytick.rest().ends_with(" shutdown\n"));
  EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);
}

// A FIFO that never gets a writer: keytick waits for one.
TEST(YamlFiles, AStopRequestEndsTheWaitForAFifoWriter) {
  std::string fifo = writeTempFile("fifo", "");
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* variable : {"INPUT_RANDOM_WEIGHT_FILE", "INPUT_REMAP_FILE"})
    expectAStopEndsTheWaitForBytes(variable, fifo);
}

// A regular file that has no bytes yet and says so to a read that does not wait, as /proc/kmsg
// and a trace pipe do: the trace pipe of a tracing instance of the test's own, which nothing
// traces into, in a tracefs mounted nowhere (reached through the test's descriptor onto it, so
// that no folder of the system changes). Removed with the object.
class EmptyTracePipe {
 public:
  EmptyTracePipe() {
    if (::geteuid() != 0) {
      why_ = "mounting tracefs needs root";
      return;
    }
    int context = static_cast<int>(::syscall(SYS_fsopen, "tracefs", FSOPEN_CLOEXEC));
    if (context < 0) {
      why_ = std::string("fsopen tracefs: ") + std::strerror(errno);
      return;
    }
    if (::syscall(SYS_fsconfig, context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
      mount_ = static_cast<int>(::syscall(SYS_fsmount, context, FSMOUNT_CLOEXEC, 0));
    if (mount_ < 0) why_ = std::string("mount tracefs: ") + std::strerror(errno);
    ::close(context);
    if (mount_ < 0) return;
    instance_ = "instances/keytick-test-" + std::to_string(::getpid());
    if (::mkdirat(mount_, instance_.c_str(), 0700) != 0) {
      why_ = "mkdir " + instance_ + ": " + std::strerror(errno);
      instance_.clear();
      return;
    }
    path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(mount_) + "/" +
            instance_ + "/trace_pipe";
  }
  EmptyTracePipe(const EmptyTracePipe&) = delete;
  EmptyTracePipe& operator=(const EmptyTracePipe&) = delete;
  ~EmptyTracePipe() {
    if (!instance_.empty()) ::unlinkat(mount_, instance_.c_str(), AT_REMOVEDIR);
    if (mount_ >= 0) ::close(mount_);
  }

  // The trace pipe's path, "" when there is none.
  const std::string& path() const { return path_; }
  // Why there is none.
  const std::string& why() const { return why_; }

 private:
  int mount_ = -1;
  std::string instance_;
  std::string path_, why_;
};

// A regular file was taken to have its bytes at once: a read that found none went straight back
// to reading, at full speed and deaf to a stop.
TEST(YamlFiles, AStopRequestEndsTheWaitOnARegularFileWithoutBytes) {
  EmptyTracePipe tracePipe;
  if (tracePipe.path().empty()) GTEST_SKIP() << "no trace pipe: " << tracePipe.why();
  struct stat st {};
  ASSERT_EQ(::stat(tracePipe.path().c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  // Each run must end before the instance goes, which its open trace pipe keeps busy.
  for (const char* variable : {"INPUT_RANDOM_WEIGHT_FILE", "INPUT_REMAP_FILE"})
    expectAStopEndsTheWaitForBytes(variable, tracePipe.path());
}

}  // namespace
}  // namespace keytick::test
