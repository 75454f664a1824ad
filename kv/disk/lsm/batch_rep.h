// Puts and deletes of the default column family appended to a RocksDB write batch in bulk,
// straight into its bytes: the records are laid out as WriteBatch::Put and WriteBatch::Delete
// lay them out (the write-ahead log's format), and the batch is then as one built by those
// calls. A batch of tens of thousands of writes spent more in those calls (a save point, a
// column-family lookup, a size check, four appends and a count update per write) than in
// filling its bytes.
//
// Not thread-safe: one thread builds a batch, as with WriteBatch itself.
#pragma once

#include <rocksdb/write_batch.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace kv::disk::lsm {

class BatchRep {
 public:
  // The bytes of a put of `value` under `key`, and of a delete of `key`.
  static size_t PutBytes(std::string_view key, std::string_view value) {
    return 1 + VarintBytes(key.size()) + key.size() + VarintBytes(value.size()) + value.size();
  }
  static size_t DeleteBytes(std::string_view key) {
    return 1 + VarintBytes(key.size()) + key.size();
  }
  // Writes a put or a delete at `w`, which has room for its bytes; returns the end.
  static char* Put(char* w, std::string_view key, std::string_view value) {
    *w++ = kTypeValue;
    w = Piece(w, key);
    return Piece(w, value);
  }
  static char* Delete(char* w, std::string_view key) {
    *w++ = kTypeDeletion;
    return Piece(w, key);
  }

  // Appends `count` records of `bytes` bytes in all to `wb`, written by fill(char* start),
  // which returns their end. Every record must be a put or a delete (Put, Delete above); the
  // batch's summary of what it holds is worked out again when it is asked for.
  template <typename Fill>
  static void Append(rocksdb::WriteBatch& wb, uint32_t count, size_t bytes, const Fill& fill) {
    std::string& rep = wb.*RepOf();
    const size_t at = rep.size();
    rep.resize(at + bytes);
    char* end = fill(rep.data() + at);
    rep.resize(static_cast<size_t>(end - rep.data()));
    uint32_t n;
    std::memcpy(&n, rep.data() + kCountAt, 4);
    n = FromLittle(n) + count;
    n = FromLittle(n);
    std::memcpy(rep.data() + kCountAt, &n, 4);
    // A batch made from its bytes works out its summary (puts, deletes, range deletes...) when
    // asked; the one kept from the calls before would leave these records out.
    wb = rocksdb::WriteBatch(std::move(rep));
  }

 private:
  static constexpr char kTypeDeletion = 0x0;
  static constexpr char kTypeValue = 0x1;
  // The batch's bytes start with its 8-byte sequence and 4-byte count, little-endian.
  static constexpr size_t kCountAt = 8;

  // The batch's bytes are a protected member; a pointer to it, taken in a class derived from
  // the batch, reaches them in any batch.
  struct Access : rocksdb::WriteBatch {
    static std::string rocksdb::WriteBatch::*Rep() { return &Access::rep_; }
  };
  static std::string rocksdb::WriteBatch::*RepOf() { return Access::Rep(); }

  static uint32_t FromLittle(uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
    return v;
  }
  static size_t VarintBytes(size_t v) {
    size_t n = 1;
    while (v >= 128) {
      v >>= 7;
      ++n;
    }
    return n;
  }
  static char* Piece(char* w, std::string_view s) {
    uint32_t v = static_cast<uint32_t>(s.size());
    while (v >= 128) {
      *w++ = static_cast<char>(v | 128);
      v >>= 7;
    }
    *w++ = static_cast<char>(v);
    if (!s.empty()) std::memcpy(w, s.data(), s.size());
    return w + s.size();
  }
};

}  // namespace kv::disk::lsm
