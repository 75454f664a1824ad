// The set, sorted-set, hash and stream payloads: the bytes the writers produce, the foreign
// encodings the reader takes, and round trips through both.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kv/rdb/format.h"
#include "kv/rdb/hash.h"
#include "kv/rdb/reader.h"
#include "kv/rdb/set.h"
#include "kv/rdb/stream.h"
#include "kv/rdb/verify.h"
#include "kv/rdb/writer.h"
#include "kv/rdb/zset.h"

namespace kv::rdb {
namespace {

// Pushing byte by byte keeps embedded zeros, which a string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Wraps a block as an RDB string, a length and then the bytes: the form in which packed encodings
// sit inside a payload.
std::string plain(const std::string& s) {
  Writer w(8, 1 << 20);
  EXPECT_TRUE(w.WriteString(s).ok());
  return std::string(w.GetBuffer());
}

// A listpack of string elements in the 6-bit form (each shorter than 64 bytes).
std::string listpack(const std::vector<std::string>& items, uint16_t count) {
  // The total-size field stays zero. The tests read such blocks with success, so the walker does
  // not rely on it.
  std::string lp(4, '\0');
  lp.push_back(static_cast<char>(count & 0xFF));
  lp.push_back(static_cast<char>(count >> 8));
  for (const std::string& s : items) {
    // A longer text would spill into the two bits that mark this form.
    lp.push_back(static_cast<char>(0x80 | s.size()));
    lp += s;
    // The back length covers the header byte and the text; at 64 or less it fits one byte.
    lp.push_back(static_cast<char>(s.size() + 1));
  }
  lp.push_back(static_cast<char>(0xFF));
  return lp;
}

// The total size and tail offset stay zero, and so does the previous-entry length in front of each
// entry, which matters only for walking backwards. Entries must be shorter than 64 bytes, as their
// size byte doubles as the encoding.
std::string ziplist(const std::vector<std::string>& entries, uint16_t count) {
  std::string z(8, '\0');
  z.push_back(static_cast<char>(count & 0xFF));
  z.push_back(static_cast<char>(count >> 8));
  for (const std::string& e : entries) {
    z.push_back(0);
    z.push_back(static_cast<char>(e.size()));
    z += e;
  }
  z.push_back(static_cast<char>(0xFF));
  return z;
}

// Everything the reader hands on, as text.
class Kinds final : public ValueHandler {
 public:
  std::vector<std::string> got;
  std::vector<StreamConsumerGroup> groups;
  std::vector<std::string> calls;
  // Starts at a value no test expects, so a missing ending call cannot pass for a count of 0.
  uint64_t ending = ~uint64_t{0};

