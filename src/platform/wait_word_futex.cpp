#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/deadline.hpp"
#include "platform/fatal.hpp"
#include "platform/wait_word.hpp"

namespace keytick::platform {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex needs the atomic word to be the plain word");
// The futex's deadline is on CLOCK_MONOTONIC, which is what the steady clock reads on Linux.
static_assert(std::chrono::steady_clock::is_steady);

long futex(const std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* deadline) {
  // FUTEX_BITSET_MATCH_ANY: the absolute-deadline wait wakes on any FUTEX_WAKE.
  return ::syscall(SYS_futex, const_cast<std::atomic<uint32_t>*>(&word), op | FUTEX_PRIVATE_FLAG,
                   value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void waitWhileEqual(const std::atomic<uint32_t>& word, uint32_t expected,
                    std::chrono::steady_clock::time_point deadline) {
  timespec at{};
  const timespec* until = nullptr;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    if (!monotonicTimespec(deadline, &at)) return;  // passed already
    until = &at;
  }
  if (futex(word, FUTEX_WAIT_BITSET, expected, until) == 0) return;
  // EAGAIN: the word changed before the sleep began.
  if (errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) fatal("futex: " + errnoText(errno));
}

void wakeWaiters(std::atomic<uint32_t>& word) {
  if (futex(word, FUTEX_WAKE, INT_MAX, nullptr) < 0) fatal("futex: " + errnoText(errno));
}

}  // namespace keytick::platform
