#include "kv/store/stream_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "kv/store/encoding.h"
#include "kv/store/memory_check_test.h"

namespace kv::store {
namespace {

using shared::record::Field;

std::string D(uint64_t ms, uint64_t seq) { return FormatDiskStreamId(ms, seq); }

// Keeps what storage would hold after applying every update in order, and gives back ranges of
// a key's fields as the disk store's view does.
class Disk : public PersistentStorage, public PersistenceView {
 public:
  uint64_t EnqueueSequence() override { return seq_; }
  uint64_t WriteSequence() override { return seq_; }
  uint64_t Write(Field u) override {
    std::lock_guard<std::mutex> l(mu_);
    written.push_back(u.key + (u.field ? " " + *u.field : std::string(u.value ? " main" : " del")));
    if (u.IsKeyDelete()) {
      main_.erase(u.key);
      fields_.erase(u.key);
    } else if (u.IsMainValue()) {
      main_[u.key] = *u.value;
    } else if (u.IsFieldSet()) {
      fields_[u.key][*u.field] = *u.value;
    } else {
      fields_[u.key].erase(*u.field);
    }
    return ++seq_;
  }
  base::Result<std::optional<record::Record>> Load(std::string_view) override {
    return std::optional<record::Record>();
  }
  base::Result<bool> Exists(std::string_view key) override {
    std::lock_guard<std::mutex> l(mu_);
    return main_.contains(std::string(key));
  }
  base::Result<std::optional<std::string>> LoadField(std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  base::Result<bool> ViewField(std::string_view, std::string_view,
                               const std::function<base::Status(std::string_view)>&) override {
    return false;
  }
  base::Status ViewFields(std::string_view, const std::vector<std::string>&,
                          const std::function<base::Status(int, std::string_view)>&) override {
    return base::Ok();
  }
  base::Result<disk::LoadedFields> LoadFields(std::string_view key,
                                              const disk::FieldLoadOptions& o) override {
    disk::LoadedFields out;
    const auto& f = fields_[std::string(key)];
    for (auto it = f.lower_bound(o.Start); it != f.end(); ++it) {
      if (!o.End.empty() && it->first > o.End) break;
      if (o.MaxCount > 0 && static_cast<int64_t>(out.fields.size()) >= o.MaxCount) break;
      out.fields.push_back({it->first, o.NoValues ? std::string() : it->second});
    }
    return out;
  }

  // The key rebuilt from what storage holds, as the loader does.
  std::shared_ptr<StreamEntry> Reload(const std::string& key) {
    auto m = main_.find(key);
    if (m == main_.end()) return nullptr;
    record::Record r{0, key, m->second, {}};
    for (const auto& [k, v] : fields_[key]) r.fields.push_back({k, v});
    auto e = CreateEntry(&r);
    EXPECT_TRUE(e.ok()) << e.error();
    return e.ok() ? std::static_pointer_cast<StreamEntry>(*e) : nullptr;
  }
  std::vector<std::string> EntryIds(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_[StreamEntriesKey(key)]) out.push_back(k);
    return out;
  }
  size_t FieldCount(const std::string& key) { return fields_[key].size(); }
  const std::string& FieldValue(const std::string& key, const std::string& field) {
    return fields_[key][field];
  }
  bool HasMain(const std::string& key) { return main_.contains(key); }
  // What each update since the last call touched: "KEY FIELD", "KEY main" or "KEY del".
  std::vector<std::string> Written() { return std::exchange(written, {}); }

  // With staging on, writers fill each update in a slot handed out as a writer's group hands
  // them out: one still holding the strings of an earlier, longer update.
  Field* Staged() override {
    if (!staging) return nullptr;
    slot_ = Field{0, std::string(40, 'k'), std::string(50, 'f'), std::string(300, 'v')};
    return &slot_;
  }
  void WriteStaged() override {
    if (staging) Write(std::move(slot_));
  }

  std::vector<std::string> written;
  bool staging = false;

