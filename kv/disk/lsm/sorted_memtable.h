// The memtable of the LSM store, on disk and in memory: a skip list ordered as RocksDB's
// internal keys over the bytewise comparator (user key ascending, then sequence and type
// descending), with that order compared inline.
//
// RocksDB's own skip list reaches its key order through two virtual calls per comparison (the
// memtable's key comparator, then the user comparator) and a length decode of both keys; the
// store's commit thread spends most of its time in those comparisons while it inserts a batch.
// Here the key being inserted is decoded once and each node's key is compared as 8-byte words.
// Every insert starts from where the last one ended (the store writes each batch sorted by key),
// climbing only as far as the new key needs, as RocksDB's insert with a hint does.
//
// Readers never lock. One writer (the store on disk) links each level with a plain store; with
// concurrent memtable writes (the store in memory, which writes a batch's runs side by side)
// each level is linked by a compare-and-swap, and each writing thread keeps its own last
// position (a batch written with RocksDB's per-batch hint, the hint's).
// Only for a column family whose comparator is the bytewise one. The memtable is in memory
// only: the table and log files are the same as with RocksDB's.
//
// A batch the one writer inserts may be linked all at once instead (BatchInsertScope): its
// nodes are allocated and filled as RocksDB adds them, and linked when the last one is added,
// with several searches for their places under way at a time, so that the cache misses of one
// search (each step of a search in a large memtable is one) overlap those of the others.
#pragma once

#include <cstddef>
#include <memory>

namespace rocksdb {
class MemTableRepFactory;
}

namespace kv::disk::lsm {

// `one_writer`: only one thread at a time allocates the memtable's nodes (a store without
// concurrent memtable writes), which lets the memtable cut them from larger pieces of its arena.
std::shared_ptr<rocksdb::MemTableRepFactory> NewSortedInsertMemTableFactory(
    bool one_writer = false);

// Threads that link a held batch's nodes (BatchInsertScope) beside the thread that adds them: a
// batch of at least two chunks of `chunk` nodes is handed to them a chunk at a time as its nodes
// are added, each chunk linked on one thread with compare-and-swap links (as concurrent writers
// link), and the adding thread links the last chunk itself, then any chunk no helper has taken
// yet, and waits for the ones under way before the batch's write goes on. So the batch is
// linked, as before, before the store publishes its sequence, and a helper that is late to
// wake never holds it back longer than linking everything itself would. The commit thread of the
// store on disk does every memtable insert of every batch, and linking was over a third of its
// time. Thread-safe: one adding thread at a time is the use (the store's memtable inserts are
// made by one thread at a time); others only wait longer.
class BatchLinkers {
 public:
  static constexpr size_t kChunk = 4096;
  explicit BatchLinkers(size_t threads, size_t chunk = kChunk);
  ~BatchLinkers();
  BatchLinkers(const BatchLinkers&) = delete;
  BatchLinkers& operator=(const BatchLinkers&) = delete;

  struct Impl;

 private:
  friend class BatchInsertScope;
  std::unique_ptr<Impl> impl_;
};

// While it lives, the next `entries` inserts the calling thread makes into one memtable of this
// kind without concurrent memtable writes (the entries of the one store batch the thread is
// about to write) are held back and linked together as the last one is added. The store
// publishes a batch's sequence only after all its entries are inserted, so no reader looks for
// them before; the searches for their places overlap (see above). Inserts the thread makes
// beyond `entries`, and those into another memtable, are linked one by one as usual; nodes still
// held when the scope ends (a write that failed midway) are linked then. Scopes do not nest:
// an inner one does nothing.
class BatchInsertScope {
 public:
  // With `linkers`, a batch of enough entries is linked by them too (BatchLinkers).
  explicit BatchInsertScope(size_t entries, BatchLinkers* linkers = nullptr);
  ~BatchInsertScope();
  BatchInsertScope(const BatchInsertScope&) = delete;
  BatchInsertScope& operator=(const BatchInsertScope&) = delete;

 private:
  bool active_ = false;
};

}  // namespace kv::disk::lsm
