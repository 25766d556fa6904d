#include "platform/allocator.hpp"

#include <malloc.h>

namespace kr {

namespace {

// glibc's upper limit for M_MMAP_THRESHOLD on 64-bit systems.
constexpr int kLargestHeapBlock = 32 * 1024 * 1024;

}  // namespace

void keep_freed_memory() {
  // By default glibc maps each block above a moving threshold on its own and unmaps it when freed, and trims
  // the heap's top on free. Blocks up to the largest threshold it takes now come from the heap, and the top
  // stays until the release.
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  ::mallopt(M_TRIM_THRESHOLD, kLargestHeapBlock * 2);
  // One heap for every thread. Each thread would otherwise get a heap of its own, whose free top neither
  // malloc_trim (it shrinks only the main heap's top) nor the threshold above ever gives back: the memory
  // the HTTPS workers freed stayed resident, their heaps' high-water marks creeping up request after request.
  ::mallopt(M_ARENA_MAX, 1);
}

void release_free_memory() {
  ::malloc_trim(0);
}

}  // namespace kr