 private:
  Field slot_;
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<std::string, std::string> main_;
  std::map<std::string, std::map<std::string, std::string>> fields_;
};

class StreamStoreTest : public ::testing::Test {
 protected:
  StreamStoreTest() : db(&disk, &disk, false, "t", Cfg()), ss(db) { RegisterStreamEntryKind(); }
  void TearDown() override {
    testing::ExpectAccounted(db);
    // Storage rebuilds every stream's metadata and groups exactly.
    db.ForEachKey([&](const std::string& key, std::string_view type, int64_t, auto) {
      if (type != "stream") return true;
      auto mem = ss.entry(key).entry;
      auto loaded = disk.Reload(key);
      if (!loaded) {
        ADD_FAILURE() << key << " not stored";
        return true;
      }
      const Stream& a = mem->Value();
      const Stream& b = loaded->Value();
      EXPECT_EQ(a.TopId(), b.TopId()) << key;
      EXPECT_EQ(a.len, b.len) << key;
      EXPECT_EQ(a.entriesAdded, b.entriesAdded) << key;
      EXPECT_EQ(a.lastTrimmed, b.lastTrimmed) << key;
      EXPECT_EQ(a.maxDeletedStreamId, b.maxDeletedStreamId) << key;
      EXPECT_EQ(mem->cost(), loaded->cost()) << key;
      EXPECT_EQ(a.groups.size(), b.groups.size()) << key;
      for (const auto& [name, g] : a.groups) {
        const StreamGroup& h = b.groups.at(name);
        EXPECT_EQ(g.lastDeliveredId, h.lastDeliveredId) << key << " " << name;
        EXPECT_EQ(g.entriesRead, h.entriesRead) << key << " " << name;
        EXPECT_EQ(g.consumers.size(), h.consumers.size()) << key << " " << name;
        for (const auto& [c, list] : g.consumers) {
          if (!h.consumers.contains(c)) {
            ADD_FAILURE() << key << " " << name << " " << c << " not stored";
            continue;
          }
          const PendingList& other = h.consumers.at(c);
          EXPECT_EQ(list.size(), other.size());
          for (size_t i = 0; i < std::min(list.size(), other.size()); ++i) {
            EXPECT_EQ(list[i].id, other[i].id);
            EXPECT_EQ(list[i].deliveries, other[i].deliveries);
            EXPECT_EQ(list[i].held(), other[i].held());
          }
        }
      }
      return true;
    });
  }
  static Config Cfg() {
    Config c;
    c.SetDefaults();
    return c;
  }
  std::string Add(const std::string& key, const std::string& id,
                  std::vector<std::string> fields = {"f", "v"}) {
    auto r = ss.Add(key, id, std::move(fields), 512, db.config()->MaxEntrySize, "");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.status.error().ToString());
    return r.value;
  }
  void AddN(const std::string& key, int n) {
    for (int i = 1; i <= n; ++i) Add(key, std::to_string(i) + "-0");
  }
  // Delivers with ">" up to `count` entries from `from` on to a consumer.
  void Deliver(const std::string& key, const std::string& group, const std::string& consumer,
               uint64_t from, int64_t count) {
    bool complete = false;
    auto got = ss.GetCachedEntries(key, D(from, 0), "", count, 0, &complete);
    ASSERT_TRUE(complete);
    StreamDeliveries d{{key, got.value}};
    ASSERT_TRUE(ss.UpdateGroup(group, consumer, true, d, {}, 1000).ok());
  }

