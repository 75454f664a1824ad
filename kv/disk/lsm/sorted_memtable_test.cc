#include "kv/disk/lsm/sorted_memtable.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/memtablerep.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kv::disk::lsm {
namespace {

// Keys that stress the order: bytes at and above 0x80 and zero bytes, keys that are prefixes of
// one another, and keys that share their first 8 or 16 bytes and differ in the word after.
std::string RandomKey(std::mt19937_64& rng) {
  static const std::vector<std::string> kStarts = {
      "", "#:", "#:key:0000", "#:key:00000000", "SQ:", std::string("#:\0\x01", 4)};
  static const char kBytes[] = {'\0', '\x01', 'a', 'b', '\x7f', '\x80', '\xfe', '\xff'};
  std::string k = kStarts[rng() % kStarts.size()];
  const size_t extra = rng() % 20;
  for (size_t i = 0; i < extra; ++i) k.push_back(kBytes[rng() % sizeof kBytes]);
  return k;
}

using Model = std::map<std::string, std::string>;

class SortedMemtableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sorted_memtable_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    opts_.create_if_missing = true;
    opts_.memtable_factory = NewSortedInsertMemTableFactory(true);
    opts_.allow_concurrent_memtable_write = false;  // as the store on disk writes
    opts_.write_buffer_size = 64 << 20;             // every write stays in the memtable until Flush
    open();
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  void open() {
    rocksdb::DB* db = nullptr;
    rocksdb::Status st = rocksdb::DB::Open(opts_, dir_.string(), &db);
    ASSERT_TRUE(st.ok()) << st.ToString();
    db_.reset(db);
  }

  // Everything the store holds, read forward and backward, at the snapshot when given.
  void expectHolds(const Model& m, const rocksdb::Snapshot* snap, const std::string& when) {
    rocksdb::ReadOptions ro;
    ro.snapshot = snap;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
    std::vector<std::pair<std::string, std::string>> seen;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      seen.emplace_back(it->key().ToString(), it->value().ToString());
    }
    ASSERT_TRUE(it->status().ok());
    const std::vector<std::pair<std::string, std::string>> want(m.begin(), m.end());
    ASSERT_EQ(seen, want) << when;
    std::vector<std::pair<std::string, std::string>> back;
    for (it->SeekToLast(); it->Valid(); it->Prev()) {
      back.emplace_back(it->key().ToString(), it->value().ToString());
    }
    std::reverse(back.begin(), back.end());
    ASSERT_EQ(back, seen) << when;
  }
  // Point reads, Seek and SeekForPrev of random targets (present and absent).
  void expectReads(const Model& m, const rocksdb::Snapshot* snap, std::mt19937_64& rng,
                   const std::string& when) {
    rocksdb::ReadOptions ro;
    ro.snapshot = snap;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
    for (int i = 0; i < 300; ++i) {
      std::string t = RandomKey(rng);
      if (!m.empty() && i % 2 == 0) {
        auto pick = m.begin();
        std::advance(pick, static_cast<long>(rng() % m.size()));
        t = pick->first;
      }
      std::string v;
      rocksdb::Status st = db_->Get(ro, t, &v);
      auto f = m.find(t);
      if (f == m.end()) {
        ASSERT_TRUE(st.IsNotFound()) << when << " get " << t;
      } else {
        ASSERT_TRUE(st.ok()) << when;
        ASSERT_EQ(v, f->second) << when;
      }
      it->Seek(t);
      auto lb = m.lower_bound(t);
      ASSERT_EQ(it->Valid(), lb != m.end()) << when << " seek";
      if (lb != m.end()) {
        ASSERT_EQ(it->key().ToString(), lb->first) << when;
      }
      it->SeekForPrev(t);
      auto ub = m.upper_bound(t);
      ASSERT_EQ(it->Valid(), ub != m.begin()) << when << " seek for prev";
      if (ub != m.begin()) {
        ASSERT_EQ(it->key().ToString(), std::prev(ub)->first) << when;
      }
    }
  }

  // Writes a batch as the store on disk does, linked all at once when `held` (by linkers_
  // too, when the test made them).
  rocksdb::Status write(rocksdb::WriteBatch& wb, bool held) {
    std::optional<BatchInsertScope> scope;
    if (held) scope.emplace(wb.Count(), linkers_.get());
    return db_->Write(rocksdb::WriteOptions(), &wb);
  }

  // Batches of overwrites and deletes, sorted by key or not, with snapshots taken between them.
  // With `runs`, every batch also appends a run of new keys in order (as the update queue's
  // records come), and every fifth batch is large.
  void modelWrites(bool held, bool runs);

  // Readers walk and read while the one writer inserts batches of every key.
  void readersSeeWholeBatches(bool held);

  std::filesystem::path dir_;
  rocksdb::Options opts_;
  std::unique_ptr<rocksdb::DB> db_;
  // Small chunks: a batch of a few hundred writes is linked on several threads (chunks of at
  // least 128 nodes by lanes, as large batches are, and smaller ones node by node).
  std::unique_ptr<BatchLinkers> linkers_;
};

