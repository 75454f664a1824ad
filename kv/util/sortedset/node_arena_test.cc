#include "kv/util/sortedset/node_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace kv::util::sortedset {
namespace {

struct Block {
  unsigned char* p;
  size_t bytes;
  unsigned char fill;
};

void Fill(const Block& b) { std::memset(b.p, b.fill, b.bytes); }

// A block keeps what was written to it as long as it is held: no two held blocks overlap.
bool Intact(const Block& b) {
  for (size_t i = 0; i < b.bytes; ++i) {
    if (b.p[i] != b.fill) return false;
  }
  return true;
}

// Blocks of every class come and go at random over several chunks: held blocks never overlap,
// freed ones are cut again, chunks that empty are unmapped on the way, and once the owner has
// let go the arena ends with the last block.
TEST(NodeArenaTest, RandomBlocksStayApartAndEmptyChunksGoBack) {
  const size_t mapped0 = NodeArena::MappedChunks();
  auto* arena = new NodeArena();
  std::mt19937_64 rng(11);
  std::vector<Block> held;
  size_t peak_chunks = 0;
  for (int round = 0; round < 3; ++round) {
    // Up to ~12 MiB held, then all but a few freed in random order.
    for (int i = 0; i < 40000; ++i) {
      const size_t bytes = 1 + rng() % NodeArena::kMaxBlockBytes;
      Block b{static_cast<unsigned char*>(arena->Allocate(bytes)), bytes,
              static_cast<unsigned char>(rng())};
      ASSERT_EQ(reinterpret_cast<uintptr_t>(b.p) % 8, 0u);
      Fill(b);
      held.push_back(b);
      if (rng() % 3 == 0) {
        const size_t k = rng() % held.size();
        ASSERT_TRUE(Intact(held[k]));
        NodeArena::Free(held[k].p, held[k].bytes);
        held[k] = held.back();
        held.pop_back();
      }
    }
    peak_chunks = std::max(peak_chunks, arena->ChunksForTesting());
    std::shuffle(held.begin(), held.end(), rng);
    while (held.size() > 10) {
      ASSERT_TRUE(Intact(held.back()));
      NodeArena::Free(held.back().p, held.back().bytes);
      held.pop_back();
    }
    EXPECT_EQ(arena->BlocksForTesting(), held.size());
    // The chunks left are the current one and those holding the ten blocks kept.
    EXPECT_LE(arena->ChunksForTesting(), 11u) << round;
  }
  EXPECT_GE(peak_chunks, 5u);
  for (const Block& b : held) EXPECT_TRUE(Intact(b));
  arena->Abandon();
  EXPECT_GT(NodeArena::MappedChunks(), mapped0);
  for (const Block& b : held) NodeArena::Free(b.p, b.bytes);
  EXPECT_EQ(NodeArena::MappedChunks(), mapped0);
}

// An arena abandoned while it holds nothing ends at once with all its chunks.
TEST(NodeArenaTest, AbandonedEmptyArenaUnmapsEverything) {
  const size_t mapped0 = NodeArena::MappedChunks();
  auto* arena = new NodeArena();
  std::vector<void*> blocks;
  for (int i = 0; i < 30000; ++i) blocks.push_back(arena->Allocate(200));
  EXPECT_EQ(arena->ChunksForTesting(), 3u);
  for (void* p : blocks) NodeArena::Free(p, 200);
  // Emptied, only the chunk being cut from stays, with its free blocks for reuse.
  EXPECT_EQ(arena->ChunksForTesting(), 1u);
  void* again = arena->Allocate(200);
  EXPECT_EQ(arena->ChunksForTesting(), 1u);
  NodeArena::Free(again, 200);
  arena->Abandon();
  EXPECT_EQ(NodeArena::MappedChunks(), mapped0);
}

// Removed nodes may be freed on another thread while the owner goes on allocating.
TEST(NodeArenaTest, FreesFromAnotherThread) {
  const size_t mapped0 = NodeArena::MappedChunks();
  auto* arena = new NodeArena();
  constexpr int kBlocks = 50000;
  std::vector<void*> first(kBlocks);
  for (void*& p : first) p = arena->Allocate(96);
  std::thread other([&] {
    for (void* p : first) NodeArena::Free(p, 96);
  });
  std::vector<void*> second(kBlocks);
  for (void*& p : second) p = arena->Allocate(144);
  other.join();
  EXPECT_EQ(arena->BlocksForTesting(), static_cast<size_t>(kBlocks));
  arena->Abandon();
  for (void* p : second) NodeArena::Free(p, 144);
  EXPECT_EQ(NodeArena::MappedChunks(), mapped0);
}

}  // namespace
}  // namespace kv::util::sortedset