  Disk disk;
  RedisDB db;
  StreamStore ss;
};

TEST_F(StreamStoreTest, AddChoosesIdsAndStoresEntries) {
  auto first = ss.Add("s", "*", {"f", "v"}, 512, db.config()->MaxEntrySize, "");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(IsKeyCreated(first.events));
  auto second = Add("s", "*");
  auto a = *ParseCompleteStreamId(first.value);
  auto b = *ParseCompleteStreamId(second);
  EXPECT_TRUE(a < b);
  EXPECT_GT(a.ms, 1700000000000u);

  EXPECT_EQ(Add("t", "5"), "5-0");
  EXPECT_EQ(Add("t", "5-*"), "5-1");
  EXPECT_EQ(Add("t", "7-*"), "7-0");
  for (const char* stale : {"7-0", "6-9", "6-*"}) {
    auto r = ss.Add("t", stale, {"f", "v"}, 512, 1 << 30, "");
    ASSERT_FALSE(r.ok()) << stale;
    EXPECT_EQ(r.status.error().ToString(), kStreamTopItemError);
  }
  // 0-0 on a new stream fails, and the stream made by that call stays, empty.
  auto zero = ss.Add("z", "0-0", {"f", "v"}, 512, 1 << 30, "");
  EXPECT_FALSE(zero.ok());
  EXPECT_EQ(ss.Len("z").value, 0);
  EXPECT_TRUE(ss.entry("z").entry != nullptr);

  EXPECT_EQ(disk.EntryIds("t"), (std::vector<std::string>{D(5, 0), D(5, 1), D(7, 0)}));
  EXPECT_EQ(ss.LastWrittenId("t").value, D(7, 0));
  EXPECT_EQ(ss.LastWrittenId("none").value, "D");
  EXPECT_EQ(ss.LastTrimmedId("none").value, "D");
  EXPECT_EQ(ss.Len("none").value, 0);
}

// An entry added to a stream the disk holds writes its meta head, its count and itself: the
// stream's main value (the header alone) and its entries key's main value are written once for
// the key, and again for a stream the key holds anew (deleted, or renamed onto another key).
TEST_F(StreamStoreTest, AddWritesTheKeysMainValuesOnce) {
  const std::string entries = StreamEntriesKey("s");
  // A new stream's first entry writes its stored form once, with the values the entry gives it.
  // The stream key's meta fields come after the entries key's records: its dirty mark, the
  // step's last, covers them.
  Add("s", "1-0");
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"s main", entries + " main",
                                                      entries + " " + D(1, 0), "s AH", "s AI"}));
  // An add refused after it made the stream leaves the empty stream's whole stored form.
  ASSERT_FALSE(ss.Add("z", "0-0", {"f", "v"}, 512, 1 << 30, "").ok());
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"z main", "z AH", "z AI"}));
  ASSERT_TRUE(ss.CreateEmpty("e").ok());
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"e main", "e AH", "e AI"}));
  Add("s", "2-0");
  ASSERT_TRUE(ss.CreateGroup("s", "g", ZeroDiskStreamId(), false).ok());
  disk.Written();
  Add("s", "3-0");
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{entries + " " + D(3, 0), "s AH", "s AI"}));

  auto before = ss.entry("s").entry->ModTime();
  Add("s", "4-0");
  EXPECT_GT(ss.entry("s").entry->ModTime(), before);
  // No deletion yet: the head leaves out the zero maximum deleted id.
  EXPECT_EQ(disk.FieldValue("s", "AH"), ZeroDiskStreamId() + " " + D(4, 0) + " 4");
  // A trim keeps the stored header too (the group's read counter becomes unknown).
  auto del = ss.Delete("s", {D(1, 0)}, true, false, kStreamKeepRef, "");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{entries + " " + D(4, 0), "s AH", "s AI",
                                                      "s AFg", entries + " " + D(1, 0), "s AH"}));
  EXPECT_EQ(disk.FieldValue("s", "AH"), D(1, 0) + " " + D(4, 0) + " 3");
  // A deletion that raises the maximum deleted id writes all four items.
  ASSERT_TRUE(ss.Delete("s", {D(3, 0)}, false, true, kStreamKeepRef, "").ok());
  EXPECT_EQ(disk.FieldValue("s", "AH"), D(1, 0) + " " + D(4, 0) + " 2 " + D(3, 0));

  // A stream made again under the key writes both main values again.
  ASSERT_TRUE(db.Delete("s"));
  disk.Written();
  Add("s", "1-0");
  Add("s", "2-0");
  auto again = disk.Written();
  EXPECT_EQ(std::count(again.begin(), again.end(), entries + " main"), 1);
  EXPECT_TRUE(disk.HasMain(entries));

  // A stream renamed keeps its entry object: the new key's entries key gets its main value.
  const std::string moved = StreamEntriesKey("t");
  ASSERT_TRUE(db.Rename("s", "t", {}, {}).second.ok());
  disk.Written();
  Add("t", "3-0");
  auto renamed = disk.Written();
  EXPECT_EQ(std::count(renamed.begin(), renamed.end(), moved + " main"), 1);
  EXPECT_TRUE(disk.HasMain(moved));
  Add("t", "4-0");
  EXPECT_EQ(disk.Written().size(), 3u);
}

