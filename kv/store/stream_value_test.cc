// Stream ids, the stored encodings of a stream value and its pending entries, the recent-entry
// cache and the consumer-group rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kv/store/config.h"
#include "kv/store/stream_cache.h"
#include "kv/store/stream_entry.h"
#include "kv/store/stream_group.h"
#include "kv/store/stream_id.h"

namespace kv::store {
namespace {

using shared::record::Field;
// The largest value of either id part. One more than this has to carry from the sequence into the
// time part, or fail when both parts are full.
constexpr uint64_t kMax = UINT64_MAX;

// Shorthand for the disk form in expected values. The form itself is checked against a literal and
// against snprintf in the disk form test, so the other tests may rely on it.
std::string D(uint64_t ms, uint64_t seq) { return FormatDiskStreamId(ms, seq); }

// Wraps the field texts in a shared pointer to a constant vector, the form in which the cache
// takes them.
StreamFields F(std::vector<std::string> v) {
  return std::make_shared<const std::vector<std::string>>(std::move(v));
}

std::string Text(const base::Error& e) { return e.ToString(); }

// ---- ids ----

TEST(StreamIdTest, ParsesBothFormsAndRefusesMalformedParts) {
  // The second argument is the sequence used when the text has none: 5 becomes 5-0 with 0 and
  // 5-18446744073709551615 with kMax. It is ignored when a sequence is given, and leading zeros
  // are accepted, so 007-01 is 7-1.
  EXPECT_EQ(*ParseStreamId("5", 0), (StreamId{5, 0}));
  EXPECT_EQ(*ParseStreamId("5", kMax), (StreamId{5, kMax}));
  EXPECT_EQ(*ParseStreamId("007-01", kMax), (StreamId{7, 1}));
  struct Case {
    const char* text;
    const char* error;
  };
  // The message names the part that failed and quotes that part only, not the whole id. Signs,
  // spaces and hexadecimal are syntax errors. 18446744073709551616 is 2^64, one above the largest
  // part, and gets the range error instead. A third part fails the id as a whole, with no part
  // named.
  for (const Case& c : std::vector<Case>{
           {"5-", "ERR invalid sequence part of stream id : parsing \"\": invalid syntax"},
           {"-5", "ERR invalid time part of stream id : parsing \"\": invalid syntax"},
           {"", "ERR invalid time part of stream id : parsing \"\": invalid syntax"},
           {"+5", "ERR invalid time part of stream id : parsing \"+5\": invalid syntax"},
           {" 5", "ERR invalid time part of stream id : parsing \" 5\": invalid syntax"},
           {"0x10", "ERR invalid time part of stream id : parsing \"0x10\": invalid syntax"},
           {"18446744073709551616-0",
            "ERR invalid time part of stream id : parsing \"18446744073709551616\": value out of "
            "range"},
           {"1-2-3", "ERR invalid stream id"},
       }) {
    auto r = ParseStreamId(c.text, 0);
    // Stops the test at a wrongly accepted text, because the next line reads error(), which only a
    // failed result has.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(Text(r.error()), c.error) << c.text;
  }
  // The complete form takes no default sequence, so a lone time part is refused with the same text
  // as a third part.
  EXPECT_EQ(Text(ParseCompleteStreamId("5").error()), "ERR invalid stream id");
  EXPECT_EQ(Text(ParseCompleteStreamId("1-2-3").error()), "ERR invalid stream id");
  EXPECT_EQ(*ParseCompleteStreamId("18446744073709551615-18446744073709551615"),
            (StreamId{kMax, kMax}));
}

TEST(StreamIdTest, XAddIdsAndGeneration) {
  // A missing sequence means 0 here and is not generated; only a star in the sequence place sets
  // auto_seq.
  auto a = *ParseStreamIdForXAdd("5");
  EXPECT_EQ(a.id, (StreamId{5, 0}));
  EXPECT_FALSE(a.auto_seq);
  EXPECT_TRUE(ParseStreamIdForXAdd("5-*")->auto_seq);
  // Unlike ParseStreamId, this parser accepts a third part and drops it: 1-2-3 is read as 1-2.
  // Callers depend on the difference, so the two must not be merged.
  EXPECT_EQ(ParseStreamIdForXAdd("1-2-3")->id, (StreamId{1, 2}));
  EXPECT_FALSE(ParseStreamIdForXAdd("5-x").ok());
  // A star is refused as the time part when a sequence follows it.
  EXPECT_FALSE(ParseStreamIdForXAdd("*-5").ok());

  // The arguments are the last id's time and sequence, then the clock. With the clock equal to or
  // behind the last time, the sequence goes up (10-4 gives 10-5 at 10 and at 3), so ids keep
  // growing when the clock steps back. A later clock starts at sequence 0.
  EXPECT_EQ(*generateId(10, 4, 10), (StreamId{10, 5}));
  EXPECT_EQ(*generateId(10, 4, 3), (StreamId{10, 5}));
  EXPECT_EQ(*generateId(10, 4, 11), (StreamId{11, 0}));
  // A full sequence carries into the time part even though the clock still says 10. With both
  // parts full no larger id exists, and the call fails.
  EXPECT_EQ(*generateId(10, kMax, 10), (StreamId{11, 0}));
  EXPECT_EQ(Text(generateId(kMax, kMax, 0).error()), kStreamIdExhaustedText);
}

TEST(StreamIdTest, DiskFormOrdersAsIdsAndConverts) {
  // A letter D, twenty digits, a hyphen and twenty digits make 42 bytes, whatever the numbers are.
  EXPECT_EQ(D(7, 1), "D00000000000000000007-00000000000000000001");
  EXPECT_EQ(D(7, 1).size(), kDiskStreamIdLen);
  // Zero padding makes byte order equal to numeric order. Unpadded, the text 9 would sort after
  // 10.
  EXPECT_LT(D(9, kMax), D(10, 0));
  // The value for no id sorts below the zero id, so comparisons of disk forms need no special case
  // for it.
  EXPECT_LT(std::string(kNoStreamId), ZeroDiskStreamId());
  // Both the reply form and the disk form are accepted. The second argument stands in for a
  // missing sequence before the step is taken, so 5 with 0 gives 5-1, not 5-0. A full sequence
  // carries: 5-18446744073709551615 is followed by 6-0.
  EXPECT_EQ(*NextDiskStreamId("5-3", 0), D(5, 4));
  EXPECT_EQ(*NextDiskStreamId(D(5, 3), 0), D(5, 4));
  EXPECT_EQ(*NextDiskStreamId("5-18446744073709551615", 0), D(6, 0));
  EXPECT_EQ(*NextDiskStreamId("5", 0), D(5, 1));
  // Nothing is stored at or after the successor of the largest id.
  EXPECT_GT(*NextDiskStreamId(D(kMax, kMax), 0), D(kMax, kMax));
  // The mirror of the successor: 5-0 borrows from the time part and gives 4 with the largest
  // sequence. Nothing precedes 0-0, so the answer is a bare D, which as a prefix of every disk id
  // sorts before all of them.
  EXPECT_EQ(*PreviousDiskStreamId("5-3", 0), D(5, 2));
  EXPECT_EQ(*PreviousDiskStreamId("5-0", 0), D(4, kMax));
  EXPECT_EQ(*PreviousDiskStreamId("0-0", 0), "D");
  EXPECT_EQ(*PreviousDiskStreamId("5", kMax), D(5, kMax - 1));
  EXPECT_EQ(*DiskStreamIdToResponseStreamId(ZeroDiskStreamId()), "0-0");
  EXPECT_EQ(*DiskStreamIdToResponseStreamId(D(kMax, 3)), "18446744073709551615-3");
  // An empty disk id is an error with its own text, not 0-0. The group test at the end meets the
  // same text through Info.
  EXPECT_EQ(Text(DiskStreamIdToResponseStreamId("").error()), kEmptyDiskStreamIdText);
  EXPECT_EQ(*StreamIdToDiskStreamId("5-3"), D(5, 3));
  EXPECT_EQ(Text(StreamIdToDiskStreamId("5").error()), "ERR invalid stream id");
  // Every part width, both parts, against the plain decimal form (zero-padded to twenty).
  for (uint64_t v :
       {uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{99}, uint64_t{100}, uint64_t{101},
        uint64_t{1000}, uint64_t{12345678}, uint64_t{123456789}, uint64_t{100000000000},
        uint64_t{1734567890123}, uint64_t{1234567890123456}, uint64_t{12345678901234567},
        uint64_t{9999999999999999999u}, uint64_t{10000000000000000000u}, kMax}) {
    // Twenty digits and the terminating zero need 21 bytes.
    char want[24];
    // The cast matches the llu format, since uint64_t may be unsigned long on some platforms.
    std::snprintf(want, sizeof(want), "%020llu", static_cast<unsigned long long>(v));
    EXPECT_EQ(D(v, v), "D" + std::string(want) + "-" + want) << v;
    EXPECT_EQ(D(v, 7), "D" + std::string(want) + "-00000000000000000007") << v;
    EXPECT_EQ(FormatStreamId(v, v), std::to_string(v) + "-" + std::to_string(v));
    EXPECT_EQ(*DiskStreamIdToResponseStreamId(D(v, 7)), std::to_string(v) + "-7");
    // The reply form copied from the disk form, into strings longer and shorter than it.
    for (auto [ms, seq] : {std::pair{v, v}, std::pair{v, uint64_t{7}}, std::pair{uint64_t{7}, v}}) {
      // The longest reply form is 41 bytes (20 + 1 + 20), so 64 bytes always have to shrink and
      // the empty string has to grow. Leftover x characters would show up in the comparison.
      for (std::string out : {std::string(), std::string(64, 'x')}) {
        AssignStreamIdOfDisk(out, D(ms, seq).data());
        EXPECT_EQ(out, std::to_string(ms) + "-" + std::to_string(seq));
      }
    }
  }
}

// ---- stored encodings ----

TEST(StreamEncodingTest, EntryValues) {
  std::string v;
  // The value is a lead byte 4, then for each text a four-byte little-endian length and its bytes:
  // 1 + 2 * (4 + 1) = 11.
  ASSERT_TRUE(FieldsToStreamValue(v, {"a", "1"}).ok());
  // The explicit size keeps the embedded zero bytes, at which a plain literal would end. The
  // literal is split before the letter a and the digit 1 because a hexadecimal escape would
  // otherwise take them in as further digits.
  EXPECT_EQ(v, std::string("\x04\x01\x00\x00\x00"
                           "a\x01\x00\x00\x00"
                           "1",
                           11));
  EXPECT_EQ(*StreamValueToFields(v), (std::vector<std::string>{"a", "1"}));
  std::string empty;
  ASSERT_TRUE(FieldsToStreamValue(empty, {}).ok());
  // No fields leave just the lead byte, which reads back as an empty list and not as an error.
  EXPECT_EQ(empty, "\x04");
  EXPECT_TRUE(StreamValueToFields(empty)->empty());
  // Lead byte 2 marks two-byte lengths, giving 1 + 2 * (2 + 1) = 7 bytes. It has to stay readable
  // although the writer above produces lead byte 4.
  EXPECT_EQ(*StreamValueToFields(std::string("\x02\x01\x00"
                                             "a\x01\x00"
                                             "1",
                                             7)),
            (std::vector<std::string>{"a", "1"}));
  // Corrupt values are refused without reading past their end.
  EXPECT_EQ(Text(StreamValueToFields("\x07").error()), kStreamUnexpectedSize);
  // The length claims nine bytes where one is left. The empty value after it lacks even the lead
  // byte.
  EXPECT_FALSE(StreamValueToFields(std::string("\x04\x09\x00\x00\x00x", 6)).ok());
  EXPECT_FALSE(StreamValueToFields("").ok());
}

TEST(StreamEncodingTest, MetaHeadAndPendingRecords) {
  const std::string z = ZeroDiskStreamId();
  // A maximum deleted id still at zero is left out: the three items read back as the same head.
  EXPECT_EQ(toStreamMetaHeadValue(z, z, 0, z), z + " " + z + " 0");
  // The order is last trimmed id, top id, length, largest deleted id, with single spaces between
  // them.
  EXPECT_EQ(toStreamMetaHeadValue(z, D(3, 0), 2, D(2, 0)), z + " " + D(3, 0) + " 2 " + D(2, 0));
  // D(0, 1) is the smallest id that must be written out. An empty id is not the zero id: it is
  // written as an empty fourth part and comes back empty. The length of -5 shows that negative
  // counts survive the round trip.
  for (const std::string& max_deleted : {z, D(2, 0), D(0, 1), std::string()}) {
    auto h = fromStreamMetaHeadValue(toStreamMetaHeadValue(D(1, 2), D(3, 4), -5, max_deleted));
    ASSERT_TRUE(h.ok()) << max_deleted;
    EXPECT_EQ(h->lastTrimmed, D(1, 2));
    EXPECT_EQ(h->top, D(3, 4));
    EXPECT_EQ(h->len, -5);
    EXPECT_EQ(h->maxDeleted, max_deleted);
  }
  // Appended after what the buffer holds, whatever room it has.
  std::string out = "kept";
  appendStreamMetaHeadValue(out, D(1, 2), D(3, 4), 1234567890123, z);
  EXPECT_EQ(out, "kept" + D(1, 2) + " " + D(3, 4) + " 1234567890123");
  out.reserve(1000);
  appendStreamMetaHeadValue(out, "", D(9, 9), 5, "");
  // The space before D(9, 9) follows the empty first id, and the space after 5 precedes the empty
  // fourth one. Empty parts keep their separators, so the parts stay countable.
  EXPECT_EQ(out, "kept" + D(1, 2) + " " + D(3, 4) + " 1234567890123 " + D(9, 9) + " 5 ");
  // Assigned over what the buffer holds, longer, shorter or of the same size.
  for (const std::string& before :
       {std::string(300, 'x'), std::string(3, 'x'), toStreamMetaHeadValue(z, z, 9, z),
        toStreamMetaHeadValue(z, z, 9, D(1, 1))}) {
    // With three parts the head is 87 bytes (42 + 1 + 42 + 1 + 1), with four it is 130. The last
    // two buffers have exactly these sizes, so each result is once written over a buffer of its
    // own size and once over one of the other.
    for (const std::string& max_deleted : {z, D(2, 0)}) {
      std::string v = before;
      assignStreamMetaHeadValue(v, D(1, 2), D(3, 4), 7, max_deleted);
      EXPECT_EQ(v, toStreamMetaHeadValue(D(1, 2), D(3, 4), 7, max_deleted)) << before.size();
    }
  }
  auto three = *fromStreamMetaHeadValue(z + " " + D(5, 1) + " 7");
  EXPECT_EQ(three.len, 7);
  // A head of three items gets the zero id as its largest deleted id, which is why the writer may
  // leave that id out.
  EXPECT_EQ(three.maxDeleted, z);
  EXPECT_EQ(Text(fromStreamMetaHeadValue("a b").error()), kStreamMetaHeadError);
  EXPECT_FALSE(fromStreamMetaHeadValue("a b c d e").ok());

  auto key = *toStreamGroupPELKeyV2("g", "c", z);
  // Three lead bytes, a length and a byte each for group and consumer (5 + 5), then a length and
  // the 42 bytes of the id (4 + 42) make 59. The 2a in the prefix below is the low byte of that
  // 42.
  EXPECT_EQ(key.size(), 59u);
  EXPECT_EQ(key.substr(0, 15), std::string("AR\x04\x01\x00\x00\x00g\x01\x00\x00\x00"
                                           "c\x2a\x00",
                                           15));
  // The parser expects the key without its leading A, so the text it is given starts at R.
  auto k = *fromStreamGroupPELKeyV2(std::string_view(key).substr(1));
  EXPECT_EQ(k.group, "g");
  EXPECT_EQ(k.consumer, "c");
  EXPECT_EQ(k.id, z);
  std::vector<std::string> a1{"a", "1"};
  // Four bytes of delivery count, eight of delivery time in milliseconds, both little-endian, then
  // the fields in the same encoding as an entry value: 4 + 8 + 11 = 23.
  auto val = *toStreamGroupPELValueV2(1, 1700000000000, &a1);
  EXPECT_EQ(val, std::string("\x01\x00\x00\x00\x00\x68\xe5\xcf\x8b\x01\x00\x00\x04\x01\x00\x00"
                             "\x00"
                             "a\x01\x00\x00\x00"
                             "1",
                             23));
  // A null field list adds one byte to the 12 of count and time. It is how a record says that it
  // holds no fields.
  EXPECT_EQ(toStreamGroupPELValueV2(1, 0, nullptr)->size(), 13u);
  // The count takes four bytes, so 2^32 is stored as its low 32 bits and reads back as 0.
  EXPECT_EQ(
      fromStreamGroupPELValueV2(*toStreamGroupPELValueV2(4294967296LL, 0, nullptr))->deliveries, 0);
  // The first version is plain text split at spaces: count, time, then the fields.
  auto v1 = fromStreamGroupPELValueV1("2 1700000000000 a 1");
  EXPECT_EQ(v1.deliveries, 2);
  EXPECT_EQ(v1.lastDelivery, 1700000000000);
  EXPECT_EQ(v1.fields, a1);
  // The key breaks off inside its first length, and the five bytes of the value cannot hold the 12
  // of count and time.
  EXPECT_FALSE(fromStreamGroupPELKeyV2("R\x04\x05").ok());
  EXPECT_FALSE(fromStreamGroupPELValueV2("short").ok());
}

TEST(StreamEntryTest, NewStreamFieldsLoadAndReplay) {
  StreamEntry e;
  EXPECT_EQ(e.MemoryCost(), 276);
  std::vector<std::string> names;
  e.forEachFieldValue([&](std::string_view n, std::string_view) { names.emplace_back(n); });
  // A new stream still writes these two fields, in this order, so that an empty stream exists in
  // storage.
  EXPECT_EQ(names, (std::vector<std::string>{"AH", "AI"}));

  // A load takes no entry data. Searching backwards from position 0 can match only at the start,
  // so just the beginning of the message is compared.
  std::vector<record::RecordField> bad{{"D" + D(1, 0), "x"}};
  StreamEntry loaded;
  EXPECT_EQ(loaded.setFieldValues(bad).error().Message().rfind(kStreamDataOnLoad, 0), 0u);

  // Records of a group arrive in any order and fill the group whenever they come.
  const std::string pel = *toStreamGroupPELKeyV2("g", "c", D(1, 0));
  std::vector<std::string> fv{"f", "v"};
  std::vector<record::RecordField> fields{
      {pel, *toStreamGroupPELValueV2(2, 1000, &fv)},
      {"AFg", "-1"},
      {"AGg", D(1, 0)},
      {"AH", ZeroDiskStreamId() + " " + D(3, 0) + " 2 " + D(2, 0)},
      {"AI", "3"},
  };
  StreamEntry s;
  // The pending record comes first on purpose: it has to create group g before the AF and AG
  // fields bring the group's own state.
  ASSERT_TRUE(s.setFieldValues(fields).ok());
  EXPECT_EQ(s.Value().len, 2);
  EXPECT_EQ(s.Value().lastWriteTime, 3u);
  EXPECT_EQ(s.Value().entriesAdded, 3);
  EXPECT_EQ(s.Value().maxDeletedStreamId, D(2, 0));
  const StreamGroup& g = s.Value().groups.at("g");
  EXPECT_EQ(g.entriesRead, -1);
  EXPECT_EQ(g.lastDeliveredId, D(1, 0));
  ASSERT_EQ(g.consumers.at("c").size(), 1u);
  EXPECT_EQ(g.consumers.at("c")[0].deliveries, 2);
  // The pending record costs 56 + 24 and 21 for each of its two one-byte texts (20 + 1). The 42
  // bytes of texts are what the fieldless replay below takes off, leaving 80.
  EXPECT_EQ(s.cost(), 116 + GroupCost("g") + ConsumerCost("c") + 56 + 24 + 2 * 21);

  // The AF value must be a number, and a bad one fails the whole load.
  std::vector<record::RecordField> bad_af{{"AFg", "x"}};
  EXPECT_FALSE(StreamEntry().setFieldValues(bad_af).ok());

  // Replay: a record without fields drops them; one with fields never brings them back.
  Config cfg;
  cfg.SetDefaults();
  ASSERT_TRUE(
      s.applyFieldUpdate(Field::FieldSet("k", pel, *toStreamGroupPELValueV2(3, 2000, nullptr)), cfg)
          .ok());
  EXPECT_FALSE(s.Value().groups.at("g").consumers.at("c")[0].held());
  EXPECT_EQ(s.cost(), 116 + GroupCost("g") + ConsumerCost("c") + 80);
  ASSERT_TRUE(
      s.applyFieldUpdate(Field::FieldSet("k", pel, *toStreamGroupPELValueV2(4, 3000, &fv)), cfg)
          .ok());
  EXPECT_FALSE(s.Value().groups.at("g").consumers.at("c")[0].held());
  // Entry fields go to the cache; their deletion leaves it.
  std::string ev;
  ASSERT_TRUE(FieldsToStreamValue(ev, fv).ok());
  ASSERT_TRUE(s.applyFieldUpdate(Field::FieldSet("k", D(3, 0), ev), cfg).ok());
  // On replay an entry field is not refused as it is on load, because the cache can take it.
  EXPECT_EQ(s.Value().cache.size(), 1);
  ASSERT_TRUE(s.applyFieldUpdate(Field::FieldDelete("k", D(3, 0)), cfg).ok());
  EXPECT_EQ(s.Value().cache.size(), 0);
  // A negative cap turns caching off: the update still succeeds, but the entry is not kept.
  cfg.StreamCacheCap = -1;
  ASSERT_TRUE(s.applyFieldUpdate(Field::FieldSet("k", D(4, 0), ev), cfg).ok());
  EXPECT_EQ(s.Value().cache.size(), 0);
  // Removing the pending record removes its consumer; removing AG removes the group.
  ASSERT_TRUE(s.applyFieldUpdate(Field::FieldDelete("k", pel), cfg).ok());
  EXPECT_TRUE(s.Value().groups.at("g").consumers.empty());
  ASSERT_TRUE(s.applyFieldUpdate(Field::FieldDelete("k", "AGg"), cfg).ok());
  // AFg goes after its group is already gone; this must neither fail nor bring the group back.
  ASSERT_TRUE(s.applyFieldUpdate(Field::FieldDelete("k", "AFg"), cfg).ok());
  EXPECT_TRUE(s.Value().groups.empty());
  // The cost is back at that of a stream without groups, so each charge made for the group, the
  // consumer, the pending record and the cached entry was taken off again.
  EXPECT_EQ(s.cost(), 116);

  // A copy shares no changeable state and starts with an empty cache.
  StreamEntry src;
  ASSERT_TRUE(src.setFieldValues(fields).ok());
  auto copy = std::static_pointer_cast<StreamEntry>(src.Duplicate());
  // Clearing the copy's consumers would empty the source's too if the two shared the group's
  // state.
  copy->Value().groups.at("g").consumers.clear();
  EXPECT_EQ(src.Value().groups.at("g").consumers.size(), 1u);
  EXPECT_EQ(copy->Value().groups.at("g").lastDeliveredId, D(1, 0));
}

// The ids of the meta head are kept in place when they have the disk form's size; a text of
// another size read from storage is written back as it was read, by the value and its copies.
TEST(StreamEntryTest, MetaHeadIdsOfAnySizeAreWrittenBackAsRead) {
  // Returns the meta head as the entry would write it. The text is copied out because the view is
  // only handed to the callback.
  auto head_of = [](const StreamEntry& e) {
    std::string head;
    e.forEachFieldValue([&](std::string_view n, std::string_view v) {
      if (n == kStreamMetaHead) head = std::string(v);
    });
    return head;
  };
  // One byte, the 42 bytes of the disk form, and 50 bytes: a size below, at and above that of the
  // in-place storage.
  for (const std::string& trimmed : {std::string("D"), D(7, 1), std::string(50, '9')}) {
    const std::string head = trimmed + " " + D(9, 0) + " 3 " + D(8, 2);
    std::vector<record::RecordField> fields{{"AH", head}};
    StreamEntry s;
    ASSERT_TRUE(s.setFieldValues(fields).ok()) << trimmed;
    EXPECT_EQ(s.Value().lastTrimmed, trimmed);
    EXPECT_EQ(head_of(s), head);
    auto copy = std::static_pointer_cast<StreamEntry>(s.Duplicate());
    EXPECT_EQ(head_of(*copy), head);
    // A disk id set later replaces a text of another size, in the copy only.
    copy->Value().lastTrimmed = D(9, 0);
    EXPECT_EQ(copy->Value().lastTrimmed, D(9, 0));
    EXPECT_EQ(s.Value().lastTrimmed, trimmed);
  }
}

// ---- cache ----

TEST(StreamCacheTest, RingGrowsEvictsAndAnswersCompletely) {
  StreamCache c;
  // The ring starts at 8 slots and doubles when full, up to the cap of 512. Sizes are checked
  // right at and right after a doubling, at 8 and 9 and at 16 and 17.
  for (uint64_t i = 1; i <= 1000; ++i) {
    c.Add(D(i, 0), F({"f", "v"}), 512, 1 << 30);
    if (i == 8 || i == 9 || i == 16 || i == 17) {
      EXPECT_EQ(c.cap(), i <= 8 ? 8 : i <= 16 ? 16 : 32) << i;
    }
  }
  EXPECT_EQ(c.size(), 512);
  EXPECT_EQ(c.cap(), 512);
  // The last 512 of 1000 ids remain, so the oldest is 1000 - 512 + 1 = 489.
  EXPECT_EQ(c.OldestId(), D(489, 0));
  bool complete = false;
  // The range starts below the oldest cached id, where entries may have been evicted. The cache
  // cannot vouch for it and says so through complete; starting at 489 it can.
  c.GetEntries(D(488, 0), "", 0, 0, &complete);
  EXPECT_FALSE(complete);
  auto all = c.GetEntries(D(489, 0), "", 0, 0, &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.front().Id, "489-0");
  EXPECT_EQ(all.back().Id, "1000-0");
  // Each item costs 122, plus 20 for each of its two texts, plus their two bytes: 164.
  EXPECT_EQ(c.cost(), 512 * (122 + 2 * 20 + 2));
  // Above every cached id: complete and empty.
  EXPECT_TRUE(c.GetEntries(D(2000, 0), "", 0, 0, &complete).empty());
  EXPECT_TRUE(complete);
  EXPECT_EQ(c.GetEntries(D(489, 0), "", 0, 1, &complete).size(), 1u);
  // Both ends of the range are included: 489, 490 and 491.
  EXPECT_EQ(c.GetEntries(D(489, 0), D(491, 0), 0, 0, &complete).size(), 3u);
  // The reverse read starts at the upper end, so a count of 2 yields the newest two. The ends are
  // still passed lower first.
  auto rev = c.GetEntriesRev(D(995, 0), D(1000, 0), 2, 0, &complete);
  ASSERT_EQ(rev.size(), 2u);
  EXPECT_EQ(rev[0].Id, "1000-0");
  // An empty upper end means no bound in the forward read, but here it makes the answer
  // incomplete.
  c.GetEntriesRev(D(995, 0), "", 0, 0, &complete);
  EXPECT_FALSE(complete);
}

TEST(StreamCacheTest, HolesBudgetsShrinkAndReclaim) {
  StreamCache c;
  for (uint64_t i = 1; i <= 3; ++i) c.Add(D(i, 0), F({"f", "v"}), 3, 1 << 20);
  c.Add(D(4, 0), F({"f", "v"}), 3, 1 << 20);
  EXPECT_EQ(c.OldestId(), D(2, 0));
  // Deleting from the middle leaves a hole: the size drops to 2 while the ring keeps its 3 slots.
  // The two ids after it are not held and must change nothing.
  c.Delete(D(3, 0));
  c.Delete(D(1, 0));  // older than the cache
  c.Delete(D(9, 0));  // not cached
  EXPECT_EQ(c.size(), 2);
  EXPECT_EQ(c.cap(), 3);
  bool complete = false;
  // Holes are skipped, and ids come in the disk form, unlike those of GetEntries.
  auto ids = c.GetIds(D(2, 0), "", 0, &complete);
  EXPECT_EQ(ids, (std::vector<std::string>{D(2, 0), D(4, 0)}));

  // An item above the budget empties the cache; the next smaller one is cached alone.
  c.Add(D(5, 0), F({std::string(1000, 'x')}), 3, 500);
  EXPECT_EQ(c.size(), 0);
  c.Add(D(6, 0), F({"a"}), 3, 500);
  EXPECT_EQ(c.size(), 1);
  // A cap of 0 drops the items and the ring itself.
  c.Add(D(7, 0), F({"a"}), 0, 500);
  EXPECT_EQ(c.size(), 0);
  EXPECT_EQ(c.cap(), 0);

  StreamCache s;
  for (uint64_t i = 1; i <= 300; ++i) s.Add(D(i, 0), F({"f"}), 512, 1 << 30);
  // Lowering the cap from 512 to 100 on an add moves the newest items into a smaller ring: 301 -
  // 100 + 1 = 202 is the oldest left, and their order must survive the move.
  s.Add(D(301, 0), F({"f"}), 100, 1 << 30);
  EXPECT_EQ(s.size(), 100);
  EXPECT_EQ(s.cap(), 100);
  EXPECT_EQ(s.OldestId(), D(202, 0));
  auto tail = s.GetEntries(D(202, 0), "", 0, 0, &complete);
  ASSERT_EQ(tail.size(), 100u);
  EXPECT_EQ(tail.back().Id, "301-0");
  // Asking for more than the cache holds empties it.
  s.ReclaimMemory(s.cost() + 1);
  EXPECT_EQ(s.size(), 0);
  EXPECT_EQ(s.cost(), 0);
}

// ---- groups ----

TEST(StreamGroupTest, EntriesReadAndLag) {
  // The arguments are the group's start id, the stream's top id and the entries added. The number
  // read is known only at the ends: 0 from the zero id and all 10 from the top. A start in between
  // gives -1, which means unknown.
  EXPECT_EQ(StreamGroup::New(ZeroDiskStreamId(), ZeroDiskStreamId(), 0).entriesRead, 0);
  EXPECT_EQ(StreamGroup::New(D(10, 0), D(10, 0), 10).entriesRead, 10);
  EXPECT_EQ(StreamGroup::New(ZeroDiskStreamId(), D(10, 0), 10).entriesRead, 0);
  EXPECT_EQ(StreamGroup::New(D(5, 0), D(10, 0), 10).entriesRead, -1);

  StreamGroup g = StreamGroup::New(ZeroDiskStreamId(), D(10, 0), 10);
  g.entriesRead = 5;
  std::vector<StreamReadEntry> three{{"1-0", nullptr}, {"2-0", nullptr}, {"3-0", nullptr}};
  // A known count moves on by the entries delivered, 5 + 3 = 8, and the last id is kept in disk
  // form although the entries carry reply ids.
  ASSERT_TRUE(g.onDeliver(three, D(10, 0), 10).ok());
  EXPECT_EQ(g.entriesRead, 8);
  EXPECT_EQ(g.lastDeliveredId, D(3, 0));
  g.entriesRead = -1;
  // Delivering the top id makes an unknown count known again, since everything added has then been
  // passed.
  ASSERT_TRUE(g.onDeliver({{"10-0", nullptr}}, D(10, 0), 10).ok());
  EXPECT_EQ(g.entriesRead, 10);
  g.entriesRead = 5;
  // 5 + 1 = 6 exceeds the 4 entries ever added, so the count cannot be right and becomes unknown.
  ASSERT_TRUE(g.onDeliver({{"9-0", nullptr}}, D(10, 0), 4).ok());
  EXPECT_EQ(g.entriesRead, -1);
  EXPECT_FALSE(g.onDeliver({{"x", nullptr}}, D(10, 0), 4).ok());

  // The last delivered id is 9-0. Only a deletion above it concerns entries the group has yet to
  // read, and only that returns true.
  EXPECT_FALSE(g.onDelete({D(9, 0)}));
  EXPECT_TRUE(g.onDelete({D(10, 0)}));

  StreamGroup r;
  r.lastDeliveredId = D(1, 0);
  r.entriesRead = 7;
  r.consumers["b"] = {{D(1, 0), 1, 1000, nullptr}, {D(2, 0), 1, 3000, nullptr}};
  r.consumers["B"] = {};
  r.consumers["a"] = {{D(3, 0), 1, 2000, nullptr}};
  GroupInfo info;
  ASSERT_TRUE(r.Info("grp", 10, &info).ok());
  // The lag is 10 added minus 7 read. Consumers without pending entries are still listed, in byte
  // order, so B comes before a and b. The seen time is the latest delivery among a consumer's
  // pending entries.
  EXPECT_EQ(info.Lag, 3);
  EXPECT_EQ(info.PelCount, 3);
  ASSERT_EQ(info.Consumers.size(), 3u);
  EXPECT_EQ(info.Consumers[0].Name, "B");
  EXPECT_EQ(info.Consumers[1].Name, "a");
  EXPECT_EQ(info.Consumers[2].SeenTime, 3000);
  // An unknown consumer is no error: it was seen at 0, so its idle time is the whole of the given
  // clock, 5000.
  ConsumerInfo none = r.consumerInfo("nobody", 5000);
  EXPECT_EQ(none.IdleMs, 5000);
  EXPECT_EQ(none.SeenTime, 0);
  r.entriesRead = -1;
  ASSERT_TRUE(r.Info("grp", 10, &info).ok());
  EXPECT_EQ(info.Lag, -1);
  StreamGroup unnamed;
  // A group that never got an id has an empty one, which cannot be turned into the reply form, so
  // Info fails.
  EXPECT_EQ(Text(unnamed.Info("x", 0, &info).error()), kEmptyDiskStreamIdText);
}

}  // namespace
}  // namespace kv::store
