/*
 * Runs a Directory against an in-memory storage that logs its calls, so that tests check both what
 * is read back and which pages were written, fetched or waited for. Clearing the cache sends reads
 * to the storage, and lowering persisted makes them flush first. With staging set, writes stay in
 * a list without a sequence until EndGroup replays them and tells the waiting functions.
 */
#include "kv/shared/directory/directory.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kv::shared::directory {
namespace {

// Pages in a map; changes become readable only once `persisted` passes their sequence.
class MemStorage : public Storage {
 public:
  void Delete(const std::string& path, uint32_t pages) override {
    sizes.erase(path);
    for (uint32_t p = 0; p < pages; ++p) this->pages.erase({path, p});
    deletes.emplace_back(path, pages);
  }
  void Flush(uint64_t s) override {
    ++flushes;
    if (persisted < s) persisted = s;
  }
  uint64_t LastPersistedSeq() override { return persisted; }
  // Serves whatever has been stored, without looking at persisted; tests see a wait through
  // flushes and persisted instead.
  Bytes Read(const std::string& path, uint32_t page) override {
    ++reads;
    auto it = pages.find({path, page});
    return it == pages.end() ? nullptr : it->second;
  }
  uint64_t Write(const std::string& path, uint64_t size, uint32_t page, Bytes data) override {
    if (staging) {
      staged.emplace_back(path, size, page, std::move(data));
      return kPendingSeq;
    }
    sizes[path] = size;
    if (data) {
      pages[{path, page}] = data;
    } else {
      pages.erase({path, page});
    }
    writes.emplace_back(path, size, page);
    return ++seq;
  }

  void WhenSequenced(std::function<void(uint64_t)> fn) override { waiting.push_back(fn); }
  // Ends the group the staged writes belong to: they get their sequences, in order.
  void EndGroup() {
    // Cleared first, or the replayed writes would be staged again. Each waiting function then gets
    // the group's last sequence, which is at least that of its own write.
    staging = false;
    for (auto& [path, size, page, data] : staged) Write(path, size, page, data);
    staged.clear();
    for (auto& fn : waiting) fn(seq);
    waiting.clear();
  }

  // While set, writes are staged: unreadable here, and without a sequence until EndGroup.
  bool staging = false;
  std::vector<std::tuple<std::string, uint64_t, uint32_t, Bytes>> staged;
  std::vector<std::function<void(uint64_t)>> waiting;
  std::map<std::pair<std::string, uint32_t>, Bytes> pages;
  std::map<std::string, uint64_t> sizes;
  std::vector<std::tuple<std::string, uint64_t, uint32_t>> writes;
  std::vector<std::pair<std::string, uint32_t>> deletes;
  uint64_t seq = 0;
  // At the maximum no read needs a flush; tests set 0 to force one.
  uint64_t persisted = ~uint64_t{0};
  int reads = 0;
  int flushes = 0;
};

// A byte depends on its absolute position only, so Pattern(a) followed by Pattern(b, a) equals
// Pattern(a + b). The cycle of 251 does not divide 8192, so swapped neighbouring pages show up as
// wrong bytes.
std::string Pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + from) * 7 % 251);
  return s;
}

// Cuts the result to the count Read returned, so a short read shows up as a short string.
std::string ReadAll(const Directory& d, const std::string& path, uint64_t off, size_t n) {
  std::string out(n, '\0');
  uint64_t got = d.Read(path, off, reinterpret_cast<uint8_t*>(out.data()), n);
  out.resize(got);
  return out;
}

struct DirectoryTest : ::testing::Test {
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::shared_ptr<bytecache::PageCache> cache = bytecache::NewPageCache(1 << 20);
  // Declared last because its initialiser uses the two members above.
  Directory dir{storage, nullptr, cache};
};

TEST_F(DirectoryTest, WritesSplitIntoPagesAndReadBackAcrossThem) {
  std::string data = Pattern(10000);
  // 10000 bytes make a full page and one of 1808; each write is logged with the size reached by
  // then, 8192 and 10000.
  EXPECT_EQ(dir.Write("seg", data), 10000u);
  ASSERT_EQ(storage->writes.size(), 2u);
  EXPECT_EQ(storage->writes[0], std::make_tuple(std::string("seg"), uint64_t{8192}, 0u));
  EXPECT_EQ(storage->writes[1], std::make_tuple(std::string("seg"), uint64_t{10000}, 1u));
  EXPECT_EQ(ReadAll(dir, "seg", 0, 10000), data);

  // Appending rewrites the partial last page.
  EXPECT_EQ(dir.Write("seg", Pattern(100, 10000)), 100u);
  EXPECT_EQ(storage->writes.back(), std::make_tuple(std::string("seg"), uint64_t{10100}, 1u));
  EXPECT_EQ(storage->pages[std::make_pair(std::string("seg"), 1u)]->size(), 1908u);
  EXPECT_EQ(ReadAll(dir, "seg", 0, 10100), Pattern(10100));
  EXPECT_EQ(dir.Len("seg"), 10100u);

  // Read bounds.
  EXPECT_EQ(ReadAll(dir, "seg", 10100, 10), "");
  EXPECT_EQ(ReadAll(dir, "seg", 10095, 100), Pattern(5, 10095));
  EXPECT_EQ(ReadAll(dir, "missing", 0, 10), "");
}