// Fields made ready before the key's lock store the bytes an add of plain fields stores; the
// encoded value is taken by the add that writes it, so a refused add leaves it for the next one,
// and one given again (its encoding taken) is encoded again.
TEST_F(StreamStoreTest, PreparedFieldsStoreWhatPlainFieldsStore) {
  const std::vector<std::string> fields{"name", "value", "", "x"};
  Add("plain", "1-0", fields);
  auto p = StreamStore::PrepareFields(fields, true);
  ASSERT_FALSE(p.encoded.empty());
  auto stale = ss.Add("prepared", "0-0", p, 512, 1 << 30, "");
  ASSERT_FALSE(stale.ok());
  EXPECT_FALSE(p.encoded.empty());
  ASSERT_TRUE(ss.Add("prepared", "1-0", p, 512, 1 << 30, "").ok());
  EXPECT_TRUE(p.encoded.empty());
  ASSERT_TRUE(ss.Add("prepared", "2-0", p, 512, 1 << 30, "").ok());
  const std::string want = disk.FieldValue(StreamEntriesKey("plain"), D(1, 0));
  for (uint64_t ms : {1, 2}) {
    EXPECT_EQ(disk.FieldValue(StreamEntriesKey("prepared"), D(ms, 0)), want) << ms;
  }
  // Unencoded fields (storage that reads no updates) are encoded by the add.
  auto bare = StreamStore::PrepareFields(fields, false);
  EXPECT_TRUE(bare.encoded.empty());
  ASSERT_TRUE(ss.Add("bare", "1-0", bare, 512, 1 << 30, "").ok());
  EXPECT_EQ(disk.FieldValue(StreamEntriesKey("bare"), D(1, 0)), want);
  // Fields made ready for storage store the same bytes, stream fields included, whether their
  // value is short (encoded by the add) or long (encoded ahead and moved in).
  StreamStore::PreparedFields ready;
  StreamStore::PrepareRecords(ready, fields, disk);
  EXPECT_TRUE(ready.encoded.empty());
  ASSERT_TRUE(ss.Add("ready", "1-0", ready, 512, 1 << 30, "").ok());
  StreamStore::PrepareRecords(ready, fields, disk);
  ASSERT_TRUE(ss.Add("ready", "2-0", ready, 512, 1 << 30, "").ok());
  for (uint64_t ms : {1, 2}) {
    EXPECT_EQ(disk.FieldValue(StreamEntriesKey("ready"), D(ms, 0)), want) << ms;
  }
  const std::vector<std::string> long_fields{"f", std::string(400, 'v'), "g", "w"};
  Add("plain-long", "1-0", long_fields);
  StreamStore::PreparedFields long_ready;
  StreamStore::PrepareRecords(long_ready, long_fields, disk);
  EXPECT_FALSE(long_ready.encoded.empty());
  ASSERT_TRUE(ss.Add("ready-long", "1-0", long_ready, 512, 1 << 30, "").ok());
  EXPECT_EQ(disk.FieldValue(StreamEntriesKey("ready-long"), D(1, 0)),
            disk.FieldValue(StreamEntriesKey("plain-long"), D(1, 0)));
  EXPECT_EQ(*StreamValueToFields(disk.FieldValue(StreamEntriesKey("ready-long"), D(1, 0))),
            long_fields);
  Add("plain", "2-0", fields);
  for (std::string_view f : {kStreamMetaHead, kStreamEntriesAdded}) {
    EXPECT_EQ(disk.FieldValue("ready", std::string(f)), disk.FieldValue("plain", std::string(f)))
        << f;
  }
  // Memory keeps the fields themselves.
  bool complete = false;
  auto got = ss.GetCachedEntries("prepared", D(1, 0), "", 2, 0, &complete);
  ASSERT_EQ(got.value.size(), 2u);
  for (const StreamReadEntry& r : got.value) EXPECT_EQ(*r.Value, fields) << r.Id;
}

