/*
 * Pins the stored byte form of the tree's records and the in-memory rules of its nodes. The record
 * tests encode a value, check its exact size, decode it back, then cut, extend or overstate the
 * bytes and expect one particular corruption error. Exact sizes matter because stored records are
 * read back by the same layout, so a changed width or field order has to fail here. The later
 * tests cover the config limits, the splitting of payloads into keyed chunks, and the editing and
 * encoding of a node.
 */
#include "kv/vector/engine/spann/tree/tree_records.h"

#include <gtest/gtest.h>

#include "kv/vector/engine/spann/tree/tree_node.h"

namespace kv::vector::engine::spann::tree {
namespace {

// Six distinct small values make a swapped field visible. The 44 bytes are five 8-byte fields and
// one 4-byte field, and finding 3 at byte 16 and 4 at byte 20 also fixes the low byte first.
TEST(RootRecordTest, LayoutAndLengths) {
  RootRecord r{1, 2, 3, 4, 5, 6};
  Bytes b = r.encode();
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(b[16], 3);  // height, a u32 between root and next_node_id
  EXPECT_EQ(b[20], 4);
  EXPECT_EQ(*RootRecord::decode(b), r);
  Bytes longer = b;
  longer.push_back(0);
  EXPECT_EQ(RootRecord::decode(longer).error(),
            VectorError::Corrupt("tree root has trailing bytes"));
  EXPECT_EQ(RootRecord::decode(ByteView(b).subspan(0, 43)).error(),
            VectorError::Corrupt("truncated record"));
}

// A link takes 12 bytes before its entries and 8 for each entry, so two entries make 28 bytes.
TEST(NodeLinkTest, DecodeCases) {
  NodeLink empty{9, {}};
  Bytes e = empty.encode();
  EXPECT_EQ(e.size(), 12u);
  EXPECT_EQ(*NodeLink::decode(e), empty);
  Bytes two = NodeLink{1, {5, 6}}.encode();
  EXPECT_EQ(*NodeLink::decode(two), (NodeLink{1, {5, 6}}));
  // Cutting to 20 bytes leaves a count of 2 with room for one entry. The count must be checked
  // against the bytes left, which gives a different error from a header that is itself cut short.
  EXPECT_EQ(NodeLink::decode(ByteView(two).subspan(0, 20)).error(),
            VectorError::Corrupt("centroid tree link count exceeds its bytes"));
  Bytes one = NodeLink{1, {5}}.encode();
  one.push_back(0);
  EXPECT_EQ(NodeLink::decode(one).error(),
            VectorError::Corrupt("centroid tree link has trailing bytes"));
  EXPECT_EQ(NodeLink::decode(Bytes(11)).error(), VectorError::Corrupt("truncated record"));
  // The largest possible count with no entry bytes behind it must be refused by the length check,
  // not by trying to allocate or read that many entries.
  Bytes huge(12, 0xFF);
  EXPECT_EQ(NodeLink::decode(huge).error(),
            VectorError::Corrupt("centroid tree link count exceeds its bytes"));
}

// An empty record is 32 bytes: one u64 and six list counts of 4 bytes each. The filled record
// leaves one list empty between full ones, so a list read out of turn would break the round trip.
TEST(CommitRecordTest, RoundTripAndCountedLists) {
  CommitRecord empty;
  Bytes e = empty.encode();
  EXPECT_EQ(e.size(), 32u);
  EXPECT_EQ(*CommitRecord::decode(e), empty);
  Bytes plus = e;
  plus.push_back(0);
  EXPECT_EQ(CommitRecord::decode(plus).error(),
            VectorError::Corrupt("topology commit record has trailing bytes"));

  CommitRecord c{7, {1, 2}, {3}, {{4, 10}}, {}, {{5, 0}, {6, 300}}, {{8, 1}}};
  EXPECT_EQ(*CommitRecord::decode(c.encode()), c);
  EXPECT_EQ(CommitRecord::decode(Bytes(7)).error(), VectorError::Corrupt("truncated record"));

  // Fields are written by hand here, since encoding a real record could not produce a count that
  // disagrees with its list.
  Encoder ids;
  ids.write_u64(1);
  ids.write_u32(0xFFFFFFFFu);
  EXPECT_EQ(CommitRecord::decode(ids.bytes()).error(),
            VectorError::Corrupt("topology commit id count exceeds its bytes"));
  // The two zero counts step over the empty id lists, so the count of 1 lands on the first object
  // list.
  Encoder objs;
  objs.write_u64(1);
  objs.write_u32(0);
  objs.write_u32(0);
  objs.write_u32(1);
  objs.write_u64(1);  // 8 of the 12 bytes
  EXPECT_EQ(CommitRecord::decode(objs.bytes()).error(),
            VectorError::Corrupt("topology commit object count exceeds its bytes"));
  // Ending right after the leading u64 leaves no count to read, so this is a plain truncation and
  // not a count error.
  Encoder shortlist;
  shortlist.write_u64(1);
  EXPECT_EQ(CommitRecord::decode(shortlist.bytes()).error(),
            VectorError::Corrupt("truncated record"));
}

TEST(TreeConfigTest, StoredFormAndRules) {
  TreeConfig c;
  Encoder e;
  encode_tree_config(c, e);
  EXPECT_EQ(e.size(), 32u);
  Decoder d(e.bytes());
  EXPECT_EQ(*decode_tree_config(d), c);
  Bytes shortb(31);
  Decoder ds(shortb);
  EXPECT_EQ(decode_tree_config(ds).error(), VectorError::Corrupt("truncated record"));
  // A minimum of 2 with a maximum of 4 is exactly half, the largest minimum allowed.
  EXPECT_TRUE(validate_tree_config(TreeConfig{4, 2, 1, 1}).ok());
  EXPECT_EQ(
      validate_tree_config(TreeConfig{4, 3, 1, 1}).error(),
      VectorError::InvalidConfig("min_node_entries must be at most half of max_node_entries"));
  // This config breaks two rules, as 2 is also more than half of 3. The expected error fixes that
  // the limit on the maximum is checked first.
  EXPECT_EQ(validate_tree_config(TreeConfig{3, 2, 1, 1}).error(),
            VectorError::InvalidConfig("max_node_entries must be at least 4"));
  EXPECT_EQ(validate_tree_config(TreeConfig{8, 2, 0, 1}).error(),
            VectorError::InvalidConfig("beam_width must be positive"));
}

// A wide vector still gets a cap of 1 so that a chunk can hold something, and a count of 0 still
// yields the key of float chunk 0.
TEST(PayloadKeysTest, ChunkCaps) {
  EXPECT_EQ(centroid_chunk_cap(128), 128u);
  EXPECT_EQ(centroid_chunk_cap(20000), 1u);
  EXPECT_EQ(payload_record_keys(5, 129, 128).size(), 3u);
  EXPECT_EQ(payload_record_keys(5, 0, 128).size(), 1u);
  EXPECT_EQ(payload_record_keys(5, 0, 128)[0], node_float_chunk_key(5, 0));
  EXPECT_THROW(centroid_chunk_cap(0), EngineFault);
}

// Removal fills the hole with the last entry: taking position 0 from {10, 11, 12} gives {12, 11},
// and the centroid rows move in the same way. Positions held across a removal are therefore stale.
TEST(TreeNodeTest, Operations) {
  float a[] = {1, 1}, b[] = {2, 2}, c[] = {3, 3};
  TreeNode n(NodeKind::kLeaf, 2, 4);
  n.push(10, a);
  n.push(11, b);
  n.push(12, c);
  n.remove(0);
  EXPECT_EQ(n.entries(), (std::vector<uint64_t>{12, 11}));
  EXPECT_EQ(n.centroids(), (std::vector<float>{3, 3, 2, 2}));
  n.remove(1);
  EXPECT_EQ(n.entries(), (std::vector<uint64_t>{12}));
  EXPECT_THROW(n.remove(1), EngineFault);
  float bad[] = {1};
  EXPECT_THROW(n.set_entry(0, 1, bad), EngineFault);
  n.set_entry(0, 13, a);
  EXPECT_EQ(*n.position_of_child(13), 0u);
  EXPECT_FALSE(n.position_of_child(12).has_value());
  EXPECT_EQ(n.link(), (NodeLink{4, {13}}));
  Bytes p = n.encode_payload();
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 5), (Bytes{1, 1, 0, 0, 0}));
  // One row of two floats adds 8 bytes to the 5 that come before the rows.
  EXPECT_EQ(p.size(), 5u + 8u);
  // Three entries need three rows, but four floats at dimension 2 make only two.
  EXPECT_EQ(TreeNode::from_parts(NodeKind::kLeaf, 2, 1, {1, 2, 3}, std::vector<float>(4)).error(),
            VectorError::Corrupt("centroid tree link and payload counts disagree"));
}

}  // namespace
}  // namespace kv::vector::engine::spann::tree
