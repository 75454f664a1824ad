/*
 * Checks that a record's updates tell an empty field name from no field, and that byte sizes count
 * string bytes only.
 */
#include "kv/record/record.h"

#include <gtest/gtest.h>

namespace kv::record {
namespace {

TEST(RecordTest, ToUpdatesKeepsAbsentAndEmptyApart) {
  Record r{7, "k", "main", {}};
  std::vector<Field> u = r.ToUpdates();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_TRUE(u[0].IsMainValue());
  EXPECT_EQ(u[0].seq, 7u);

  r.fields = {{"", "v1"}, {"f", ""}};
  // The const form ran above on a record without fields; this call takes the rvalue form, which
  // leaves r's strings moved from.
  u = std::move(r).ToUpdates();
  ASSERT_EQ(u.size(), 3u);
  ASSERT_TRUE(u[1].field.has_value());
  EXPECT_EQ(*u[1].field, "");  // present and empty, never absent
  EXPECT_TRUE(u[1].IsFieldSet());
  ASSERT_TRUE(u[2].value.has_value());
  EXPECT_EQ(*u[2].value, "");
  EXPECT_EQ(u[2].seq, 7u);
  EXPECT_EQ(u[0].value, "main");
}

TEST(RecordTest, ByteSizes) {
  EXPECT_EQ(Field::KeyDelete("abc").ByteSize(), 3u);
  EXPECT_TRUE(Field::KeyDelete("abc").IsKeyDelete());
  EXPECT_EQ(Field::FieldSet("k", "ff", "vvv").ByteSize(), 6u);
  Record r{0, "key", "val", {{"a", "bb"}, {"", "c"}}};
  // Key 3, value 3, then 1 + 2 for the first field and 0 + 1 for the second; seq adds nothing.
  EXPECT_EQ(r.ByteSize(), 3u + 3u + 3u + 1u);
  Field empty_value = Field::MainValue("k", "");
  EXPECT_FALSE(empty_value.IsKeyDelete());  // an empty value is a write, not a delete
}

}  // namespace
}  // namespace kv::record