// Updates filled in place in staged slots store exactly what updates written one by one store:
// nothing of a slot's earlier contents is left in a name, a value or a main value. (Every stream
// is also rebuilt from storage and compared at the end.)
TEST_F(StreamStoreTest, StagedUpdatesStoreWhatWrittenOnesStore) {
  const std::vector<std::string> long_fields{"f", std::string(400, 'v'), "", ""};
  auto run = [&](const std::string& key) {
    Add(key, "1-1");
    Add(key, "2-1", long_fields);
    Add(key, "3-1", {"a", "b", "c", "d"});
    ASSERT_TRUE(ss.CreateGroup(key, "g", ZeroDiskStreamId(), false).ok());
    Deliver(key, "g", "c", 3, 1);
    ASSERT_TRUE(ss.Delete(key, {D(2, 1)}, false, true, kStreamKeepRef, "").ok());
    Add(key, "4-*");
  };
  run("written");
  disk.staging = true;
  run("staged");
  disk.staging = false;
  for (const bool entries : {false, true}) {
    const std::string w = entries ? StreamEntriesKey("written") : std::string("written");
    const std::string st = entries ? StreamEntriesKey("staged") : std::string("staged");
    ASSERT_TRUE(disk.HasMain(st)) << entries;
    EXPECT_EQ(disk.FieldCount(st), disk.FieldCount(w)) << entries;
  }
  for (const std::string_view f : {kStreamMetaHead, kStreamEntriesAdded}) {
    EXPECT_EQ(disk.FieldValue("staged", std::string(f)),
              disk.FieldValue("written", std::string(f)));
  }
  for (const std::string& id : disk.EntryIds("written")) {
    EXPECT_EQ(disk.FieldValue(StreamEntriesKey("staged"), id),
              disk.FieldValue(StreamEntriesKey("written"), id))
        << id;
  }
  EXPECT_EQ(disk.EntryIds("staged"), disk.EntryIds("written"));
}

TEST_F(StreamStoreTest, DeleteStrategiesAndPendingReferences) {
  AddN("s", 5);
  ASSERT_TRUE(ss.CreateGroup("s", "g", ZeroDiskStreamId(), false).ok());
  ASSERT_TRUE(ss.CreateGroup("s", "h", ZeroDiskStreamId(), false).ok());
  Deliver("s", "g", "c", 1, 2);  // g: 1-0 and 2-0 pending; h has been given nothing

  // ACKED keeps an entry pending anywhere or not yet given to every group.
  auto acked = ss.Delete("s", {D(1, 0), D(4, 0)}, false, true, kStreamAcked, "");
  ASSERT_TRUE(acked.ok());
  EXPECT_EQ(acked.value.results.at(D(1, 0)), 2);
  EXPECT_EQ(acked.value.results.at(D(4, 0)), 2);
  EXPECT_EQ(acked.value.deleted, 0);

  // KEEPREF keeps the pending entry without its fields; an id given twice counts once.
  auto keep = ss.Delete("s", {D(1, 0), D(1, 0)}, false, true, kStreamKeepRef, "");
  ASSERT_TRUE(keep.ok());
  EXPECT_EQ(keep.value.deleted, 1);
  const PendingList& pel = ss.entry("s").entry->Value().groups.at("g").consumers.at("c");
  ASSERT_EQ(pel.size(), 2u);
  EXPECT_FALSE(pel[0].held());
  EXPECT_TRUE(pel[1].held());
  EXPECT_EQ(ss.Len("s").value, 4);
  EXPECT_EQ(ss.entry("s").entry->Value().maxDeletedStreamId, D(1, 0));

  // DELREF removes the pending entry and its emptied consumer.
  ASSERT_TRUE(ss.Ack("s", "g", {D(1, 0)}).ok());
  ASSERT_TRUE(ss.Delete("s", {D(2, 0)}, false, true, kStreamDelRef, "").ok());
  EXPECT_TRUE(ss.entry("s").entry->Value().groups.at("g").consumers.empty());
  // Deleting at or below a group's position keeps its count.
  EXPECT_EQ(ss.entry("s").entry->Value().groups.at("g").entriesRead, 2);
  EXPECT_EQ(disk.EntryIds("s"), (std::vector<std::string>{D(3, 0), D(4, 0), D(5, 0)}));

  // The top id never moves back; a stream emptied stays a stream.
  ASSERT_TRUE(ss.Delete("s", {D(3, 0), D(4, 0), D(5, 0)}, true, false, kStreamKeepRef, "").ok());
  EXPECT_EQ(ss.Len("s").value, 0);
  EXPECT_EQ(ss.entry("s").entry->Value().lastTrimmed, D(5, 0));
  // Deleting beyond a group's position makes its count unknown.
  EXPECT_EQ(ss.entry("s").entry->Value().groups.at("g").entriesRead, -1);
  EXPECT_FALSE(ss.Add("s", "5-0", {"f", "v"}, 512, 1 << 30, "").ok());

  EXPECT_EQ(ss.Delete("none", {D(1, 0)}, false, true, 1, "").status.error().ToString(),
            kStreamDeleteNoKey);
  EXPECT_EQ(ss.Delete("s", {D(1, 0)}, false, true, 9, "").status.error().ToString(),
            kStreamUnknownStrategy);
}