  ElementFn SetEntryHandler(std::string_view) override {
    // Records the request for the callback itself, which is the one trace an empty set leaves.
    calls.push_back("set");
    // The callbacks hold this, so the Kinds object must outlive the read.
    return [this](std::string_view m) {
      got.emplace_back(m);
      return base::Ok();
    };
  }
  ZsetFn ZsetEntryHandler(std::string_view) override {
    return [this](std::string_view m, double s) {
      // NaN gets a fixed spelling, since the library may print it with a sign.
      got.push_back(std::string(m) + "=" + (std::isnan(s) ? "nan" : std::to_string(s)));
      return base::Ok();
    };
  }
  void HandleZsetEnding(std::string_view, uint64_t n) override { ending = n; }
  PairFn HashEntryHandler(std::string_view) override {
    return [this](std::string_view f, std::string_view v) {
      got.push_back(std::string(f) + "=" + std::string(v));
      return base::Ok();
    };
  }
  HashExpFn HashWithExpEntryHandler(std::string_view) override {
    return [this](std::string_view f, std::string_view v, TimePoint t) {
      // Back to milliseconds, so a field without expiry shows as @0.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
      got.push_back(std::string(f) + "=" + std::string(v) + "@" + std::to_string(ms.count()));
      return base::Ok();
    };
  }
  StreamEntryFn StreamEntryHandler(std::string_view) override {
    return [this](const StreamEntry& e) {
      std::string s = std::to_string(e.ID.Millis) + "-" + std::to_string(e.ID.Seq);
      for (const std::string& v : e.Value) s += " " + v;
      got.push_back(s);
      return base::Ok();
    };
  }
  StreamGroupFn StreamGroupHandler(std::string_view) override {
    return [this](const StreamConsumerGroup& g) {
      // Keeps a copy, so the tests can look into the group after the read has ended.
      groups.push_back(g);
      return base::Ok();
    };
  }
  void HandleStreamEnding(std::string_view, uint64_t n) override { ending = n; }
};

// The body goes in without version and checksum. The final 0 leaves the sizes unlimited.
base::Status read(const std::string& body, Kinds& k) { return ReadValue("k", body, k, 0); }

TEST(SetPayload, FormsAndWriter) {
  Kinds empty;
  // A count of 0 is accepted here, and the handler is still asked for its callback.
  ASSERT_TRUE(read(bytes({kTypeSet, 0}), empty).ok());
  EXPECT_EQ(empty.calls, std::vector<std::string>{"set"});
  EXPECT_TRUE(empty.got.empty());

  Kinds is;
  // An intset: element width 2, count 2, then the elements low byte first, FF FF for -1 and 07 00
  // for 7.
  ASSERT_TRUE(read(std::string(1, kTypeSetIntset) +
                       plain(bytes({2, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0x07, 0x00})),
                   is)
                  .ok());
  EXPECT_EQ(is.got, (std::vector<std::string>{"-1", "7"}));

  Kinds lp;
  ASSERT_TRUE(read(std::string(1, kTypeSetListpack) + plain(listpack({"a", "bc"}, 2)), lp).ok());
  EXPECT_EQ(lp.got, (std::vector<std::string>{"a", "bc"}));

  // 70 bytes no longer fit the 6-bit length, so the second member exercises the two-byte form.
  std::vector<std::string> members{"x", std::string(70, 'y')};
  Writer w(8, 1 << 20);
  ASSERT_TRUE(WriteSetValue(w, 2, [&](size_t i) -> std::string_view { return members[i]; }).ok());
  // Compares the start by hand; the long member is checked by reading the payload back.
  EXPECT_EQ(std::string(w.GetBuffer()).substr(0, 4), bytes({kTypeSet, 2, 1, 'x'}));
  Kinds back;
  ASSERT_TRUE(read(std::string(w.GetBuffer()), back).ok());
  EXPECT_EQ(back.got, members);
}

TEST(ZsetPayload, FormsAndWriter) {
  // Type 3: the three special score bytes and a score text.
  Kinds text;
  // A score byte of 253, 254 or 255 stands for NaN, plus or minus infinity; any other is the
  // length of the text behind it, here 3 for 1.5.
  ASSERT_TRUE(
      read(bytes({kTypeZset, 4, 1, 'a', 253, 1, 'b', 254, 1, 'c', 255, 1, 'd', 3, '1', '.', '5'}),
           text)
          .ok());
  EXPECT_EQ(text.got, (std::vector<std::string>{"a=nan", "b=inf", "c=-inf", "d=1.500000"}));
  EXPECT_EQ(text.ending, 4u);
  Kinds bad;
  // The score has length 2, but its text is no number; the parser's own message must come through.
  EXPECT_EQ(read(bytes({kTypeZset, 1, 1, 'a', 2, '1', 'x'}), bad).error().ToString(),
            "parsing \"1x\": invalid syntax");

  // Type 5 as the writer lays it out.
  std::vector<std::string_view> m{"a"};
  std::vector<double> s{1.5};
  Writer w(8, 1 << 20);
  ASSERT_TRUE(WriteZsetValue(w, m, s).ok());
  // The score is a raw double, low byte first: 1.5 is 0x3FF8000000000000.
  EXPECT_EQ(std::string(w.GetBuffer()),
            bytes({kTypeZset2, 0x01, 0x01, 'a', 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  Kinds five;
  ASSERT_TRUE(read(std::string(w.GetBuffer()), five).ok());
  EXPECT_EQ(five.got, std::vector<std::string>{"a=1.500000"});
  // Two scores for one member must be refused with an error.
  std::vector<double> two{1, 2};
  EXPECT_EQ(WriteZsetValue(w, m, two).error().ToString(),
            "elements and scores must be of the same length");

  // Ziplist and listpack pairs: the ending counts pairs.
  Kinds zl;
  // The header counts 4 entries, which make 2 pairs.
  ASSERT_TRUE(
      read(std::string(1, kTypeZsetZiplist) + plain(ziplist({"a", "1", "b", "-2.5"}, 4)), zl).ok());
  EXPECT_EQ(zl.got, (std::vector<std::string>{"a=1.000000", "b=-2.500000"}));
  EXPECT_EQ(zl.ending, 2u);
  Kinds lp;
  // 0xFFFF in the count field means that the number of elements is unknown, so the walker has to
  // go on to the end byte and count for itself.
  ASSERT_TRUE(
      read(std::string(1, kTypeZsetListpack) + plain(listpack({"m", "3"}, 0xFFFF)), lp).ok());
  EXPECT_EQ(lp.got, std::vector<std::string>{"m=3.000000"});
  EXPECT_EQ(lp.ending, 1u);
}

TEST(HashPayload, FormsAndWriter) {
  // Type 24: base 1000, t = 1 is Unix 1000 ms, t = 0 no expiry.
  Kinds meta;
  ASSERT_TRUE(read(bytes({kTypeHashMetadata,
                          0xE8,
                          0x03,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          2,
                          1,
                          1,
                          'a',
                          1,
                          '1',
                          0,
                          1,
                          'b',
                          1,
                          '2'}),
                   meta)
                  .ok());
  // An offset of 0 bypasses the base: b has no expiry, where the plain formula would give 999.
  EXPECT_EQ(meta.got, (std::vector<std::string>{"a=1@1000", "b=2@0"}));

  // The writer: a field expiring at 5000 ms is written as 5001 (0x53 0x89); none as 0.
  HashField fields[] = {{"f", "v", 5000}, {"g", "w", 0}};
  Writer w(8, 1 << 20);
  ASSERT_TRUE(WriteHashWithMetadata(w, fields).ok());
  // 5001 is 0x1389; the two-byte length form sets 0x40 in the high byte, which gives 0x53 0x89.
  // The eight zeros after the type are the base time.
  EXPECT_EQ(std::string(w.GetBuffer()), bytes({kTypeHashMetadata,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               2,
                                               0x53,
                                               0x89,
                                               1,
                                               'f',
                                               1,
                                               'v',
                                               0,
                                               1,
                                               'g',
                                               1,
                                               'w'}));
  Kinds back;
  ASSERT_TRUE(read(std::string(w.GetBuffer()), back).ok());
  EXPECT_EQ(back.got, (std::vector<std::string>{"f=v@5000", "g=w@0"}));
  Writer w4(8, 1 << 20);
  // The same fields without their expiries: the 5000 of f leaves no trace in type 4.
  ASSERT_TRUE(WriteHashValue(w4, fields).ok());
  EXPECT_EQ(std::string(w4.GetBuffer()), bytes({kTypeHash, 2, 1, 'f', 1, 'v', 1, 'g', 1, 'w'}));

  // Type 25: triples, the expiry text 0 meaning none.
  Kinds ex;
  // The eight zeros are the leading time, which the reader skips. Unlike type 24, the text 5000 is
  // the expiry itself.
  ASSERT_TRUE(read(std::string(1, kTypeHashListpackEx) + std::string(8, '\0') +
                       plain(listpack({"a", "1", "0", "b", "2", "5000"}, 6)),
                   ex)
                  .ok());
  EXPECT_EQ(ex.got, (std::vector<std::string>{"a=1@0", "b=2@5000"}));
  // An expiry beyond what a time point holds is held at its end instead of overflowing.
  Kinds far;
  // The text is the largest int64, taken as milliseconds; expiryAt cuts it to 9223372036854 before
  // converting.
  ASSERT_TRUE(read(std::string(1, kTypeHashListpackEx) + std::string(8, '\0') +
                       plain(listpack({"a", "1", "9223372036854775807"}, 3)),
                   far)
                  .ok());
  EXPECT_EQ(far.got, std::vector<std::string>{"a=1@" + std::to_string(INT64_MAX / 1000000)});
  Kinds exbad;
  EXPECT_EQ(read(std::string(1, kTypeHashListpackEx) + std::string(8, '\0') +
                     plain(listpack({"a", "1", "soon"}, 3)),
                 exbad)
                .error()
                .ToString(),
            "parsing \"soon\": invalid syntax");

  // Zipmap, ziplist and listpack pairs.
  Kinds zm, zl, lp;
  // A zipmap: count 1, length and name, then the value's length, a byte for the unused space
  // behind it (0), the value and the end byte.
  ASSERT_TRUE(
      read(std::string(1, kTypeHashZipmap) + plain(bytes({1, 1, 'a', 1, 0, 'b', 0xFF})), zm).ok());
  EXPECT_EQ(zm.got, std::vector<std::string>{"a=b"});
  ASSERT_TRUE(read(std::string(1, kTypeHashZiplist) + plain(ziplist({"f", "v"}, 2)), zl).ok());
  EXPECT_EQ(zl.got, std::vector<std::string>{"f=v"});
  ASSERT_TRUE(read(std::string(1, kTypeHashListpack) + plain(listpack({"f", "v"}, 2)), lp).ok());
  EXPECT_EQ(lp.got, std::vector<std::string>{"f=v"});
}

// ---- streams ----

StreamPendingEntry pending(uint64_t ms, uint64_t seq, int64_t at, uint64_t count) {
  StreamPendingEntry p;
  // Only the id is set, not the fields: a pending record is stored without them, and the reader
  // takes them from the stream's entries.
  p.Entry.ID = {ms, seq};
  p.DeliveryTime = at;
  p.DeliveryCount = count;
  return p;
}

std::string written(const Stream& s) {
  Writer w(8, 1 << 20);
  EXPECT_TRUE(WriteStreamValue(w, s).ok());
  return std::string(w.GetBuffer());
}

TEST(StreamPayload, WriterBytes) {
  Stream empty;
  empty.LastID = {5, 1};
  // After the type come 0 nodes, length 0, the last id 5-1 and 0 groups, so an empty stream keeps
  // its last id.
  EXPECT_EQ(written(empty), bytes({kTypeStreamListpacks, 0, 0, 5, 1, 0}));

  // One node per entry: the master id, then the 12 elements 1, 0, 2, "color", "size", 0,
  // 2, 0, 0, "red", "big", 5 and the end byte.
  Stream one;
  one.Entries.push_back({{1, 2}, {"color", "red", "size", "big"}});
  one.Length = 1;
  one.LastID = {1, 2};
  std::string b = written(one);
  std::string want =
      bytes({kTypeStreamListpacks, 1, 16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2});
  // One node, keyed by a 16-byte string: the id 1-2 as two 8-byte numbers, high byte first.
  ASSERT_EQ(b.substr(0, want.size()), want);
  // The writer puts even small numbers in the 16-bit form; the back length is 3, one type byte and
  // two value bytes.
  auto i16 = [](int v) { return bytes({0xF1, v, 0, 3}); };
  // Strings take the 32-bit length form whatever their size, so the back length is the text plus
  // 5.
  auto str = [](const std::string& s) {
    return bytes({0xF0, static_cast<int>(s.size()), 0, 0, 0}) + s +
           std::string(1, static_cast<char>(s.size() + 5));
  };
  // In order: 1 live and 0 deleted entries, 2 master fields with their names, and a closing 0.
  // Then comes the entry: flag 2 (same fields as the master), both id differences 0, the values,
  // and 5 for the elements the entry takes before this count.
  std::string elements = i16(1) + i16(0) + i16(2) + str("color") + str("size") + i16(0) + i16(2) +
                         i16(0) + i16(0) + str("red") + str("big") + i16(5) + bytes({0xFF});
  // The 6 added bytes are the listpack header: a 4-byte total and a 2-byte count. Here the total
  // is 72 + 6 = 78.
  const uint64_t total = elements.size() + 6;
  std::string lp = bytes({static_cast<int>(total), 0, 0, 0, 12, 0}) + elements;
  // The node's length is in the 9-byte form, although 78 would fit in two bytes.
  std::string len = bytes({0x81, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(total)});
  EXPECT_EQ(b.substr(want.size(), len.size() + lp.size()), len + lp);
  // What follows the node: length 1, last id 1-2 and no groups.
  EXPECT_EQ(b.substr(want.size() + len.size() + lp.size()), bytes({1, 1, 2, 0}));

  Stream odd;
  // Three items leave the name "b" without a value, which the writer must refuse.
  odd.Entries.push_back({{1, 1}, {"a", "1", "b"}});
  Writer w(8, 1 << 20);
  EXPECT_EQ(WriteStreamValue(w, odd).error().ToString(), std::string(kErrOddStreamEntry));
}

TEST(StreamPayload, GroupsRoundTrip) {
  Stream s;
  s.Entries.push_back({{1, 0}, {"a", "1"}});
  s.Entries.push_back({{3, 0}, {"b", "2", "c", "3"}});
  s.Length = 2;
  s.LastID = {4, 0};
  StreamConsumerGroup g;
  g.Name = "g";
  g.LastID = {3, 0};
  // c1 lists its ids out of order; 2-0 was deleted while pending; both consumers list 3-0.
  StreamConsumer c1{"c1", 0, 0, {pending(3, 0, 30, 2), pending(1, 0, 10, 1), pending(2, 0, 20, 1)}};
  StreamConsumer c2{"c2", 0, 0, {pending(3, 0, 40, 5)}};
  g.Consumers = {c1, c2};
  s.Groups.push_back(g);
  std::string body = written(s);

  Kinds k;
  // The second read runs only if the assertion fails, so k is not filled twice on the normal path.
  ASSERT_TRUE(read(body, k).ok()) << read(body, k).error();
  EXPECT_EQ(k.got, (std::vector<std::string>{"1-0 a 1", "3-0 b 2 c 3"}));
  EXPECT_EQ(k.ending, 2u);
  ASSERT_EQ(k.groups.size(), 1u);
  const StreamConsumerGroup& back = k.groups[0];
  EXPECT_EQ(back.Name, "g");
  EXPECT_EQ(back.LastID.Millis, 3u);
  // Type 15 has no field for this counter, so it reads back as 0.
  EXPECT_EQ(back.EntriesRead, 0);
  ASSERT_EQ(back.Consumers.size(), 2u);
  const auto& p1 = back.Consumers[0].PendingEntries;
  ASSERT_EQ(p1.size(), 3u);
  // The ids come back in ascending order, whatever order the consumer listed them in.
  EXPECT_EQ(p1[0].Entry.ID.Millis, 1u);
  // These fields were not in the pending record; the reader joined them from entry 1-0 of the
  // stream.
  EXPECT_EQ(p1[0].Entry.Value, (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(p1[1].Entry.ID.Millis, 2u);
  // No entry 2-0 exists to take fields from, yet the pending record and its delivery time survive.
  EXPECT_TRUE(p1[1].Entry.Value.empty());
  EXPECT_EQ(p1[1].DeliveryTime, 20);
  // One PEL record per id: the later consumer's.
  EXPECT_EQ(p1[2].DeliveryCount, 5u);
  // c1 was written with a count of 2 for 3-0 and c2 with 5. The group keeps one record for the id,
  // so both consumers read back that of c2.
  EXPECT_EQ(p1[2].Entry.Value, (std::vector<std::string>{"b", "2", "c", "3"}));
  EXPECT_EQ(back.Consumers[1].PendingEntries[0].DeliveryTime, 40);
  EXPECT_TRUE(VerifyValue(body, 0, 0, 0).ok());

  // The pending entry without fields converts back to one whose fields were dropped.
  store::PendingEntry pe = ToPendingEntry(p1[1]);
  EXPECT_EQ(pe.id, store::FormatDiskStreamId(2, 0));
  // An empty field list is what makes the entry count as not held.
  EXPECT_FALSE(pe.held());
  EXPECT_TRUE(ToPendingEntry(p1[0]).held());
}

TEST(StreamPayload, ForeignForms) {
  // A type-21 node with a deleted entry and an entry with fields of its own, the five extra
  // numbers, a group's entries-read counter and a consumer's active time.
  auto num = [](int v) { return bytes({v & 0x7F, 1}); };
  // The same 6-bit string form as in listpack(), for one element.
  auto s = [](const std::string& t) {
    return std::string(1, static_cast<char>(0x80 | t.size())) + t +
           std::string(1, static_cast<char>(t.size() + 1));
  };
  // The header says 1 live entry, 1 deleted and 1 master field "f". Flag 3 joins deleted (1) and
  // same fields (2). The live entry has flag 0, so it names its own field: three numbers, a field
  // count, "g" and "y" make the closing 6.
  std::string elements = num(1) + num(1) + num(1) + s("f") + num(0) +
                         // deleted entry 10-0 with the master fields
                         num(3) + num(0) + num(0) + s("x") + num(4) +
                         // live entry 10-1 with its own field
                         num(0) + num(0) + num(1) + num(1) + s("g") + s("y") + num(6) +
                         bytes({0xFF});
  // The header's size and element count are both zero. The read succeeds, so the node is walked by
  // its own entry counts and not by the header.
  std::string lp = std::string(6, '\0') + elements;
  std::string master = bytes({0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0});
  std::string id101 = bytes({0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1});
  // After the node come length 1, last id 10-1, first id 10-0, highest deleted id 10-0 and 2
  // entries added. In the group the PEL record holds the id, an 8-byte delivery time and a count;
  // the consumer has its seen and active times (0 and 7) and lists the id alone.
  std::string body = std::string(1, kTypeStreamListpacks3) + bytes({1}) + plain(master) +
                     plain(lp) + bytes({1, 10, 1, 10, 0, 10, 0, 2}) +
                     // one group "g" at 10-1, entries read 1, one PEL record, one consumer
                     bytes({1}) + plain("g") + bytes({10, 1, 1, 1}) + id101 + std::string(8, '\0') +
                     bytes({1}) + bytes({1}) + plain("c") + std::string(8, '\0') +
                     bytes({7, 0, 0, 0, 0, 0, 0, 0}) + bytes({1}) + id101;
  Kinds k;
  ASSERT_TRUE(read(body, k).ok()) << read(body, k).error();
  // The deleted entry 10-0 is stepped over, and the sequence difference of 1 on the master id
  // gives 10-1.
  EXPECT_EQ(k.got, std::vector<std::string>{"10-1 g y"});
  EXPECT_EQ(k.ending, 1u);
  ASSERT_EQ(k.groups.size(), 1u);
  EXPECT_EQ(k.groups[0].EntriesRead, 1);
  EXPECT_EQ(k.groups[0].Consumers[0].ActiveTime, 7);
  // The pending id finds the entry's own field name, not the master's "f".
  EXPECT_EQ(k.groups[0].Consumers[0].PendingEntries[0].Entry.Value,
            (std::vector<std::string>{"g", "y"}));

  // A consumer listing an id its group's PEL does not hold.
  std::string orphan = body;
  // The last byte of the body is the low byte of the sequence in the consumer's list, so it now
  // names 10-2 while the PEL still holds 10-1.
  orphan[orphan.size() - 1] = 2;
  Kinds o;
  EXPECT_EQ(read(orphan, o).error().ToString(), std::string(kErrStreamPELState));
  // A node whose listpack does not end where its entries do.
  std::string cut = body;
  // Turns the end byte 0xFF into 0x01, which reads as the start of one more element. The node's
  // length is unchanged, so the damage shows only inside the listpack.
  cut[cut.find(elements) + elements.size() - 1] = 0x01;
  Kinds c;
  EXPECT_FALSE(read(cut, c).ok());
}

}  // namespace
}  // namespace kv::rdb
