#include "platform/key_events/guardian.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/fatal.hpp"

namespace keytick::platform {
namespace {

using namespace std::chrono_literals;
using Codes = std::vector<int64_t>;

// One step of a layer's life: the events of a tick ("+3" a key-down of code 3, "-3" its key-up)
// marked before they leave, or the server's answer ("confirm"; "confirm 3" for a layer whose
// post hands each event over), and what the record holds afterwards.
struct Step {
  std::string what;
  Codes recorded;
};

void apply(HeldRecord& record, const std::string& what) {
  std::istringstream words(what);
  std::string word;
  words >> word;
  if (word == "confirm") {
    int64_t code;
    if (words >> code) {
      record.confirmed(code);
    } else {
      record.confirmed();
    }
    return;
  }
  do record.posting(std::stoll(word.substr(1)), word[0] == '+');
  while (words >> word);
}

TEST(HeldRecord, HoldsEveryKeyTheServerMayHoldUntilItConfirmsTheKeyUp) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"a key-down is recorded before it leaves", {{"+40", {40}}}},
      {"a key-up that left is not yet taken: the server drops what a dead client did not send it",
       {{"+40", {40}}, {"-40", {40}}, {"confirm", {}}}},
      {"a key held on: lifted and pressed again in one tick, it stays through the confirmation",
       {{"+40", {40}}, {"-40 +40", {40}}, {"confirm", {40}}, {"-40", {40}}, {"confirm", {}}}},
      {"the confirmation clears the keys lifted, not those pressed after them",
       {{"+0 +1", {0, 1}}, {"-0 -1 +1 +2", {0, 1, 2}}, {"confirm", {1, 2}}}},
      {"a stop whose key-ups are never confirmed leaves them all recorded",
       {{"+0", {0}}, {"-0 +7", {0, 7}}, {"-7", {0, 7}}}},
      {"a key pressed again after its confirmation is recorded again",
       {{"+3", {3}}, {"-3", {3}}, {"confirm", {}}, {"+3", {3}}}},
      {"a layer that hands each event over clears a key-up once posted",
       {{"+0 +1", {0, 1}}, {"-0", {0, 1}}, {"confirm 0", {1}}, {"confirm 1", {1}}}},
      {"codes outside the record are none of the server's keys",
       {{"+-1 +256 +255", {255}}, {"-255", {255}}, {"confirm", {}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeldRecord record;
    for (const auto& step : row.steps) {
      apply(record, step.what);
      EXPECT_EQ(record.recorded(), step.recorded) << "after " << step.what;
    }
  }
}

// A layer as the guardian sees it: each attempt either fails to open, or opens a connection
// whose closing round trip the server answers or not. The events it was given are logged.
struct Attempt {
  enum { Fails, Unanswered, Answered, Gone } outcome;
};

class FakeLayer final : public KeyEvents {
 public:
  FakeLayer(HeldRecord* record, bool answered, std::vector<std::string>* log)
      : record_(record), answered_(answered), log_(log) {}
  ~FakeLayer() override {
    if (answered_) record_->confirmed();
    log_->push_back(answered_ ? "confirmed" : "no answer");
  }
  void post(int64_t code, bool down) override {
    record_->posting(code, down);
    log_->push_back((down ? "down " : "up ") + std::to_string(code));
  }
  void flush() override { log_->push_back("flush"); }

 private:
  HeldRecord* record_;
  bool answered_;
  std::vector<std::string>* log_;
};

TEST(Guardian, ReleasesWhatIsRecordedUntilTheServerConfirms) {
  struct Row {
    const char* name;
    std::vector<Attempt> attempts;
    bool released;
    std::vector<std::string> log;
  } rows[] = {
      {"the first attempt",
       {{Attempt::Answered}},
       true,
       {"open", "up 0", "up 9", "flush", "confirmed"}},
      {"a server that does not let the guardian in yet is tried again",
       {{Attempt::Fails}, {Attempt::Fails}, {Attempt::Answered}},
       true,
       {"open", "open", "open", "up 0", "up 9", "flush", "confirmed"}},
      {"key-ups without an answer are sent again",
       {{Attempt::Unanswered}, {Attempt::Answered}},
       true,
       {"open", "up 0", "up 9", "flush", "no answer", "open", "up 0", "up 9", "flush",
        "confirmed"}},
      {"a server that never answers is given up on once the patience is over",
       {{Attempt::Unanswered}, {Attempt::Fails}, {Attempt::Unanswered}},
       false,
       {"open", "up 0", "up 9", "flush", "no answer", "open", "open", "up 0", "up 9", "flush",
        "no answer"}},
      {"a server that is gone took the keys with it",
       {{Attempt::Unanswered}, {Attempt::Gone}, {Attempt::Answered}},
       false,
       {"open", "up 0", "up 9", "flush", "no answer", "open"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeldRecord record;
    record.setLayer(GuardedLayer::X11);
    apply(record, "+0 +9 -0");
    std::vector<std::string> log;
    size_t next = 0;
    auto open = [&](const HeldRecord& held) -> std::unique_ptr<KeyEvents> {
      EXPECT_EQ(&held, &record);
      log.push_back("open");
      auto outcome = row.attempts.at(next++).outcome;
      if (outcome == Attempt::Fails) fatal("cannot open display \":1\"");
      if (outcome == Attempt::Gone) return nullptr;
      return std::make_unique<FakeLayer>(&record, outcome == Attempt::Answered, &log);
    };
    // As many attempts as the row has.
    bool released = releaseRecorded(record, open, [&] { return next < row.attempts.size(); });
    EXPECT_EQ(released, row.released);
    EXPECT_EQ(log, row.log);
    EXPECT_EQ(record.recorded().empty(), row.released);
  }
}

// Mir lifts a key only for a press and release from the guardian's keyboard: what was held is
// tapped, again after an attempt without an answer; a key-up left unconfirmed is sent alone,
// as a tap of a key that is up would type it.
TEST(Guardian, OnMirTapsTheKeysHeldAtEveryAttempt) {
  HeldRecord record;
  record.setLayer(GuardedLayer::Mir);
  apply(record, "+0 +9 -0");
  std::vector<std::string> log;
  int attempts = 0;
  bool released = releaseRecorded(
      record,
      [&](const HeldRecord&) -> std::unique_ptr<KeyEvents> {
        log.push_back("open");
        return std::make_unique<FakeLayer>(&record, ++attempts == 2, &log);
      },
      [] { return true; });
  EXPECT_TRUE(released);
  EXPECT_EQ(
      log, (std::vector<std::string>{"open", "up 0", "down 9", "up 9", "flush", "no answer", "open",
                                     "up 0", "down 9", "up 9", "flush", "confirmed"}));
}

TEST(Guardian, NothingRecordedNeedsNoServer) {
  HeldRecord record;
  record.setLayer(GuardedLayer::X11);
  apply(record, "+4 -4");
  record.confirmed();
  int opened = 0;
  EXPECT_TRUE(releaseRecorded(
      record, [&](const HeldRecord&) -> std::unique_ptr<KeyEvents> { return ++opened, nullptr; },
      [] { return true; }));
  EXPECT_EQ(opened, 0);
}

// Without a guardian started in this process, a layer records nothing and dismissing is nothing.
TEST(Guardian, WithoutAGuardianNothingIsAdopted) {
  EXPECT_EQ(adoptGuardian(GuardedLayer::X11), nullptr);
  dismissGuardian();
}

}  // namespace
}  // namespace keytick::platform