TEST_F(StreamStoreTest, GroupsDeliveriesAndThePendingLimit) {
  AddN("s", 10);
  EXPECT_EQ(ss.CreateGroup("none", "g", ZeroDiskStreamId(), false).status.error().ToString(),
            kXGroupNoKeyCreate);
  ASSERT_TRUE(ss.CreateGroup("s", "g", ZeroDiskStreamId(), false).ok());
  EXPECT_EQ(ss.CreateGroup("s", "g", ZeroDiskStreamId(), false).status.error().ToString(),
            kBusyGroup);
  ASSERT_TRUE(ss.CreateGroup("s", "top", D(10, 0), false).ok());
  ASSERT_TRUE(ss.CreateGroup("s", "mid", D(4, 0), false).ok());
  auto groups = ss.InfoGroups("s").value;
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Name, "g");
  EXPECT_EQ(groups[0].Lag, 10);
  EXPECT_EQ(groups[1].Lag, -1);
  EXPECT_EQ(groups[2].EntriesRead, 10);
  EXPECT_EQ(groups[2].Lag, 0);

  Deliver("s", "g", "c", 1, 3);
  auto info = ss.InfoGroups("s").value[0];
  EXPECT_EQ(info.EntriesRead, 3);
  EXPECT_EQ(info.LastDeliveredId, "3-0");

  // A history re-read raises the delivery count.
  auto hist = ss.ReadPendingEntriesList("s", "g", "c", *NextDiskStreamId("0", 0), 1000);
  ASSERT_EQ(hist.value.size(), 3u);
  EXPECT_TRUE(ss.ReadPendingEntriesList("s", "g", "c", "D", 0).value.empty()) << "count 0";
  EXPECT_EQ(ss.ReadPendingEntriesList("s", "g", "c", "D", -1).value.size(), 3u) << "no limit";
  StreamDeliveries again{{"s", hist.value}};
  ASSERT_TRUE(ss.UpdateGroup("g", "c", true, again, {"s"}, 1000).ok());
  EXPECT_EQ(ss.ReadPendingEntriesList("s", "g", "c", "D", 1).value.size(), 1u);
  auto rows = ss.PendingExtended("s", "g", "", "-", "+", 10, 0).value;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Deliveries, 2);
  EXPECT_EQ(ss.InfoGroups("s").value[0].LastDeliveredId, "3-0");

  // 3 pending + 7 new reaches a limit of 10: refused, and the position stays.
  bool complete = false;
  auto rest = ss.GetCachedEntries("s", D(4, 0), "", 0, 0, &complete).value;
  StreamDeliveries more{{"s", rest}};
  auto refused = ss.UpdateGroup("g", "c", true, more, {}, 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status.error().ToString().find(
                "Limit: 10, Current PEL size: 3, Requested Read: 7, Key: \"s\", Group: \"g\", "
                "Consumer: \"c\""),
            std::string::npos);
  EXPECT_EQ(ss.InfoGroups("s").value[0].LastDeliveredId, "3-0");

  auto summary = ss.PendingSummary("s", "g").value;
  EXPECT_EQ(summary.total, 3);
  EXPECT_EQ(summary.first, "1-0");
  EXPECT_EQ(summary.last, "3-0");
  EXPECT_EQ(ss.PendingSummary("s", "top").value.total, 0);
  EXPECT_EQ(ss.PendingSummary("s", "nope").status.error().ToString(),
            "NOGROUP No such consumer group \"nope\"");
  EXPECT_EQ(ss.PendingSummary("no\"key", "g").status.error().ToString(),
            "NOGROUP No such key \"no\\\"key\"");

  // Claims move entries; min-idle keeps fresh ones; an entry deleted while pending drops out.
  EXPECT_TRUE(ss.Claim("s", "g", "d", 3600000, false, {D(1, 0)}).value.claimed.empty());
  auto claimed = ss.Claim("s", "g", "d", 0, true, {D(1, 0), D(9, 0)}).value;
  ASSERT_EQ(claimed.claimed.size(), 1u);
  ASSERT_TRUE(ss.Delete("s", {D(2, 0)}, false, true, kStreamKeepRef, "").ok());
  auto ac = ss.AutoClaim("s", "g", "d", 0, 1, "-", false).value;
  EXPECT_EQ(ac.cursor, "2-0");
  ac = ss.AutoClaim("s", "g", "d", 0, 10, D(2, 0), false).value;
  EXPECT_EQ(ac.cursor, "0-0");
  ASSERT_EQ(ac.deleted.size(), 1u);
  EXPECT_EQ(ac.deleted[0].Id, "2-0");
  auto consumers = ss.InfoConsumers("s", "g").value;
  ASSERT_EQ(consumers.size(), 1u);  // c lost everything to d
  EXPECT_EQ(consumers[0].Name, "d");
  EXPECT_EQ(consumers[0].PelCount, 2);

  EXPECT_EQ(ss.Ack("s", "g", {D(1, 0), D(1, 0), D(7, 0)}).value.size(), 1u);
  auto del = ss.DelConsumer("s", "g", "d").value;
  EXPECT_EQ(del.first, 1);
  EXPECT_TRUE(del.second);
  EXPECT_FALSE(ss.DelConsumer("s", "g", "d").value.second);
  ASSERT_TRUE(ss.GroupSetId("s", "g", "$").ok());
  EXPECT_EQ(ss.InfoGroups("s").value[0].Lag, -1);
  EXPECT_EQ(ss.DestroyGroup("s", "g").value, 1);
  EXPECT_EQ(ss.DestroyGroup("s", "g").value, 0);
  EXPECT_EQ(ss.DestroyGroup("none", "g").status.error().ToString(), kXGroupNoKey);
}

