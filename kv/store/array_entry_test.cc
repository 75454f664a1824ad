/*
 * Exercises ArrayEntry on its own, without a database: insert ranges, ring writes, ring
 * compaction, and the field form used to store and replay an entry. The cursor ties these
 * together, since it holds the last index written and the next insert, the next ring slot and the
 * newest-items walk start from it. Contents flattens an entry into a string so one comparison
 * covers indexes, values and order. RingWrite repeats the per-value steps of a ring write, so
 * tests can build wrapped arrays by hand.
 */
#include "kv/store/array_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/store/config.h"

namespace kv::store {
namespace {

using Items = std::vector<std::optional<std::string>>;
using shared::record::Field;

std::string Contents(const ArrayEntry& e) {
  std::string out;
  e.Value().Each([&](uint64_t i, std::string_view v) {
    out += std::to_string(i) + "=" + std::string(v) + " ";
    return true;
  });
  return out;
}

// The index has to be computed before the cursor moves, because NextRingIndex steps on from the
// current cursor. With size 3 and the cursor at 2, the value lands on 0 and the cursor follows it
// there.
void RingWrite(ArrayEntry& e, uint64_t size, std::string_view v) {
  const uint64_t i = e.NextRingIndex(size);
  e.Value().Set(i, v);
  e.setCursor(i);
}

TEST(ArrayEntryTest, NewEntry) {
  ArrayEntry e;
  EXPECT_EQ(e.Type(), "array");
  EXPECT_FALSE(e.cursorSet());
  EXPECT_EQ(e.ringSize(), 0u);
  EXPECT_EQ(e.MemoryCost(), 40 + 88);
  EXPECT_EQ(e.MaxIndex(), 0u);
  EXPECT_EQ(e.NextInsertIndex(), 0u);
  EXPECT_TRUE(e.LastItems(3, true).empty());
}

TEST(ArrayEntryTest, InsertRanges) {
  ArrayEntry e;
  EXPECT_EQ(*e.InsertRange(3), (std::pair<uint64_t, uint64_t>{0, 2}));
  // An empty range has no last index to report, so asking for zero slots fails with the overflow
  // message.
  EXPECT_EQ(e.InsertRange(0).error().Message(), kErrInsertIndexOverflow);
  e.setCursor(9);  // a seek to 10
  EXPECT_EQ(*e.InsertRange(2), (std::pair<uint64_t, uint64_t>{10, 11}));
  e.setCursor(~uint64_t{0} - 2);
  // The cursor is 2^64 - 3, so the one free slot is 2^64 - 2, the highest index an insert may use.
  // Asking for two slots from here fails as a whole.
  EXPECT_EQ(*e.InsertRange(1), (std::pair<uint64_t, uint64_t>{~uint64_t{0} - 1, ~uint64_t{0} - 1}));
  EXPECT_EQ(e.InsertRange(2).error().Message(), kErrInsertIndexOverflow);
  e.setCursor(~uint64_t{0} - 1);
  EXPECT_EQ(e.InsertRange(1).error().Message(), kErrInsertIndexOverflow);
  // With the cursor on the last usable index there is no next slot, and NextInsertIndex answers 0,
  // as it does for a new entry.
  EXPECT_EQ(e.NextInsertIndex(), 0u);
}

TEST(ArrayEntryTest, RingAndLastItems) {
  ArrayEntry e;
  for (const char* v : {"a", "b", "c", "d"}) {
    ASSERT_FALSE(e.RingNeedsRework(3).has_value());
    RingWrite(e, 3, v);
  }
  // Four writes into three slots take indexes 0, 1, 2 and 0, so "d" replaces "a" and the cursor
  // ends at 0.
  EXPECT_EQ(e.cursor(), 0u);
  EXPECT_EQ(Contents(e), "0=d 1=b 2=c ");
  // The walk goes back from cursor 0 and wraps to the top, visiting 0, 2, 1 (d, c, b); the false
  // flag returns the same items oldest first.
  EXPECT_EQ(e.LastItems(3, false), (Items{"b", "c", "d"}));
  EXPECT_EQ(e.LastItems(3, true), (Items{"d", "c", "b"}));

  ArrayEntry sparse;
  sparse.Value().Set(5, "five");
  sparse.Value().Set(7, "seven");
  EXPECT_EQ(sparse.MaxIndex(), 8u);
  // No cursor was set, so the walk starts at the highest index, 7. The hole at 6 takes up a place
  // as an empty optional, and the answer stops at two items without reaching 5.
  EXPECT_EQ(sparse.LastItems(3, true), (Items{"seven", std::nullopt}));
}

TEST(ArrayEntryTest, RingReworkKeepsTheNewestRunAndTheExpiry) {
  ArrayEntry e;
  for (const char* v : {"0", "1", "2", "3", "4", "5", "6"}) RingWrite(e, 5, v);
  // Wrapped: indexes 0 and 1 are the newest (cursor 1), 2, 3, 4 older.
  ASSERT_EQ(e.cursor(), 1u);
  e.setTTL(std::chrono::hours(1));
  e.modTime(12345);
  const auto rework = e.RingNeedsRework(3);
  ASSERT_TRUE(rework.has_value());
  // The modulus is the old ring's span, 5, needed to step backwards across the wrap; keep is how
  // many of the newest values fit the new size.
  EXPECT_EQ(rework->modulus, 5u);
  EXPECT_EQ(rework->keep, 3u);
  auto r = e.RingRework(rework->modulus, rework->keep);
  // Going back from cursor 1 modulo 5 visits 1, 0, 4, holding "6", "5", "4". They are laid out
  // again from 0, oldest first.
  EXPECT_EQ(Contents(*r), "0=4 1=5 2=6 ");
  EXPECT_EQ(r->cursor(), 2u);
  // The fresh entry doesn't carry a ring size over; the code that performs the rework has to set
  // it.
  EXPECT_EQ(r->ringSize(), 0u);
  // The three kept values fill the new ring exactly, so the next write wraps to 0 and replaces the
  // oldest, "4".
  EXPECT_EQ(r->NextRingIndex(3), 0u);
  EXPECT_EQ(r->ModTime(), 12345);
  EXPECT_EQ(r->ExpirationTime(), e.ExpirationTime());
  EXPECT_NE(r->ExpirationTime(), std::chrono::system_clock::time_point::max());
  // A larger ring over a cursor inside the array is compacted too; an equal one is not.
  EXPECT_EQ(e.RingNeedsRework(5), std::nullopt);
  const auto grow = e.RingNeedsRework(8);
  ASSERT_TRUE(grow.has_value());
  // The new size is 8 but only five values exist, so keep is bounded by what the old ring holds.
  EXPECT_EQ(grow->keep, 5u);
  EXPECT_EQ(Contents(*e.RingRework(grow->modulus, grow->keep)), "0=2 1=3 2=4 3=5 4=6 ");
  // A gap ends the run.
  ArrayEntry g;
  g.Value().Set(0, "x");
  g.Value().Set(2, "y");
  g.setCursor(2);
  // From cursor 2 the step back reaches the unset index 1 and stops, so "x" at 0 is dropped even
  // though keep allows three.
  EXPECT_EQ(Contents(*g.RingRework(3, 3)), "0=y ");
  g.setCursor(0);  // the run wraps below 0 to the top: 0, then 2
  EXPECT_EQ(Contents(*g.RingRework(3, 3)), "0=y 1=x ");
}

TEST(ArrayEntryTest, FieldsRoundTripAndReplay) {
  Config config;
  ArrayEntry e;
  e.Value().Set(0, "");
  e.Value().Set(9223372036854775808ull, "big");
  e.setCursor(4);
  e.setRingSize(7);
  std::vector<record::RecordField> fields;
  e.forEachFieldValue([&](std::string_view n, std::string_view v) {
    fields.push_back({std::string(n), std::string(v)});
  });
  // Two fields for the cursor and ring size come first, then one for each set index; the empty
  // value at 0 still counts as set and gets its own field.
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].k, "P");
  EXPECT_EQ(fields[1].k, "S");
  ArrayEntry back;
  ASSERT_TRUE(back.setFieldValues(fields).ok());
  EXPECT_EQ(Contents(back), Contents(e));
  EXPECT_EQ(back.cursor(), 4u);
  EXPECT_EQ(back.ringSize(), 7u);
  EXPECT_EQ(back.MaxIndex(), 9223372036854775809ull);
  EXPECT_EQ(back.MemoryCost(), e.MemoryCost());