// Batches of overwrites and deletes, sorted by key (as the store writes them) or not, with
// snapshots taken between them: every snapshot keeps reading its own versions while later
// batches insert newer ones of the same keys, and the latest state survives a reopen from the
// log and a flush into a table file (whose writer checks the memtable's order).
void SortedMemtableTest::modelWrites(bool held, bool runs) {
  std::mt19937_64 rng(20261220);
  Model latest;
  std::vector<std::pair<const rocksdb::Snapshot*, Model>> snaps;
  uint64_t queued = 0;
  for (int b = 0; b < 60; ++b) {
    std::vector<std::pair<std::string, std::optional<std::string>>> ops;
    const size_t n = 1 + rng() % (b % 10 == 0 || (runs && b % 5 == 0) ? 2000 : 60);
    for (size_t i = 0; i < n; ++i) {
      std::string k = RandomKey(rng);
      if (rng() % 4 == 0) {
        ops.emplace_back(k, std::nullopt);
      } else {
        ops.emplace_back(k, "v" + std::to_string(b) + "." + std::to_string(i));
      }
    }
    if (runs) {
      for (size_t i = 0; i < n; ++i) {
        char k[32];
        std::snprintf(k, sizeof k, "U:%012llu", static_cast<unsigned long long>(++queued));
        ops.emplace_back(k, "q" + std::to_string(b));
      }
    }
    if (b % 3 != 0) {
      std::stable_sort(ops.begin(), ops.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    rocksdb::WriteBatch wb;
    for (const auto& [k, v] : ops) {
      if (v) {
        wb.Put(k, *v);
        latest[k] = *v;
      } else {
        wb.Delete(k);
        latest.erase(k);
      }
    }
    ASSERT_TRUE(write(wb, held).ok());
    if (b % 7 == 0) snaps.emplace_back(db_->GetSnapshot(), latest);
  }
  expectHolds(latest, nullptr, "latest");
  expectReads(latest, nullptr, rng, "latest");
  for (size_t i = 0; i < snaps.size(); ++i) {
    expectHolds(snaps[i].second, snaps[i].first, "snapshot " + std::to_string(i));
    expectReads(snaps[i].second, snaps[i].first, rng, "snapshot " + std::to_string(i));
    db_->ReleaseSnapshot(snaps[i].first);
  }
  db_.reset();
  open();
  expectHolds(latest, nullptr, "reopened");
  ASSERT_TRUE(db_->Flush(rocksdb::FlushOptions()).ok());
  expectHolds(latest, nullptr, "flushed");
  expectReads(latest, nullptr, rng, "flushed");
}

TEST_F(SortedMemtableTest, ReadsMatchAModelAtEverySnapshotThroughReopenAndFlush) {
  modelWrites(false, false);
}

// The same with each batch linked all at once, and with runs of new keys in order beside the
// others, so that the inserters of a batch meet at the ends of their stretches and take over
// parts of one another's.
TEST_F(SortedMemtableTest, HeldBatchesReadAsAModelAtEverySnapshot) { modelWrites(true, true); }

// The same with each batch linked in chunks on several threads at once: the chunks of a sorted
// batch meet at their ends, and those of a batch written unsorted (each chunk sorted on its own)
// cover the same stretches of keys, so that their links race for the same places.
TEST_F(SortedMemtableTest, BatchesLinkedOnSeveralThreadsReadAsAModelAtEverySnapshot) {
  linkers_ = std::make_unique<BatchLinkers>(3, 160);
  modelWrites(true, true);
}

// Many versions of few keys: a key's versions sort newest first, so a read at the latest
// sequence finds the last write, and one at an older snapshot the write it saw.
TEST_F(SortedMemtableTest, VersionsOfOneKeyReadAtTheirSnapshots) {
  std::vector<const rocksdb::Snapshot*> snaps;
  for (int i = 0; i < 500; ++i) {
    rocksdb::WriteBatch wb;
    wb.Put("a", "a" + std::to_string(i));
    wb.Put("hot", std::to_string(i));
    wb.Put("z", "z" + std::to_string(i));
    ASSERT_TRUE(db_->Write(rocksdb::WriteOptions(), &wb).ok());
    snaps.push_back(db_->GetSnapshot());
  }
  for (int i = 0; i < 500; i += 37) {
    rocksdb::ReadOptions ro;
    ro.snapshot = snaps[i];
    std::string v;
    ASSERT_TRUE(db_->Get(ro, "hot", &v).ok());
    EXPECT_EQ(v, std::to_string(i));
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
    it->SeekForPrev("m");
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->key().ToString(), "hot");
    EXPECT_EQ(it->value().ToString(), std::to_string(i));
    it->Prev();
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->value().ToString(), "a" + std::to_string(i));
  }
  for (const auto* s : snaps) db_->ReleaseSnapshot(s);
}

