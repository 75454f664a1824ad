/*
 * Checks the exact bytes of record keys, then uses those keys to exercise the chunk functions
 * against an in-memory store. The chunk tests share one fixture whose key function fixes the
 * posting and varies the chunk number. Each writes a run of fixed-size entries, then looks at
 * single chunks or reads the run back with matching or deliberately wrong counts.
 */
#include "kv/vector/engine/spann/keys.h"

#include <gtest/gtest.h>

#include "kv/vector/engine/spann/chunks.h"
#include "kv/vector/engine/storage/memory_vector_store.h"

namespace kv::vector::engine::spann {
namespace {

template <size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(KeysTest, Layouts) {
  EXPECT_EQ(ToBytes(intmap_key(1)), (Bytes{'i', '/', 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(ToBytes(posting_code_chunk_key(5, 0)),
            (Bytes{'p', 'c', '/', 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}));
  // Every byte of the id and chunk number differs, so a swapped byte or field would show.
  EXPECT_EQ(ToBytes(node_float_chunk_key(0x0102030405060708ull, 0x0A0B0C0D)),
            (Bytes{'t', 'f', '/', 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(ToBytes(node_code_chunk_key(1, 2))[1], 'q');
  EXPECT_EQ(ToBytes(vector_key(258)), (Bytes{'v', '/', 0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(ToBytes(loc_key(1))[0], 'l');
  EXPECT_EQ(ToBytes(maintenance_job_key(1))[0], 'j');
  EXPECT_EQ(ToBytes(centroid_key(1)), (Bytes{'c', 't', '/', 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(ToBytes(posting_meta_key(1))[0], 'p');
  EXPECT_EQ(extmap_key({}), Str("x/"));
  // The explicit lengths keep the embedded zero byte; building from a plain C string would stop
  // after the a.
  EXPECT_EQ(extmap_key(AsBytes(std::string_view("a\0b", 3))), Str(std::string("x/a\0b", 5)));
}

TEST(KeysTest, ParseNodeLinkKey) {
  EXPECT_EQ(parse_node_link_key(node_link_key(0x1234)), std::optional<uint64_t>(0x1234));
  // The names count the bytes after the prefix: 7 and 9 give keys of 10 and 12 bytes, either side
  // of the required 11.
  Bytes seven = {'t', 'n', '/', 0, 0, 0, 0, 0, 0, 1};
  Bytes nine = {'t', 'n', '/', 0, 0, 0, 0, 0, 0, 0, 1, 2};
  Bytes tq = {'t', 'q', '/', 0, 0, 0, 0, 0, 0, 0, 1};
  for (const Bytes& k : {seven, nine, tq, Bytes{'t', 'n'}, Bytes{}})
    EXPECT_FALSE(parse_node_link_key(k).has_value());
}

class ChunksTest : public ::testing::Test {
 protected:
  storage::MemoryVectorStore store_;
  ChunkKeyFn key_ = [](uint32_t c) { return posting_code_chunk_key(9, c); };
};

TEST_F(ChunksTest, EmptyRunWritesAndReadsNothing) {
  ASSERT_TRUE(write_chunks(store_, key_, {}, 4, 256, false).ok());
  std::vector<uint8_t> none;
  EXPECT_TRUE(read_chunks(store_, key_, none, 0, 4, 256, false).ok());
  // Data chunks are numbered from 1, so chunk 1 is the first that a non-empty run would have
  // created.
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(store_.read_exact_into(key_(1), buf)->kind, storage::ReadExactOutcome::Kind::kMissing);
}

TEST_F(ChunksTest, LastChunkIsShort) {
  // At 256 entries per chunk, 257 entries of 2 bytes fill chunk 1 with 512 bytes and leave one
  // entry, 2 bytes, for chunk 2. Chunk 3 must not exist.
  Bytes entries(257 * 2);
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(write_chunks(store_, key_, entries, 2, 256, true).ok());
  Bytes c2;
  ASSERT_TRUE(*store_.read_into(key_(2), c2));
  EXPECT_EQ(c2.size(), 2u);
  Bytes c3;
  EXPECT_FALSE(*store_.read_into(key_(3), c3));
  std::vector<uint8_t> back(257 * 2);
  ASSERT_TRUE(read_chunks(store_, key_, back, 257, 2, 256, true).ok());
  EXPECT_EQ(back, entries);
  EXPECT_EQ(data_chunk_count(257, 256), 2u);
  EXPECT_EQ(data_chunk_count(256, 256), 1u);
  EXPECT_EQ(data_chunk_count(0, 256), 0u);
}

TEST_F(ChunksTest, ReadFailures) {
  Bytes entries(10 * 4, 7);
  ASSERT_TRUE(write_chunks(store_, key_, entries, 4, 4, false).ok());  // chunks of 4, 4, 2
  // Ten entries of 4 bytes need 40 bytes, so a destination of 39 is refused.
  std::vector<uint8_t> wrong(39);
  EXPECT_EQ(read_chunks(store_, key_, wrong, 10, 4, 4, false).error(),
            VectorError::Corrupt("chunk destination has the wrong length"));
  // Eleven entries would put three in the last chunk, 12 bytes, but the stored one holds two, 8
  // bytes.
  std::vector<uint8_t> more(11 * 4);
  EXPECT_EQ(read_chunks(store_, key_, more, 11, 4, 4, false).error(),
            VectorError::Corrupt("write-once chunk has the wrong length"));
  Bytes full(8 * 4, 3);
  ChunkKeyFn other = [](uint32_t c) { return posting_code_chunk_key(10, c); };
  ASSERT_TRUE(write_chunks(store_, other, full, 4, 4, false).ok());  // chunks of 4, 4
  // Nine entries need a third chunk, and only two were written under this key function.
  std::vector<uint8_t> much(9 * 4);
  EXPECT_EQ(read_chunks(store_, other, much, 9, 4, 4, false).error(),
            VectorError::Corrupt("chunked record is missing a chunk below its entry count"));
  // A chunk capacity of zero raises a fault instead of returning an error status.
  EXPECT_THROW((void)data_chunk_count(1, 0), EngineFault);
  EXPECT_THROW((void)write_chunks(store_, key_, entries, 4, 0, false), EngineFault);
}

TEST_F(ChunksTest, DeleteRemovesHeadAndDataChunks) {
  // Chunk 0 is set by hand because write_chunks starts at 1. With 300 entries the data takes
  // chunks 1 and 2, so the delete has to cover 0 to 2.
  ASSERT_TRUE(store_.set(key_(0), AsBytes("head")).ok());
  Bytes entries(300, 1);
  ASSERT_TRUE(write_chunks(store_, key_, entries, 1, 256, false).ok());
  ASSERT_TRUE(delete_chunks(store_, key_, 300, 256).ok());
  for (uint32_t c = 0; c < 3; ++c) {
    Bytes d;
    EXPECT_FALSE(*store_.read_into(key_(c), d));
  }
}

}  // namespace
}  // namespace kv::vector::engine::spann
