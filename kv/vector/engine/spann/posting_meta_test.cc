/*
 * Pins the stored bytes of posting metadata, the errors decoding gives for damaged records, and
 * the slot chosen for an appended id. The expected arrays spell out a 24-byte header (four u32
 * fields, one byte, three zero bytes, a u32 entry count) followed by 8 bytes per entry. Tests edit
 * flags by hand, so the counts must be edited with them wherever the record is decoded again.
 */
#include "kv/vector/engine/spann/posting_meta.h"

#include <gtest/gtest.h>

#include <limits>

namespace kv::vector::engine::spann {
namespace {

TEST(PostingMetaTest, FromLiveStoredForm) {
  PostingMeta m = PostingMeta::from_live(3, std::vector<VectorId>{5, 9});
  Bytes b = m.encode();
  EXPECT_EQ(b, (Bytes{3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                      2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*PostingMeta::decode(b), m);
  EXPECT_EQ(PostingMeta::from_live(3, {}).fragment_count, 0u);
}

TEST(PostingMetaTest, RemovedEntryKeepsItsFlagInTheTopByte) {
  PostingMeta m = PostingMeta::from_live(1, std::vector<VectorId>{7});
  m.entries[0].flags = kEntryRemoved;
  m.live_count = 0;
  m.stale_count = 1;
  Bytes b = m.encode();
  EXPECT_EQ(Bytes(b.begin() + 24, b.end()), (Bytes{7, 0, 0, 0, 0, 0, 0, 1}));
  PostingMeta back = *PostingMeta::decode(b);
  EXPECT_FALSE(back.entries[0].live());
  // A flag value of 2 also makes an entry not live, so live() must not look for kEntryRemoved
  // alone.
  PostingEntry bit1{3, 2};
  EXPECT_FALSE(bit1.live());
}

TEST(PostingMetaTest, DecodeFailures) {
  Encoder e;
  // The header claims 2 live and 0 stale, but three entries follow, so the totals are 2 against 3.
  for (uint32_t v : {3u, 2u, 0u, 1u}) e.write_u32(v);
  e.write_u8(0);
  e.write_slice(Bytes{0, 0, 0});
  e.write_u32(3);
  for (uint64_t id : {1, 2, 3}) e.write_u64(id);
  Bytes disagree = std::move(e).take();
  EXPECT_EQ(PostingMeta::decode(disagree).error(),
            VectorError::Corrupt("posting meta counts disagree"));
  // This blob still has the wrong counts, so the expected error also fixes the order of checks:
  // trailing bytes are reported before the counts.
  Bytes trailing = disagree;
  trailing.push_back(0);
  EXPECT_EQ(PostingMeta::decode(trailing).error(),
            VectorError::Corrupt("posting meta has trailing bytes"));
  EXPECT_EQ(PostingMeta::decode(Bytes(15)).error(), VectorError::Corrupt("truncated record"));
  EXPECT_EQ(PostingMeta::decode(Bytes(23)).error(), VectorError::Corrupt("truncated record"));
  Bytes short_entries(disagree.begin(), disagree.end() - 1);
  EXPECT_EQ(PostingMeta::decode(short_entries).error(), VectorError::Corrupt("truncated record"));

  // A count of 2^32 - 1 fails before anything is reserved.
  Bytes huge(24, 0);
  huge[20] = huge[21] = huge[22] = huge[23] = 0xFF;
  EXPECT_EQ(PostingMeta::decode(huge).error(), VectorError::Corrupt("truncated record"));
}

TEST(PostingMetaTest, AppendTarget) {
  PostingMeta m = PostingMeta::from_live(1, std::vector<VectorId>{5, 9, 11});
  m.entries[1].flags = kEntryRemoved;
  m.entries[2].flags = kEntryRemoved;
  // Slots 1 and 2 are both removed, and the lower one is taken.
  EXPECT_EQ(m.append_target(12), AppendTarget(ReuseSlot{1}));
  // A live match wins over the free slots.
  EXPECT_EQ(m.append_target(5), AppendTarget(AlreadyLive{}));
  EXPECT_EQ(m.append_target(9), AppendTarget(ReuseSlot{1}));  // a removed 9 is not live
  EXPECT_EQ(PostingMeta{}.append_target(1), AppendTarget(AppendSlot{}));
  PostingMeta p;
  p.push(4);
  EXPECT_EQ(p.live_count, 1u);
  EXPECT_EQ(p.fragment_count, 1u);
}

}  // namespace
}  // namespace kv::vector::engine::spann
