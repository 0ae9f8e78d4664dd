// What the references of the key-event layers share: reference.cpp's tick loop, posting at each
// tick the key events that keytick posts with its default source, in keytick's order: the keys
// pressed at the last tick that held any are released, then the keys held now are pressed, then
// the layer flushes. The held keys come from the same draws as keytick's (a Mersenne Twister
// seeded with SEED, as INPUT_RANDOM_SEED seeds keytick's: a letter a to g pressed, or, with even
// odds while any is held, all released), so that on average a tick posts as many events as
// keytick's. Like keytick's key-event device it presses nothing for its first two seconds, and at
// SIGINT it releases what it holds.
//
// Usage: keytick_<layer>_reference INTERVAL_NS SLACK_NS SEED
// SLACK_NS is set as the thread's timer slack first, as keytick sets its own.
//
// A layer is a class whose constructor connects to the server the environment names (throwing
// std::runtime_error with the reason when it cannot), with post(evdev, down, ms) for one key
// event (ms: the tick's time in milliseconds, for a protocol that carries one) and flush() once a
// tick, after its events.
#pragma once

#include <linux/input-event-codes.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <random>

namespace keytick::bench {

namespace key_reference {

inline volatile sig_atomic_t stopping = 0;

inline void onInterrupt(int) { stopping = 1; }

inline int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline void sleepUntil(int64_t at) {
  timespec deadline = {static_cast<time_t>(at / 1'000'000'000),
                       static_cast<long>(at % 1'000'000'000)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
}

// The evdev codes of the letters a to g.
constexpr unsigned kLetters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G};
constexpr unsigned kKeys = sizeof kLetters / sizeof kLetters[0];

constexpr int64_t kHoldOffNs = 2'000'000'000;

}  // namespace key_reference

template <typename Layer>
int runKeyReference(int argc, char** argv) {
  namespace kr = key_reference;
  if (argc < 4) return 64;
  const int64_t interval = std::strtoll(argv[1], nullptr, 10);
  if (interval <= 0) return 64;
  if (prctl(PR_SET_TIMERSLACK, std::strtoul(argv[2], nullptr, 10), 0, 0, 0) != 0) return 71;
  std::mt19937_64 engine(std::strtoull(argv[3], nullptr, 10));
  auto draw = [&] { return engine() >> 1; };

  // No SA_RESTART: the interrupt ends a sleep at once.
  struct sigaction action = {};
  action.sa_handler = kr::onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  try {
    Layer layer;
    const int64_t start = kr::nowNs();
    int64_t consumed = 0;
    unsigned held = 0;     // bit i: letter i is held
    unsigned pressed = 0;  // the keys of the last tick that held any
    bool heldOff = false;
    auto releasePressed = [&](uint32_t ms) {
      for (unsigned i = 0; i < kr::kKeys; ++i)
        if (pressed >> i & 1) layer.post(kr::kLetters[i], false, ms);
    };
    while (!kr::stopping) {
      int64_t now = kr::nowNs();
      const int64_t due = (now - start) / interval;
      if (due <= consumed) {
        kr::sleepUntil(start + (consumed + 1) * interval);
        continue;
      }
      consumed = due;
      if (held != 0 && draw() % 2 == 0)
        held = 0;
      else
        held |= 1u << draw() % kr::kKeys;
      if (!heldOff) {
        kr::sleepUntil(start + kr::kHoldOffNs);
        heldOff = true;
        if (kr::stopping) break;
        now = kr::nowNs();
      }
      const auto ms = static_cast<uint32_t>(now / 1'000'000);
      releasePressed(ms);
      if (held != 0) {
        pressed = held;
        for (unsigned i = 0; i < kr::kKeys; ++i)
          if (held >> i & 1) layer.post(kr::kLetters[i], true, ms);
      }
      layer.flush();
    }
    releasePressed(static_cast<uint32_t>(kr::nowNs() / 1'000'000));
    layer.flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}

}  // namespace keytick::bench
