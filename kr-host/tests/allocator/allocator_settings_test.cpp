// The host's heap settings seen in glibc's own allocator. This program is built without the sanitizers,
// which replace that allocator, and applies the settings first, as the host does before it starts a thread.
#include "platform/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace kr {
namespace {

constexpr std::size_t kBlock = 8 * 1024 * 1024;
// Just below the largest block the heap takes rather than mapping it on its own.
constexpr std::size_t kLargeBlock = 31 * 1024 * 1024;

// A block the size of a large frame, each of its pages touched.
char* touched_block(std::size_t size = kBlock) {
  auto* block = static_cast<char*>(std::malloc(size));
  if (block != nullptr) std::memset(block, 'x', size);
  return block;
}

// Bytes the heaps hold from the system, their own blocks apart.
std::size_t heap_bytes() {
  return mallinfo2().arena;
}

// glibc's description of its heaps, one <heap> element per heap.
std::string heaps_described() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return {};
  ::malloc_info(0, out);
  std::fclose(out);
  std::string described(text, size);
  std::free(text);
  return described;
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t found = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++found;
  return found;
}

// A large block freed stays in the heap, rather than being mapped on its own and unmapped when freed, until
// the release gives it back.
TEST(AllocatorSettings, ALargeFreedBlockStaysInTheHeapUntilTheRelease) {
  const std::size_t before = heap_bytes();
  char* block = touched_block();
  ASSERT_NE(block, nullptr);
  EXPECT_GE(heap_bytes(), before + kBlock);
  std::free(block);
  EXPECT_GE(heap_bytes(), before + kBlock);
  release_free_memory();
  EXPECT_LT(heap_bytes(), before + kBlock / 8);
}

// Two of the largest blocks the heap takes, freed in turn, stay together at the heap's top until the release.
TEST(AllocatorSettings, TwoOfTheLargestHeapBlocksFreedStayInTheHeapUntilTheRelease) {
  const std::size_t before = heap_bytes();
  char* first = touched_block(kLargeBlock);
  char* second = touched_block(kLargeBlock);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_GE(heap_bytes(), before + 2 * kLargeBlock);
  std::free(second);
  std::free(first);
  EXPECT_GE(heap_bytes(), before + 2 * kLargeBlock);
  release_free_memory();
  EXPECT_LT(heap_bytes(), before + kBlock / 8);
}

// Threads allocate from the one heap, so that what they free is given back by the release too.
TEST(AllocatorSettings, WhatAnotherThreadFreedIsGivenBackByTheRelease) {
  const std::size_t before = heap_bytes();
  for (int i = 0; i < 3; ++i) {
    std::thread worker([] {
      char* block = touched_block();
      ASSERT_NE(block, nullptr);
      std::free(block);
    });
    worker.join();
  }
  EXPECT_EQ(count(heaps_described(), "<heap nr="), 1u) << heaps_described();
  release_free_memory();
  EXPECT_LT(heap_bytes(), before + kBlock / 8);
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  kr::keep_freed_memory();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