TEST_F(DirectoryTest, PageBoundaryStartsAFreshPage) {
  // A size that is a multiple of 8192 has no partial page to load, so the append writes page 1
  // alone, with the size 8192 + 10 = 8202.
  dir.Write("f", Pattern(8192));
  EXPECT_EQ(ReadAll(dir, "f", 8191, 10).size(), 1u);
  storage->writes.clear();
  dir.Write("f", Pattern(10, 8192));
  ASSERT_EQ(storage->writes.size(), 1u);
  EXPECT_EQ(storage->writes[0], std::make_tuple(std::string("f"), uint64_t{8202}, 1u));
  EXPECT_EQ(ReadAll(dir, "f", 0, 9000), Pattern(8202));
}

TEST_F(DirectoryTest, EmptyWriteCreatesFileAndKeepsSequence) {
  EXPECT_EQ(dir.Write("e", ""), 0u);
  EXPECT_TRUE(dir.Exists("e"));
  EXPECT_EQ(dir.Len("e"), 0u);
  EXPECT_TRUE(storage->writes.empty());
  // This write gets sequence 1; with persisted at 0 and the cache empty, the read must flush once.
  dir.Write("e", "abc");
  storage->persisted = 0;  // nothing persisted: a fetch must flush up to the last write
  cache->Clear();
  EXPECT_EQ(ReadAll(dir, "e", 0, 3), "abc");
  EXPECT_EQ(storage->flushes, 1);
}

TEST_F(DirectoryTest, ReadsMissTheCacheOnlyOnce) {
  // 20000 bytes take three pages, of 8192, 8192 and 3616 bytes.
  dir.Write("f", Pattern(20000));
  cache->Clear();
  ReadAll(dir, "f", 0, 20000);
  int reads = storage->reads;
  EXPECT_EQ(reads, 3);
  ReadAll(dir, "f", 0, 20000);
  EXPECT_EQ(storage->reads, reads);
}

TEST_F(DirectoryTest, ShortOrMissingPagesEndReadsAndWritesEarly) {
  dir.Write("f", Pattern(10000));
  cache->Clear();
  // Page 1 is now in neither the cache nor the storage, so the read stops at the end of page 0.
  storage->pages.erase(std::make_pair(std::string("f"), 1u));
  EXPECT_EQ(ReadAll(dir, "f", 0, 10000).size(), 8192u);
  // A partial last page that cannot be fetched: the append changes nothing.
  EXPECT_EQ(dir.Write("f", "x"), 0u);
  EXPECT_EQ(dir.Len("f"), 10000u);
}

TEST_F(DirectoryTest, WriteAtOverwritesInsideTheFile) {
  dir.Write("f", Pattern(9000));
  // Offset 8190 leaves two bytes in page 0, so AB ends that page and CD starts page 1.
  EXPECT_EQ(dir.WriteAt("f", 8190, "ABCD"), 4u);
  std::string want = Pattern(9000);
  want.replace(8190, 4, "ABCD");
  EXPECT_EQ(ReadAll(dir, "f", 0, 9000), want);
  EXPECT_EQ(dir.Len("f"), 9000u);
  // 8998 + 3 is past 9000: the whole write is refused rather than cut.
  EXPECT_EQ(dir.WriteAt("f", 8998, "XYZ"), 0u);
  EXPECT_EQ(dir.WriteAt("none", 0, "X"), 0u);
  EXPECT_EQ(ReadAll(dir, "f", 0, 9000), want);
}

TEST_F(DirectoryTest, AtomicFiles) {
  EXPECT_TRUE(dir.AtomicWrite("meta.json", "{\"a\":1}"));
  EXPECT_EQ(dir.Len("meta.json"), kAtomicMarker);
  ASSERT_TRUE(dir.AtomicRead("meta.json"));
  EXPECT_EQ(*dir.AtomicRead("meta.json"), "{\"a\":1}");
  EXPECT_EQ(ReadAll(dir, "meta.json", 0, 100), "{\"a\":1}");
  // An atomic file counts as one page, so an offset in page 1 reads nothing.
  EXPECT_EQ(ReadAll(dir, "meta.json", 8192, 100), "");

  dir.Write("paged", "abc");
  EXPECT_FALSE(dir.AtomicRead("paged"));
  EXPECT_FALSE(dir.AtomicRead("none"));

  // New metadata with the marker drops the cached blob.
  storage->pages[std::make_pair(std::string("meta.json"), 0u)] =
      std::make_shared<const std::string>("new");
  dir.SetFileMetadata("meta.json", kAtomicMarker, 0);
  EXPECT_EQ(*dir.AtomicRead("meta.json"), "new");
}

