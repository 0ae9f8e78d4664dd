// macOS's select takes sets past FD_SETSIZE only with this defined (Linux's always does).
#define _DARWIN_UNLIMITED_SELECT 1

#include <sys/select.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <type_traits>

#include "platform/fatal.hpp"
#include "platform/ready.hpp"

namespace keytick::platform {
namespace {

// The sets select reads and writes back, as many words as the highest descriptor needs: a
// parent that leaves many descriptors open hands keytick ones past FD_SETSIZE, where an fd_set
// ends. In place up to FD_SETSIZE, so that a tick's wait allocates nothing.
class SelectSets {
 public:
  explicit SelectSets(int top) : count_(static_cast<size_t>(top) / kWordBits + 1) {
    if (count_ > kInPlace) {
      heap_ = std::make_unique<Word[]>(2 * count_);
      words_ = heap_.get();
    }
  }
  SelectSets(const SelectSets&) = delete;
  SelectSets& operator=(const SelectSets&) = delete;

  void clear() { std::fill(words_, words_ + 2 * count_, Word{0}); }
  void add(int fd, bool write) { at(fd, write) |= bit(fd); }
  bool has(int fd, bool write) const { return (at(fd, write) & bit(fd)) != 0; }
  fd_set* set(bool write) { return reinterpret_cast<fd_set*>(words_ + (write ? count_ : 0)); }

 private:
  using Word = std::remove_cvref_t<decltype(std::declval<fd_set&>().fds_bits[0])>;
  static constexpr size_t kWordBits = 8 * sizeof(Word);
  static constexpr size_t kInPlace = sizeof(fd_set) / sizeof(Word);

  Word& at(int fd, bool write) const {
    return words_[(write ? count_ : 0) + static_cast<size_t>(fd) / kWordBits];
  }
  static Word bit(int fd) { return Word(Word{1} << (static_cast<size_t>(fd) % kWordBits)); }

  size_t count_;  // words in each set
  alignas(fd_set) Word inPlace_[2 * kInPlace];
  std::unique_ptr<Word[]> heap_;
  Word* words_ = inPlace_;  // the readable set, then the writable one
};

}  // namespace

// select rather than poll: this system's poll does not wait on terminal devices.
int waitForAny(std::initializer_list<Awaited> awaited,
               std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  int top = -1;
  for (const Awaited& a : awaited) top = std::max(top, a.fd);
  SelectSets sets(std::max(top, 0));
  for (;;) {
    sets.clear();
    // A negative descriptor is left out, as poll leaves it.
    for (const Awaited& a : awaited)
      if (a.fd >= 0) sets.add(a.fd, a.write);
    timeval left{};
    timeval* limit = nullptr;
    if (deadline != Clock::time_point::max()) {
      auto rest = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
      auto us = std::chrono::ceil<std::chrono::microseconds>(rest).count();
      left.tv_sec = static_cast<time_t>(us / 1'000'000);
      left.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
      limit = &left;
    }
    int n = ::select(top + 1, sets.set(false), sets.set(true), nullptr, limit);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal("select: " + errnoText(errno));
    if (n == 0) return kDeadlinePassed;
    int i = 0;
    for (const Awaited& a : awaited) {
      if (a.fd >= 0 && sets.has(a.fd, a.write)) return i;
      ++i;
    }
  }
}

// select has no hang-up of its own: a hung-up terminal reads as ready (its end). Only a
// character device counts, since a regular file is always ready.
bool hungUp(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  SelectSets sets(fd);
  sets.clear();
  sets.add(fd, false);
  timeval now{};
  return ::select(fd + 1, sets.set(false), nullptr, nullptr, &now) == 1;
}

}  // namespace keytick::platform
