#include "kv/disk/lsm/batch_rep.h"

#include <gtest/gtest.h>
#include <rocksdb/write_batch.h>

#include <string>
#include <vector>

namespace kv::disk::lsm {
namespace {

struct Write {
  std::string key;
  bool put;
  std::string value;
};

// Appends `writes` to `wb` in one go.
void AppendAll(rocksdb::WriteBatch& wb, const std::vector<Write>& writes) {
  size_t bytes = 0;
  for (const Write& w : writes) {
    bytes += w.put ? BatchRep::PutBytes(w.key, w.value) : BatchRep::DeleteBytes(w.key);
  }
  BatchRep::Append(wb, static_cast<uint32_t>(writes.size()), bytes, [&](char* at) {
    for (const Write& w : writes) {
      at = w.put ? BatchRep::Put(at, w.key, w.value) : BatchRep::Delete(at, w.key);
    }
    return at;
  });
}

// Records appended in bulk, in one go or in several, make the very bytes WriteBatch's own
// Put and Delete make (lengths on every side of a varint's byte boundaries, empty keys and
// values), and the batch answers what it holds from them.
TEST(BatchRep, RecordsAreTheBytesOfPutAndDelete) {
  const std::vector<size_t> sizes = {0, 1, 127, 128, 129, 16383, 16384, 70000};
  std::vector<Write> writes;
  for (size_t k : sizes) {
    for (size_t v : sizes) writes.push_back({std::string(k, 'k'), true, std::string(v, 'v')});
    writes.push_back({std::string(k, '\0'), false, ""});
  }
  rocksdb::WriteBatch want;
  for (const Write& w : writes) {
    ASSERT_TRUE((w.put ? want.Put(w.key, w.value) : want.Delete(w.key)).ok());
  }
  for (size_t parts : {size_t{1}, size_t{2}, size_t{5}}) {
    rocksdb::WriteBatch got;
    const size_t each = (writes.size() + parts - 1) / parts;
    for (size_t at = 0; at < writes.size(); at += each) {
      AppendAll(got, std::vector<Write>(writes.begin() + static_cast<ptrdiff_t>(at),
                                        writes.begin() + static_cast<ptrdiff_t>(
                                                             std::min(at + each, writes.size()))));
    }
    EXPECT_EQ(got.Data(), want.Data()) << parts << " parts";
    EXPECT_EQ(got.Count(), static_cast<uint32_t>(writes.size()));
    EXPECT_TRUE(got.HasPut());
    EXPECT_TRUE(got.HasDelete());
    EXPECT_FALSE(got.HasDeleteRange());
  }
  // After calls of the batch's own: puts alone, and a range delete before them.
  rocksdb::WriteBatch puts;
  AppendAll(puts, {{"a", true, "1"}});
  EXPECT_TRUE(puts.HasPut());
  EXPECT_FALSE(puts.HasDelete());
  rocksdb::WriteBatch mixed;
  ASSERT_TRUE(mixed.DeleteRange("a", "b").ok());
  AppendAll(mixed, {{"c", false, ""}});
  EXPECT_TRUE(mixed.HasDeleteRange());
  EXPECT_TRUE(mixed.HasDelete());
  EXPECT_EQ(mixed.Count(), 2u);
}

}  // namespace
}  // namespace kv::disk::lsm