  ASSERT_TRUE(back.applyFieldUpdate(Field::FieldDelete("k", "P"), config).ok());
  // Deleting the cursor field returns the cursor to the unset state rather than to index 0, which
  // is a valid position.
  EXPECT_FALSE(back.cursorSet());
  ASSERT_TRUE(back.applyFieldUpdate(Field::FieldDelete("k", "S"), config).ok());
  EXPECT_EQ(back.ringSize(), 0u);
  ASSERT_TRUE(back.applyFieldUpdate(Field::FieldDelete("k", ArrayIndexName(0)), config).ok());
  ASSERT_TRUE(back.applyFieldUpdate(Field::FieldSet("k", ArrayIndexName(3), "v"), config).ok());
  EXPECT_EQ(Contents(back), "3=v 9223372036854775808=big ");
  EXPECT_EQ(back.applyFieldUpdate(Field::MainValue("k", "x"), config).error().Message(),
            kUnexpectedArrayField);
  EXPECT_FALSE(back.applyFieldUpdate(Field::FieldSet("k", "abc", "v"), config).ok());
  // The cursor field's value must itself be an encoded index, so arbitrary text is refused just as
  // the malformed name "abc" is.
  EXPECT_FALSE(back.applyFieldUpdate(Field::FieldSet("k", "P", "short"), config).ok());
  std::vector<record::RecordField> bad = {{"xy", "v"}};
  EXPECT_FALSE(back.setFieldValues(bad).ok());

  auto d = std::static_pointer_cast<ArrayEntry>(back.Duplicate());
  EXPECT_EQ(Contents(*d), Contents(back));
  // Writing index 1 to the copy and finding it unset in the source shows that Duplicate doesn't
  // share the array.
  d->Value().Set(1, "only in the copy");
  EXPECT_FALSE(back.Value().Get(1).has_value());
  std::vector<std::string> names;
  ASSERT_TRUE(back.ForEachField([&](std::string_view n, auto) {
                    names.emplace_back(n);
                    return base::Status();
                  })
                  .ok());
  // Only the two index names appear, as the cursor and ring size were deleted above; they come in
  // ascending index order.
  EXPECT_EQ(names,
            (std::vector<std::string>{ArrayIndexName(3), ArrayIndexName(9223372036854775808ull)}));
}

}  // namespace
}  // namespace kv::store
