/*
 * Round-trips each job kind through encode and decode with its expected size, then feeds decode
 * malformed records and compares the error text.
 */
#include "kv/vector/engine/spann/maintenance_job.h"

#include <gtest/gtest.h>

namespace kv::vector::engine::spann {
namespace {

TEST(MaintenanceJobTest, StoredForms) {
  struct Case {
    MaintenanceJob job;
    // The tag and posting id take 1 + 8 = 9 bytes. A reassignment adds a 4-byte count, giving 13,
    // and with centroids a 4-byte dimension, giving 17 before the floats.
    size_t bytes;
  };
  const Case cases[] = {
      {{JobKind::kSplit, 5, {}}, 9},
      {{JobKind::kMerge, 6, {}}, 9},
      {{JobKind::kCompact, 7, {}}, 9},
      {{JobKind::kReassign, 8, {}}, 13},
      {{JobKind::kReassign, 9, {{1, 2, 3}, {4, 5, 6}}}, 17 + 4 * 2 * 3},
  };
  for (const Case& c : cases) {
    Bytes b = c.job.encode();
    EXPECT_EQ(b.size(), c.bytes);
    auto d = MaintenanceJob::decode(b);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, c.job);
  }
  Bytes split = MaintenanceJob{JobKind::kSplit, 1, {}}.encode();
  // The posting id is stored low byte first, unlike the big-endian ids in record keys.
  EXPECT_EQ(split, (Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(MaintenanceJobTest, DecodeErrors) {
  Bytes reassign = MaintenanceJob{JobKind::kReassign, 9, {{1, 2}}}.encode();
  // Dropping one byte leaves 7 for two floats that need 8, so the size check fails before a float
  // is read.
  Bytes short_reassign(reassign.begin(), reassign.end() - 1);
  Bytes long_split = MaintenanceJob{JobKind::kSplit, 1, {}}.encode();
  long_split.push_back(0);
  struct Case {
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, "truncated record"},
      {{1, 0, 0}, "truncated record"},
      {long_split, "maintenance job has trailing bytes"},
      {{3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "truncated record"},
      {short_reassign, "truncated record"},
      {{9, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown maintenance job"},
      // A count of 2^32 - 1 centroids of 4 floats fails before anything is reserved.
      {{3, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0}, "truncated record"},
      {{3, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       "maintenance job has too many centroids"},
  };
  for (const Case& c : cases) {
    auto d = MaintenanceJob::decode(c.bytes);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().detail(), c.text);
  }
}

}  // namespace
}  // namespace kv::vector::engine::spann