// Readers walk and read while the one writer inserts: each batch writes every key with the
// batch's number, so a snapshot (or one walk) that saw a batch half inserted would find two
// numbers, and a walk that lost a node would find fewer keys.
void SortedMemtableTest::readersSeeWholeBatches(bool held) {
  constexpr int kKeys = 300;
  auto key = [](int i) {
    char k[16];
    std::snprintf(k, sizeof k, "#:k%05d", (i * 7919) % 100000);
    return std::string(k);
  };
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(key(i));
  std::sort(keys.begin(), keys.end());
  auto writeAll = [&](int b) {
    rocksdb::WriteBatch wb;
    for (const std::string& k : keys) wb.Put(k, std::to_string(b));
    return write(wb, held).ok();
  };
  ASSERT_TRUE(writeAll(0));
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        const rocksdb::Snapshot* snap = db_->GetSnapshot();
        rocksdb::ReadOptions ro;
        ro.snapshot = snap;
        std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
        std::string first;
        int n = 0;
        for (r % 2 ? it->SeekToLast() : it->SeekToFirst(); it->Valid();
             r % 2 ? it->Prev() : it->Next()) {
          if (n++ == 0) first = it->value().ToString();
          if (it->value().ToString() != first) faults.fetch_add(1);
        }
        if (n != kKeys) faults.fetch_add(1);
        std::string v;
        if (!db_->Get(ro, keys[static_cast<size_t>(n) % keys.size()], &v).ok() || v != first) {
          faults.fetch_add(1);
        }
        db_->ReleaseSnapshot(snap);
      }
    });
  }
  for (int b = 1; b <= 400; ++b) ASSERT_TRUE(writeAll(b));
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
}

TEST_F(SortedMemtableTest, ReadersSeeWholeBatchesWhileTheWriterInserts) {
  readersSeeWholeBatches(false);
}

// A batch linked all at once is published whole too: its nodes are linked before the store
// publishes its sequence.
TEST_F(SortedMemtableTest, ReadersSeeWholeHeldBatches) { readersSeeWholeBatches(true); }

// And when its chunks are linked on several threads: the write waits for all of them.
TEST_F(SortedMemtableTest, ReadersSeeWholeBatchesLinkedOnSeveralThreads) {
  linkers_ = std::make_unique<BatchLinkers>(2, 32);
  readersSeeWholeBatches(true);
}

// A scope whose count is not its batch's: held nodes left when it ends are linked then, and
// inserts beyond the count one by one, before and after a held batch of the same memtable.
TEST_F(SortedMemtableTest, HeldCountsThatMissTheBatchLoseNothing) {
  Model want;
  auto batch = [&](int b, int n) {
    rocksdb::WriteBatch wb;
    for (int i = 0; i < n; ++i) {
      char k[32];
      std::snprintf(k, sizeof k, "#:k%05d", (i * 7919 + b) % 10007);
      wb.Put(k, std::to_string(b));
      want[k] = std::to_string(b);
    }
    return wb;
  };
  for (int b = 0; b < 6; ++b) {
    rocksdb::WriteBatch wb = batch(b, 500 + 100 * b);
    const size_t count = b % 2 == 0 ? wb.Count() + 50 : wb.Count() - 200;
    {
      BatchInsertScope scope(count);
      BatchInsertScope inner(3);  // does nothing
      ASSERT_TRUE(db_->Write(rocksdb::WriteOptions(), &wb).ok());
    }
    expectHolds(want, nullptr, "batch " + std::to_string(b));
  }
}

