#pragma once

#include <atomic>
#include <cstdint>

namespace keytick::bench {

// The page the allocation counter (alloc_counter.cpp) shares with the benchmark.
struct AllocPage {
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint32_t> loaded{0};  // 1 once the counter is in the program
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the count is shared between processes");

}  // namespace keytick::bench