TEST_F(StreamStoreTest, MkStreamAndRestoredPendingLists) {
  auto r = ss.CreateGroup("m", "g", ZeroDiskStreamId(), true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(IsKeyCreated(r.events));
  auto info = ss.InfoStream("m").value;
  EXPECT_EQ(info.Length, 0);
  EXPECT_EQ(info.LastGeneratedId, "0-0");
  EXPECT_EQ(info.MaxDeletedEntryId, "0-0");
  EXPECT_EQ(ss.InfoStream("none").status.error().ToString(), kXInfoNoKey);
  EXPECT_EQ(ss.InfoGroups("none").status.error().ToString(), kXInfoGroupsNoKey);

  // A restored consumer keeps pending entries whose fields the stream no longer holds.
  std::vector<PendingEntry> list{
      {D(2, 0), 3, 20, nullptr},
      {D(1, 0), 1, 10,
       std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"f", "v"})}};
  ASSERT_TRUE(ss.SetPendingEntriesList("m", "g", "c", list).ok());
  EXPECT_EQ(ss.SetPendingEntriesList("m", "g", "c", {}).status.error().ToString(),
            "duplicate consumer 'c' for group 'g'");
  auto rows = ss.PendingExtended("m", "g", "c", "-", "+", -1, 0).value;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Id, "1-0");
  EXPECT_EQ(rows[1].Deliveries, 3);
  ASSERT_TRUE(ss.SetPendingEntriesList("m", "g", "empty", {}).ok());
  EXPECT_EQ(ss.PendingSummary("m", "g").value.total, 2);
  // A consumer without pending entries has no stored record: it lives until removed.
  EXPECT_EQ(ss.DelConsumer("m", "g", "empty").value.first, 0);
}

TEST_F(StreamStoreTest, CacheBudgetKeepsTheValueWithinTheEntryLimit) {
  Config c = Cfg();
  c.MaxEntrySize = 20000;
  db.Reconfigure(c);
  for (int i = 1; i <= 100; ++i) {
    auto r = ss.Add("big", std::to_string(i), {"f", std::string(1000, 'x')}, 512, 20000, "");
    ASSERT_TRUE(r.ok());
    EXPECT_LE(ss.entry("big").entry->MemoryCost(), 20000);
  }
  auto& cache = ss.entry("big").entry->Value().cache;
  EXPECT_GT(cache.size(), 0);
  EXPECT_LT(cache.size(), 20);
  // The entries that left the cache are still stored.
  EXPECT_EQ(disk.EntryIds("big").size(), 100u);
}