// Memtables flushed and freed one after another on the writing thread: each new one (often
// made where a freed one was) starts the thread's inserts from a position of its own, never from
// one left in a freed memtable, and nodes of every size keep their bytes (cut from the pieces of
// the arena one after another, filling them to their ends, or too large for one).
TEST_F(SortedMemtableTest, NodesOfEveryMemtableKeepTheirBytesAcrossFlushes) {
  std::mt19937_64 rng(7);
  Model want;
  for (int b = 0; b < 40; ++b) {
    rocksdb::WriteBatch wb;
    for (int i = 0; i < 300; ++i) {
      const std::string k = RandomKey(rng);
      const size_t size = rng() % 32 == 0  ? 16000 + rng() % 8000
                          : rng() % 8 == 0 ? 2000 + rng() % 6000
                                           : rng() % 40;
      const std::string v = std::to_string(b) + std::string(size, static_cast<char>('a' + i % 26));
      wb.Put(k, v);
      want[k] = v;
    }
    ASSERT_TRUE(write(wb, b % 2 == 0).ok());
    if (b % 3 == 2) {
      ASSERT_TRUE(db_->Flush(rocksdb::FlushOptions()).ok());
      expectHolds(want, nullptr, "flushed after batch " + std::to_string(b));
    }
  }
  expectHolds(want, nullptr, "last");
  expectReads(want, nullptr, rng, "last");
}

// Several writers insert at once, as the store in memory writes a batch's runs: each writes
// sorted batches of keys of its own, which lie between the other writers' keys of the same
// moment, so that nearly every link a writer makes races another writer's, with and without a
// batch's shared position. Every key is written once, so a lost link loses a key. Readers walk
// meanwhile and must find the keys in order and none of those written first missing; at the
// end every key is there, before and after a flush.
TEST_F(SortedMemtableTest, ConcurrentWritersLoseNoInsertAndKeepTheOrder) {
  db_.reset();
  opts_.memtable_factory = NewSortedInsertMemTableFactory();
  opts_.allow_concurrent_memtable_write = true;
  opts_.unordered_write = true;
  open();
  constexpr int kWriters = 4, kKeysEach = 250, kBatches = 120;
  auto key = [](int writer, int batch, int i) {
    char k[48];
    std::snprintf(k, sizeof k, "#:k%04d.%04d.%d", i, batch, writer);
    return std::string(k);
  };
  rocksdb::WriteOptions wo;
  wo.disableWAL = true;
  Model want;
  {
    rocksdb::WriteBatch first;
    for (int i = 0; i < kKeysEach; ++i) {
      first.Put(key(0, 0, i) + "-", "first");
      want[key(0, 0, i) + "-"] = "first";
    }
    ASSERT_TRUE(db_->Write(wo, &first).ok());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
      std::string last;
      int n = 0, firsts = 0;
      for (it->SeekToFirst(); it->Valid(); it->Next(), ++n) {
        if (n > 0 && !(last < it->key().ToString())) faults.fetch_add(1);
        last = it->key().ToString();
        if (it->value() == "first") ++firsts;
      }
      if (firsts != kKeysEach) faults.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        rocksdb::WriteBatch wb;
        for (int i = 0; i < kKeysEach; ++i) wb.Put(key(w, b, i), "v");
        rocksdb::WriteOptions o = wo;
        o.memtable_insert_hint_per_batch = b % 4 != 3;
        if (!db_->Write(o, &wb).ok()) faults.fetch_add(1);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(faults.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kKeysEach; ++i) want[key(w, b, i)] = "v";
    }
  }
  expectHolds(want, nullptr, "written");
  ASSERT_TRUE(db_->Flush(rocksdb::FlushOptions()).ok());
  expectHolds(want, nullptr, "flushed");
}

}  // namespace
}  // namespace kv::disk::lsm
