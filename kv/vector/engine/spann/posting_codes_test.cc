/*
 * Checks the layout arithmetic, the placement of nibbles and factors inside a block, and the store
 * operations built on them. Codes come from seeded random vectors, so a test can name them by
 * seed. The lower-level tests inspect bytes directly; the later ones take emit_chunks as the
 * reference and compare stored chunks with its output.
 */
#include "kv/vector/engine/spann/posting_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/storage/memory_vector_store.h"

namespace kv::vector::engine::spann {
namespace {

// Quantizes n normally distributed values; the same seed gives the same code within a run.
quantize::EncodedCode Code(size_t n, uint64_t bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> r(n);
  for (auto& x : r) x = d(rng);
  return quantize::encode(r, bits);
}

// Copies the bytes because the offset need not be aligned for a float. It reads in host order,
// which matches the stored low-byte-first form on a little-endian host.
float F32At(const Bytes& b, size_t off) {
  float f;
  std::memcpy(&f, b.data() + off, 4);
  return f;
}

TEST(CodeLayoutTest, DerivedNumbers) {
  struct Case {
    uint64_t p, bits, block_bytes, e;
  } cases[] = {{128, 1, 1024, 256}, {128, 2, 1536, 256},   {512, 1, 2560, 192},
               {512, 2, 4608, 96},  {1024, 1, 4608, 96},   {1024, 2, 8704, 32},
               {2, 1, 528, 256},    {32768, 2, 262656, 32}};
  // The cases reach both limits. For 128 dimensions and 1 bit, 16 blocks would give 512 entries,
  // capped at 256; for 32768 and 2 bits, not one block fits the target, so the count is raised to
  // 32.
  for (auto c : cases) {
    CodeLayout l = CodeLayout::make(c.p, c.bits);
    EXPECT_EQ(l.block_bytes, c.block_bytes) << c.p << "/" << c.bits;
    EXPECT_EQ(l.entries_per_chunk, c.e) << c.p << "/" << c.bits;
  }
}

TEST(ScatterCodeTest, HighNibbleSlotLeavesLowNibbles) {
  CodeLayout l = CodeLayout::make(8, 1);
  quantize::EncodedCode low = Code(8, 1, 1), high = Code(8, 1, 2);
  Bytes chunk;
  scatter_code(chunk, l, 1, low);
  Bytes before = chunk;
  // Slot 17 shares byte 1 of each 16-byte row with slot 1, so this write must merge with the
  // earlier one.
  scatter_code(chunk, l, 17, high);
  ASSERT_EQ(chunk.size(), l.block_bytes);
  for (size_t b = 0; b < l.code_bytes; ++b) {
    EXPECT_EQ(chunk[b] & 0x0F, before[b] & 0x0F);
    // In each row only byte 1 may have gained a high nibble; the other slots from 16 up were never
    // written.
    if (b % 16 != 1) {
      EXPECT_EQ(chunk[b] >> 4, 0);
    }
  }
  // With one bit per component there is a single plane, so group g is row g and its nibble holds
  // four code values directly.
  for (uint64_t g = 0; g < l.groups; ++g) {
    uint8_t nib = 0;
    for (int i = 0; i < 4; ++i)
      if (high.codes[4 * g + i]) nib |= 1 << i;
    EXPECT_EQ(chunk[g * 16 + 1] >> 4, nib);
  }
  quantize::CodeFactors f = high.factors();
  EXPECT_EQ(F32At(chunk, l.code_bytes + 4 * 17), f.norm_sq);
  EXPECT_EQ(F32At(chunk, l.code_bytes + 128 + 4 * 17), f.dot_scale);
  EXPECT_EQ(F32At(chunk, l.code_bytes + 256 + 4 * 17), f.offset_scale);
  EXPECT_EQ(F32At(chunk, l.code_bytes + 384 + 4 * 17), f.error_var);
}

TEST(ScatterCodeTest, ZeroNormCodeAndTinyDimension) {
  CodeLayout l = CodeLayout::make(2, 1);
  EXPECT_EQ(l.groups, 1u);
  quantize::EncodedCode zero = quantize::encode(std::vector<float>(2, 0.0f), 1);
  zero.dot_scale = 5;  // whatever the other factors
  quantize::EncodedCode pos = quantize::encode(std::vector<float>{1.0f, 1.0f}, 1);
  Bytes chunk;
  scatter_code(chunk, l, 0, zero);
  scatter_code(chunk, l, 1, pos);
  // Slot 0 is first in each column, so these offsets are its norm_sq and error_var, both zero for
  // a zero vector.
  EXPECT_EQ(F32At(chunk, l.code_bytes), 0.0f);
  EXPECT_EQ(F32At(chunk, l.code_bytes + 384), 0.0f);
  // Byte 1 of the only row belongs to slot 1. Its two positive components set bits 0 and 1, and
  // the group's other two lie past the dimension.
  EXPECT_EQ(chunk[1] & 0x0F, 0b0011);  // bits 2 and 3 stay 0
}

TEST(EmitChunksTest, ChunkSizesFollowTheEntries) {
  CodeLayout l = CodeLayout::make(1024, 1);  // E = 96
  std::vector<quantize::EncodedCode> codes;
  for (int i = 0; i < 300; ++i) codes.push_back(Code(1024, 1, i));
  auto chunks = emit_chunks(l, codes);
  // 300 entries at 96 per chunk split into 96, 96, 96 and 12. A full chunk takes three blocks,
  // while the last 12 entries still take a whole one.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].size(), 3 * l.block_bytes);
  EXPECT_EQ(chunks[3].size(), 1 * l.block_bytes);
  EXPECT_TRUE(emit_chunks(l, {}).empty());

  CodeLayout small = CodeLayout::make(128, 1);
  // The code has 1024 components but this layout has 128, so the rest are ignored and the size
  // follows the layout.
  auto one = emit_chunks(small, std::span(codes).subspan(0, 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), small.block_bytes);
}

TEST(PostingImageTest, MetaAnchorAndChunks) {
  CodeLayout l = CodeLayout::make(4, 1);
  std::vector<quantize::EncodedCode> codes = {Code(4, 1, 1), Code(4, 1, 2)};
  PostingMeta m = PostingMeta::from_live(3, std::vector<VectorId>{5, 9});
  float centroid[] = {1, 0, 0, 0};
  PostingImage img = build_posting_image(l, m, centroid, codes);
  EXPECT_EQ(img.meta_image, m.encode());
  // The anchor is the centroid's floats with no header; 1.0 is 0x3F800000, stored low byte first.
  EXPECT_EQ(img.anchor_image, (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(img.code_chunk_images.size(), 1u);
  EXPECT_EQ(img.code_chunk_images[0], emit_chunks(l, codes)[0]);
}

TEST(WriteSlotCodesTest, AppendsAndReplacesInPlace) {
  storage::MemoryVectorStore store;
  CodeLayout l = CodeLayout::make(128, 1);  // E = 256
  std::vector<quantize::EncodedCode> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(Code(128, 1, 10 + i));
  auto chunks = emit_chunks(l, std::span(codes).subspan(0, 2));
  ASSERT_TRUE(store.set(posting_code_chunk_key(4, 1), chunks[0]).ok());

  // Replace slot 0, and write slot 256, the first slot of a chunk 2 that does not exist yet.
  SlotWrite writes[] = {{&codes[2], 0}, {&codes[0], 256}};
  ASSERT_TRUE(write_slot_codes(store, 4, l, writes).ok());
  Bytes c1, c2;
  ASSERT_TRUE(*store.read_into(posting_code_chunk_key(4, 1), c1));
  ASSERT_TRUE(*store.read_into(posting_code_chunk_key(4, 2), c2));
  EXPECT_EQ(c2.size(), l.block_bytes);
  // Slot 1 was not among the writes, so it must keep its old code beside the new one in slot 0.
  std::vector<quantize::EncodedCode> expect1 = {codes[2], codes[1]};
  EXPECT_EQ(c1, emit_chunks(l, expect1)[0]);
  // Slot 256 becomes slot 0 of chunk 2, so that chunk equals the image of a posting with one code.
  EXPECT_EQ(c2, emit_chunks(l, std::span(codes).subspan(0, 1))[0]);
}

TEST(DeletePostingTest, PurgeRemovesEveryRecord) {
  storage::MemoryVectorStore store;
  CodeLayout l = CodeLayout::make(128, 1);
  ASSERT_TRUE(store.set(centroid_key(3), AsBytes("c")).ok());
  ASSERT_TRUE(store.set(posting_meta_key(3), AsBytes("m")).ok());
  for (uint32_t c = 0; c <= 2; ++c)
    ASSERT_TRUE(store.set(posting_code_chunk_key(3, c), AsBytes("x")).ok());
  // 300 entries at 256 per chunk reach chunk 2. Chunk 3 must survive, which shows that deletion
  // follows the entry count and does not scan the prefix.
  ASSERT_TRUE(store.set(posting_code_chunk_key(3, 3), AsBytes("beyond")).ok());
  RetiredPosting p[] = {{3, 300}};
  ASSERT_TRUE(purge_retired_postings(store, l, p).ok());
  Bytes d;
  EXPECT_FALSE(*store.read_into(centroid_key(3), d));
  EXPECT_FALSE(*store.read_into(posting_meta_key(3), d));
  for (uint32_t c = 0; c <= 2; ++c) EXPECT_FALSE(*store.read_into(posting_code_chunk_key(3, c), d));
  EXPECT_TRUE(*store.read_into(posting_code_chunk_key(3, 3), d));
}

}  // namespace
}  // namespace kv::vector::engine::spann
