// Counts the heap allocations of the program it is preloaded into (LD_PRELOAD), in a page shared
// with the benchmark: the file KEYTICK_BENCH_ALLOCS names, written by AllocCounter
// (counters.hpp). Every allocation is handed on to glibc's own allocator, whose free takes it
// back. Allocations before the page is mapped are not counted; the benchmark reads differences
// only.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "alloc_page.hpp"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

keytick::bench::AllocPage* page = nullptr;

void count() {
  if (page) page->allocations.fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void mapPage() {
  const char* path = std::getenv("KEYTICK_BENCH_ALLOCS");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* at =
      mmap(nullptr, sizeof(keytick::bench::AllocPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (at == MAP_FAILED) return;
  page = static_cast<keytick::bench::AllocPage*>(at);
  page->loaded.store(1, std::memory_order_release);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}

// A realloc that only shrinks or frees may still move the block: every call counts.
void* realloc(void* p, size_t size) {
  count();
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
