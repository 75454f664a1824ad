// The updates behind testdata/written_before.mdb, a B+tree file kept from an earlier build of
// this store: its tests open that file and read it back against the same updates written
// afresh. Every kind of stored name is there: the empty key, a key of one zero byte, a key and
// a field name long enough to be kept as a digest, a collection's fields, an internal companion
// key with fixed-width entry names, overwrites, a field delete and a key delete.
#pragma once

#include <string>
#include <vector>

#include "kv/disk/database.h"
#include "kv/disk/test_updates.h"

namespace kv::disk::btree::fixture {

// Main values of collections begin with 'C': the only ones whose fields are read.
inline bool HasFields(std::string_view v) { return !v.empty() && v[0] == 'C'; }

// The batches, in the order applied; then SetNumber("n1", 42).
inline std::vector<std::vector<Field>> Batches() {
  using namespace testing_updates;
  const std::string long_key = "long:" + std::string(600, 'k');
  const std::string long_field = "lf:" + std::string(400, 'f');
  const std::string companion = std::string(InternalKeyPrefix()) + "stream";
  std::vector<Field> first{
      Main(1, "", "empty key"),
      Main(2, std::string(1, '\0'), "zero byte"),
      Main(3, "alpha", "one"),
      Main(4, long_key, "long value"),
      Main(5, "hash", "C-hash"),
      FieldSet(6, "hash", "", "empty field"),
      FieldSet(7, "hash", "f1", "v1"),
      FieldSet(8, "hash", "f2", "v2"),
      FieldSet(9, "hash", long_field, "long field value"),
      Main(10, "stream", "C-stream"),
      Main(11, companion, "C-meta"),
      FieldSet(12, companion, "0000000000000001-0000000000000000", "e1"),
      FieldSet(13, companion, "0000000000000002-0000000000000000", "e2"),
      Main(14, "gone", "C-gone"),
      FieldSet(15, "gone", "x", "y"),
      Main(16, std::string(InternalKeyPrefix()) + "gone", "companion of gone"),
  };
  std::vector<Field> second{
      Main(17, "alpha", "two, longer"),
      Field::FieldDelete("hash", "f1"),
      Del(19, "gone"),
      FieldSet(20, companion, "0000000000000003-0000000000000000", "e3"),
      Main(21, "beta", std::string(3000, 'b')),
  };
  second[1].seq = 18;
  return {first, second};
}

}  // namespace kv::disk::btree::fixture