TEST_F(DirectoryTest, DeleteResetFlush) {
  dir.Write("f", Pattern(9000));
  EXPECT_TRUE(dir.Delete("f"));
  EXPECT_FALSE(dir.Exists("f"));
  EXPECT_FALSE(dir.Delete("f"));
  ASSERT_EQ(storage->deletes.size(), 1u);
  EXPECT_EQ(storage->deletes[0], std::make_pair(std::string("f"), 2u));
  EXPECT_EQ(cache->Get(dir.dir_id(), "f", 0), nullptr);

  dir.Write("g", "abc");
  dir.Reset("g");
  EXPECT_EQ(dir.Len("g"), 0u);
  EXPECT_EQ(ReadAll(dir, "g", 0, 3), "");

  size_t writes = storage->writes.size();
  // Flush writes nothing for a file already in the table, and a size record of 0 for a new one.
  dir.Flush("g");
  EXPECT_EQ(storage->writes.size(), writes);
  dir.Flush("h");
  EXPECT_TRUE(dir.Exists("h"));
  EXPECT_EQ(storage->writes.back(), std::make_tuple(std::string("h"), uint64_t{0}, 0u));
}

// Pages written while the storage has no sequence for them are read back from the directory
// even when the page cache has let them go; once the sequence is known, reads wait for it and
// go to the storage.
TEST_F(DirectoryTest, PagesWithoutASequenceYetAreReadBackFromTheDirectory) {
  const std::string first = Pattern(9000), more = Pattern(9000, 9000);
  dir.Write("seg", first);
  const uint64_t before = storage->seq;
  storage->persisted = 0;
  storage->staging = true;
  dir.Write("seg", more);  // rewrites page 1, adds page 2
  dir.AtomicWrite("meta", "blob");
  ASSERT_EQ(storage->staged.size(), 3u);
  // Page 0 now has to come from the storage and waits for sequence 2, the last one given; pages 1
  // and 2 and the blob are pinned.
  cache->Clear();
  EXPECT_EQ(ReadAll(dir, "seg", 0, 18000), first + more);
  EXPECT_EQ(*dir.AtomicRead("meta"), "blob");
  EXPECT_EQ(storage->persisted, before) << "page 0 waited for its own write only";

  // The three staged writes take sequences 3 to 5, and all three callbacks are told 5.
  storage->EndGroup();
  const uint64_t after = storage->seq;
  dir.Write("other", "x");  // any change lets go of the pages whose sequence is known
  cache->Clear();
  const int reads = storage->reads;
  EXPECT_EQ(ReadAll(dir, "seg", 0, 18000), first + more);
  EXPECT_EQ(*dir.AtomicRead("meta"), "blob");
  EXPECT_EQ(storage->reads, reads + 4) << "from the storage now";
  EXPECT_GE(storage->persisted, after) << "after waiting for the group's sequence";
}

TEST_F(DirectoryTest, MemoryUsage) {
  EXPECT_EQ(dir.MemoryUsage(), 48);
  dir.Write("0123456789", "x");
  // 48 for the record, 10 for the path, 8 for the rounded-up table share and 48 fixed: 114.
  EXPECT_EQ(dir.MemoryUsage(), kFileCharge + 10 + 8 + 48);
  dir.Delete("0123456789");
  EXPECT_EQ(dir.MemoryUsage(), 48);
}

TEST_F(DirectoryTest, BuilderTableAndSeparateDirectories) {
  dir.Write("f", "hello");
  DirectoryBuilder b;
  b.SetFileMetadata("f", 5);
  b.SetFileMetadata("gone", 1);
  b.DeleteFileMetadata("gone");
  Directory other(storage, &b, cache);
  EXPECT_NE(other.dir_id(), dir.dir_id());
  EXPECT_EQ(ReadAll(other, "f", 0, 5), "hello");
  EXPECT_FALSE(other.Exists("gone"));
  // Both directories use one cache and the same path, so this checks that Close drops the pages of
  // its own directory id alone.
  other.Close();
  EXPECT_EQ(cache->Get(other.dir_id(), "f", 0), nullptr);
  EXPECT_NE(cache->Get(dir.dir_id(), "f", 0), nullptr);
}

}  // namespace
}  // namespace kv::shared::directory