// A cache holding every entry of its stream answers ranges that start below its oldest entry
// (XRANGE from "-", a stream's first trim); one holding only the newest entries leaves them to
// storage, and an empty stream answers every range with nothing.
TEST_F(StreamStoreTest, CacheHoldingTheWholeStreamAnswersEveryRange) {
  AddN("s", 4);
  bool complete = false;
  auto ids = ss.GetCachedIds("s", "D", "", 2, &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(ids.value, (std::vector<std::string>{D(1, 0), D(2, 0)}));
  auto all = ss.GetCachedEntries("s", "D", D(3, 0), 0, 0, &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(all.value.size(), 3u);
  EXPECT_EQ(all.value.front().Id, "1-0");
  auto rev = ss.GetCachedEntriesRev("s", "D", D(9, 0), 0, 0, &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(rev.value.size(), 4u);
  EXPECT_EQ(rev.value.front().Id, "4-0");
  ASSERT_TRUE(ss.Delete("s", {D(2, 0)}, false, true, kStreamKeepRef, "").ok());
  EXPECT_EQ(ss.GetCachedIds("s", "D", "", 0, &complete).value,
            (std::vector<std::string>{D(1, 0), D(3, 0), D(4, 0)}));
  EXPECT_TRUE(complete);
  // A cache of the newest entries only: the older ones are for storage to give.
  for (int i = 1; i <= 600; ++i) Add("long", std::to_string(i) + "-0");
  ss.GetCachedIds("long", "D", "", 1, &complete);
  EXPECT_FALSE(complete);
  auto tail = ss.GetCachedIds("long", D(590, 0), "", 0, &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(tail.value.size(), 11u);
  // Emptied, the stream holds no range at all.
  ASSERT_TRUE(ss.Delete("s", {D(1, 0), D(3, 0), D(4, 0)}, true, false, kStreamKeepRef, "").ok());
  EXPECT_TRUE(ss.GetCachedIds("s", "D", "", 0, &complete).value.empty());
  EXPECT_TRUE(complete);
  EXPECT_TRUE(ss.GetCachedEntries("s", "D", "", 0, 0, &complete).value.empty());
  EXPECT_TRUE(complete);
}

// A keyspace whose storage cannot give fields back keeps every entry readable from memory.
TEST(StreamResidentTest, EntriesStayReadableWithoutStorage) {
  RegisterStreamEntryKind();
  Config c;
  c.SetDefaults();
  RedisDB db(nullptr, nullptr, false, "t", c);
  db.SetResidentOnly(true);
  StreamStore ss(db);
  for (int i = 1; i <= 2000; ++i) {
    ASSERT_TRUE(
        ss.Add("s", std::to_string(i), {"f", std::to_string(i)}, 512, c.MaxEntrySize, "").ok());
  }
  bool complete = false;
  auto all = ss.GetCachedEntries("s", "D", "", 0, 0, &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(all.value.size(), 2000u);
  EXPECT_EQ(all.value.front().Id, "1-0");
  auto rev = ss.GetCachedEntriesRev("s", "D", D(10, 0), 3, 0, &complete);
  ASSERT_EQ(rev.value.size(), 3u);
  EXPECT_EQ(rev.value[0].Id, "10-0");
  ASSERT_TRUE(ss.Delete("s", {D(1, 0), D(2, 0)}, true, false, kStreamKeepRef, "").ok());
  auto ids = ss.GetCachedIds("s", "D", "", 1, &complete);
  EXPECT_EQ(ids.value, (std::vector<std::string>{D(3, 0)}));
  // A start past the end holds nothing, in either direction and with a count or without.
  for (int64_t count : {0, 2}) {
    EXPECT_TRUE(ss.GetCachedEntries("s", D(40, 0), D(20, 0), count, 0, &complete).value.empty());
    EXPECT_TRUE(complete);
    EXPECT_TRUE(ss.GetCachedIds("s", D(40, 0), D(20, 0), count, &complete).value.empty());
    EXPECT_TRUE(ss.GetCachedEntriesRev("s", D(40, 0), D(20, 0), count, 0, &complete).value.empty());
  }
  EXPECT_EQ(ss.GetCachedEntries("s", D(20, 0), D(20, 0), 0, 0, &complete).value.size(), 1u);
  testing::ExpectAccounted(db);
  auto copy = std::static_pointer_cast<StreamEntry>(ss.entry("s").entry->Duplicate());
  EXPECT_EQ(copy->resident()->size(), 1998u);
}

}  // namespace
}  // namespace kv::store
