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
// each level is linked by a compare-and-swap, and each batch keeps its own last position.
// Only for a column family whose comparator is the bytewise one. The memtable is in memory
// only: the table and log files are the same as with RocksDB's.
#pragma once

#include <memory>

namespace rocksdb {
class MemTableRepFactory;
}

namespace kv::disk::lsm {

std::shared_ptr<rocksdb::MemTableRepFactory> NewSortedInsertMemTableFactory();

}  // namespace kv::disk::lsm
