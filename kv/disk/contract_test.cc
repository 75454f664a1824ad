// The contract of kv/disk, run against every adapter: the LSM store in memory, the LSM store on
// disk and the B+tree store on disk.
#include <gtest/gtest.h>
#include <malloc.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "kv/disk/btree/btree_database.h"
#include "kv/disk/database.h"
#include "kv/disk/lsm/lsm_database.h"
#include "kv/disk/test_updates.h"

namespace kv::disk {
namespace {

using namespace std::string_literals;

enum class Kind { kLsmMemory, kLsmDisk, kBtree };

std::string KindName(const testing::TestParamInfo<Kind>& i) {
  switch (i.param) {
    case Kind::kLsmMemory:
      return "LsmInMemory";
    case Kind::kLsmDisk:
      return "LsmOnDisk";
    default:
      return "BtreeOnDisk";
  }
}

using namespace testing_updates;

class ContractTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zv_disk_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    db_ = Open();
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Database> Open() {
    Options o;
    o.Path = GetParam() == Kind::kLsmMemory ? "" : dir_.string();
    o.InMemory = GetParam() == Kind::kLsmMemory;
    o.TrimSequence = [this] { return trim_.load(); };
    o.HasFields = [](std::string_view v) { return !v.empty() && v[0] == 'C'; };
    auto r = GetParam() == Kind::kBtree ? btree::NewDatabaseWith(o) : lsm::NewDatabaseWith(o);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : nullptr;
  }

  void Apply(std::vector<Field> u) {
    auto r = db_->Apply(u);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::vector<std::string> Keys(const std::string& seek = "") {
    std::vector<std::string> out;
    ForEachKeyOpts o;
    o.Seek = seek;
    auto r = db_->ForEachKey(o, [&](std::string_view k, std::string_view) -> base::Result<bool> {
      out.emplace_back(k);
      return true;
    });
    EXPECT_TRUE(r.ok());
    return out;
  }

  std::filesystem::path dir_;
  std::atomic<uint64_t> trim_{0};
  std::unique_ptr<Database> db_;
};

TEST_P(ContractTest, SequencesAreAppliedAndFetchedBack) {
  EXPECT_EQ(*db_->Sequence(), 0u);
  EXPECT_EQ(*db_->UpdateQ().HeadSequence(), 1u);
  EXPECT_TRUE(db_->UpdateQ().FetchUpdates(0, 10, 1 << 20)->empty());
  Apply({Main(5, "a", "1"), FieldSet(6, "h", "f", ""), Del(7, "zz")});
  EXPECT_EQ(*db_->Sequence(), 7u);
  auto all = db_->UpdateQ().FetchUpdates(0, 10, 1 << 20);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].seq, 5u);
  EXPECT_EQ((*all)[0].key, "a");
  EXPECT_EQ((*all)[0].value, "1");
  EXPECT_EQ((*all)[1].seq, 6u);
  EXPECT_EQ((*all)[1].field, "f");
  ASSERT_TRUE((*all)[1].value.has_value()) << "an empty set stays a set";
  EXPECT_EQ(*(*all)[1].value, "");
  EXPECT_EQ((*all)[2].seq, 7u);
  EXPECT_FALSE((*all)[2].value.has_value());
  auto tail = db_->UpdateQ().FetchUpdates(6, 10, 1 << 20);
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ((*tail)[0].seq, 6u);
  EXPECT_TRUE(db_->UpdateQ().FetchUpdates(0, 0, 100)->empty());
  EXPECT_EQ(db_->UpdateQ().FetchUpdates(0, 10, 1)->size(), 1u) << "the update reaching the limit";
  // A lower sequence does not lower the database sequence.
  Apply({Main(3, "b", "2")});
  EXPECT_EQ(*db_->Sequence(), 7u);
}

TEST_P(ContractTest, ResetLeavesOnlyTheMarker) {
  Apply({Main(1, "a", "1"), Main(2, "b", "2"), FieldSet(3, "b", "f", "v")});
  ASSERT_TRUE(db_->SetNumber("n", 42).ok());
  ASSERT_TRUE(db_->Reset(100).ok());
  EXPECT_EQ(db_->Size(), 0);
  EXPECT_EQ(*db_->Sequence(), 100u);
  EXPECT_FALSE(db_->Exists("a"));
  EXPECT_EQ(*db_->GetNumber("n"), 42u) << "named numbers survive a reset";
  auto q = db_->UpdateQ().FetchUpdates(0, 10, 1 << 20);
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ((*q)[0].seq, 100u);
  EXPECT_EQ((*q)[0].key, std::string(ResetMarkerKey()));
  EXPECT_FALSE((*q)[0].value.has_value());
  EXPECT_TRUE(Keys().empty());
}

TEST_P(ContractTest, FinalizeFullSyncEmptiesTheQueue) {
  Apply({Main(1, "a", "1")});
  ASSERT_TRUE(db_->FinalizeFullSync(50).ok());
  EXPECT_EQ(*db_->Sequence(), 50u);
  EXPECT_EQ(*db_->UpdateQ().HeadSequence(), 51u);
  EXPECT_TRUE(db_->UpdateQ().FetchUpdates(0, 10, 1 << 20)->empty());
}

// Many updates of one key in one batch: the last state is stored, a delete between two sets
// still finds the fields of the value before it, and the queue keeps every update.
TEST_P(ContractTest, RepeatedUpdatesOfOneKeyInOneBatch) {
  trim_ = 0;
  std::vector<Field> u;
  for (uint64_t s = 1; s <= 50; ++s) u.push_back(Main(s, "hot", "P" + std::to_string(s)));
  u.push_back(Main(51, "c", "C-1"));
  u.push_back(FieldSet(52, "c", "f", "old"));
  u.push_back(Main(53, "c", "C-2"));
  u.push_back(Del(54, "c"));
  u.push_back(Main(55, "c", "P-3"));
  u.push_back(Main(56, "c", "C-4"));
  auto counts = db_->Apply(u);
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->stored, 3);
  EXPECT_EQ(counts->deleted, 1);
  EXPECT_EQ(db_->Size(), 2);
  EXPECT_EQ((*db_->Load("hot"))->value, "P50");
  auto c = db_->Load("c");
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ((*c)->value, "C-4");
  EXPECT_TRUE((*c)->fields.empty()) << "the delete took the field of the value before it";
  EXPECT_EQ(db_->UpdateQ().FetchUpdates(0, 100, 1 << 20)->size(), 56u);
  EXPECT_EQ(*db_->Sequence(), 56u);

  // The fields of one key: each ends with its last update, and a key delete between two
  // updates of a field removes what came before it only.
  u.clear();
  u.push_back(Main(57, "h", "C-h"));
  for (uint64_t s = 58; s < 68; ++s) u.push_back(FieldSet(s, "h", "f", "v" + std::to_string(s)));
  u.push_back(FieldSet(68, "h", "gone", "x"));
  u.push_back(Field{69, "h", std::string("gone"), std::nullopt});
  u.push_back(FieldSet(70, "h", "back", "1"));
  u.push_back(Field{71, "h", std::string("back"), std::nullopt});
  u.push_back(FieldSet(72, "h", "back", "2"));
  u.push_back(FieldSet(73, "d", "old", "1"));
  u.push_back(Main(74, "d", "C-d"));
  u.push_back(FieldSet(75, "d", "kept", "1"));
  u.push_back(Del(76, "d"));
  u.push_back(Main(77, "d", "C-d2"));
  u.push_back(FieldSet(78, "d", "new", "2"));
  ASSERT_TRUE(db_->Apply(u).ok());
  auto h = db_->Load("h");
  ASSERT_TRUE(h.ok() && h->has_value());
  std::map<std::string, std::string> hf;
  for (auto& f : (*h)->fields) hf[f.k] = f.v;
  EXPECT_EQ(hf, (std::map<std::string, std::string>{{"back", "2"}, {"f", "v67"}}));
  auto d = db_->Load("d");
  ASSERT_TRUE(d.ok() && d->has_value());
  ASSERT_EQ((*d)->fields.size(), 1u) << "the delete took the fields before it";
  EXPECT_EQ((*d)->fields[0].k, "new");
  EXPECT_EQ(db_->UpdateQ().FetchUpdates(0, 100, 1 << 20)->size(), 78u);

  // Keys sharing a field name: a later update of one key's field replaces only that key's.
  u.clear();
  u.push_back(Main(79, "x", "C-x"));
  u.push_back(Main(80, "y", "C-y"));
  u.push_back(FieldSet(81, "x", "f", "x1"));
  u.push_back(FieldSet(82, "y", "f", "y1"));
  u.push_back(FieldSet(83, "x", "f", "x2"));
  ASSERT_TRUE(db_->Apply(u).ok());
  for (auto [key, want] : {std::pair{"x", "x2"}, std::pair{"y", "y1"}}) {
    auto r = db_->Load(key);
    ASSERT_TRUE(r.ok() && r->has_value()) << key;
    ASSERT_EQ((*r)->fields.size(), 1u) << key;
    EXPECT_EQ((*r)->fields[0].v, want) << key;
  }
}

// Two collections deleted in one batch, one of them twice, with their fields written before,
// between and after the deletes: each delete takes only what came before it, of its own key.
TEST_P(ContractTest, CollectionDeletesInOneBatchTakeWhatCameBefore) {
  Apply({Main(1, "a", "C"), FieldSet(2, "a", "old", "1"), Main(3, "ab", "C"),
         FieldSet(4, "ab", "old", "1"), Main(5, "p", "P")});
  Apply({FieldSet(6, "a", "x", "1"), FieldSet(7, "ab", "y", "1"), Del(8, "a"),
         FieldSet(9, "ab", "z", "1"), Main(10, "a", "C"), FieldSet(11, "a", "new", "2"),
         Del(12, "ab"), Main(13, "ab", "C"), FieldSet(14, "ab", "new", "3"),
         FieldSet(15, "a", "x", "4"), Del(16, "a"), Main(17, "a", "C"),
         FieldSet(18, "a", "last", "5")});
  auto fields = [&](const std::string& key) {
    std::map<std::string, std::string> out;
    auto r = db_->Load(key);
    EXPECT_TRUE(r.ok() && r->has_value()) << key;
    if (r.ok() && r->has_value()) {
      for (auto& f : (*r)->fields) out[f.k] = f.v;
    }
    return out;
  };
  EXPECT_EQ(fields("a"), (std::map<std::string, std::string>{{"last", "5"}}));
  EXPECT_EQ(fields("ab"), (std::map<std::string, std::string>{{"new", "3"}}));
  EXPECT_EQ((*db_->Load("p"))->value, "P");
  EXPECT_EQ(db_->Size(), 3);
}

// A key delete removes the key's companion (the internal key of a stream's entries) and the
// fields of both, whether they were written batches before, in the same batch, or before the
// store was opened again or reset; a writer's "absent before the batch" holds for the store,
// not for what the batch itself wrote first.
TEST_P(ContractTest, KeyDeletesRemoveCompanionsAndWhatTheirBatchWrote) {
  const std::string comp_s = std::string(InternalKeyPrefix()) + "s";
  const std::string comp_t = std::string(InternalKeyPrefix()) + "t";
  auto gone = [&](const std::string& key, const char* when) {
    auto r = db_->Load(key);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_value()) << key << " " << when;
    auto f = db_->LoadField(key, "f");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_FALSE(f->has_value()) << key << " field " << when;
  };
  auto absent = [](Field f) {
    f.known_absent = true;
    return f;
  };
  Apply({absent(Main(1, "s", "P")), absent(Main(2, comp_s, "C")),
         absent(FieldSet(3, comp_s, "f", "e"))});
  Apply({Del(4, "s")});
  gone("s", "batches after");
  gone(comp_s, "batches after");
  Apply({absent(Main(5, "u", "C")), absent(FieldSet(6, "u", "f", "1")), absent(Del(7, "u")),
         Main(8, "t", "P"), absent(Main(9, comp_t, "C")), absent(FieldSet(10, comp_t, "f", "x")),
         Del(11, "t")});
  gone("u", "in its batch");
  gone("t", "in its batch");
  gone(comp_t, "in its batch");
  EXPECT_EQ(db_->Size(), 0);

  Apply({Main(12, "r", "P"), Main(13, std::string(InternalKeyPrefix()) + "r", "C")});
  if (GetParam() != Kind::kLsmMemory) {
    ASSERT_TRUE(db_->Close().ok());
    db_ = Open();
    ASSERT_TRUE(db_);
  }
  Apply({Del(14, "r")});
  gone("r", "opened again");
  gone(std::string(InternalKeyPrefix()) + "r", "opened again");
  Apply({Main(15, "h", "C"), FieldSet(16, "h", "f", "1")});
  Apply({Main(17, "k", "P"), Del(18, "h")});
  gone("h", "a collection batches after");

  ASSERT_TRUE(db_->Reset(20).ok());
  Apply({absent(Main(21, "s", "P")), absent(Main(22, comp_s, "C"))});
  Apply({Del(23, "s")});
  gone(comp_s, "after a reset");
  EXPECT_EQ(db_->Size(), 0);
  EXPECT_EQ(*db_->Sequence(), 23u);

  // A key and its companion written, deleted and written again in one batch (an index dropped
  // and created again under its name): only the fields written after the delete are left.
  const std::string comp_w = std::string(InternalKeyPrefix()) + "w";
  Apply({Main(24, comp_w, "C"), FieldSet(25, comp_w, "f", "old"), Main(26, "w", "P"), Del(27, "w"),
         Main(28, comp_w, "C"), FieldSet(29, comp_w, "g", "new"), Main(30, "w", "P")});
  EXPECT_FALSE(db_->LoadField(comp_w, "f")->has_value()) << "the delete took the old field";
  EXPECT_EQ(db_->LoadField(comp_w, "g")->value_or("absent"), "new");
  EXPECT_EQ(db_->Size(), 1);
}

// The key counts of batches whose writers say of every key whether it is stored: a key new to
// the store is created once however many of its updates follow one another, a key known to be
// stored is created never, and a batch that breaks the writers' rule (a key new twice) is
// counted key by key.
TEST_P(ContractTest, HintedBatchesCountEachNewKeyOnce) {
  auto absent = [](Field f) {
    f.known_absent = true;
    return f;
  };
  auto stored = [](Field f) {
    f.known_stored = true;
    return f;
  };
  auto counts = db_->Apply({absent(Main(1, "a", "C")), absent(FieldSet(2, "a", "f", "1")),
                            absent(Main(3, "a", "C2")), absent(Main(4, "b", "P"))});
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->stored, 2);
  EXPECT_EQ(db_->Size(), 2);
  counts = db_->Apply({stored(Main(5, "a", "C3")), stored(Main(6, "b", "P2")),
                       absent(Main(7, "c", "P")), stored(Main(8, "c", "P2")),
                       absent(Main(9, std::string(InternalKeyPrefix()) + "a", "C"))});
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->stored, 1);
  EXPECT_EQ(db_->Size(), 3);
  counts = db_->Apply(
      {absent(Main(10, "d", "P")), stored(Main(11, "a", "P")), absent(Main(12, "d", "P2"))});
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->stored, 1);
  EXPECT_EQ(db_->Size(), 4);
  EXPECT_EQ((*db_->Load("d"))->value, "P2");
}

// Batches as large as the persistence loop writes, over many keys (collections with fields,
// keys holding zero bytes, keys that are prefixes of others): every key ends in its last state,
// whichever way the store splits the work of a batch.
TEST_P(ContractTest, LargeBatchesOverManyKeysEndInTheLastState) {
  std::map<std::string, std::string> values;
  std::map<std::string, std::map<std::string, std::string>> fields;
  uint64_t seq = 0;
  std::vector<Field> u;
  auto name = [](int i) {
    std::string k = "k" + std::to_string(i % 400);
    if (i % 7 == 0) k += std::string("\0z", 2);
    return k;
  };
  for (int round = 0; round < 3; ++round) {
    u.clear();
    for (int i = 0; i < 2400; ++i) {
      std::string k = name(i);
      if (i % 5 == 0) {
        std::string f = "f" + std::to_string(i % 9);
        std::string v = std::to_string(round) + ":" + std::to_string(i);
        if (!values.contains(k)) {
          u.push_back(Main(++seq, k, "C"));
          values[k] = "C";
        }
        if (values[k][0] != 'C') continue;  // a plain value keeps no fields
        u.push_back(FieldSet(++seq, k, f, v));
        fields[k][f] = v;
      } else if (i % 11 == 3 && values.contains(k) && values[k][0] != 'C') {
        u.push_back(Del(++seq, k));
        values.erase(k);
        fields.erase(k);
      } else if (!values.contains(k) || values[k][0] != 'C') {
        std::string v = "P" + std::to_string(round) + "." + std::to_string(i);
        u.push_back(Main(++seq, k, v));
        values[k] = v;
      }
    }
    Apply(u);
  }
  EXPECT_EQ(*db_->Sequence(), seq);
  EXPECT_EQ(db_->Size(), static_cast<int64_t>(values.size()));
  EXPECT_EQ(db_->UpdateQ().FetchUpdates(0, 100000, 1 << 30)->size(), seq);
  for (int i = 0; i < 400; ++i) {
    for (std::string k : {name(i), "k" + std::to_string(i)}) {
      auto r = db_->Load(k);
      ASSERT_TRUE(r.ok()) << r.error();
      if (!values.contains(k)) {
        EXPECT_FALSE(r->has_value()) << k;
        continue;
      }
      ASSERT_TRUE(r->has_value()) << k;
      EXPECT_EQ((*r)->value, values[k]) << k;
      std::map<std::string, std::string> got;
      for (auto& f : (*r)->fields) got[f.k] = f.v;
      EXPECT_EQ(got, fields[k]) << k;
    }
  }
}

// A batch that deletes no key, over keys sharing a long start (keys that are prefixes of one
// another, keys holding zero bytes, one key that is the shared start itself): each key and field
// ends with its last write, however often the batch rewrote it, and the counts, the size and
// the queue take every update.
TEST_P(ContractTest, BatchesWithoutKeyDeletesEndWithEachKeysLastWrite) {
  std::map<std::string, std::string> values;
  std::map<std::string, std::map<std::string, std::string>> fields;
  std::vector<Field> u;
  uint64_t seq = 0;
  const std::string start = "user:00000000";
  std::vector<std::string> keys = {start, start + "1", start + "12", start + std::string("1\0", 2),
                                   start + std::string("1\0\0", 3)};
  for (int i = 0; i < 300; ++i) keys.push_back(start + std::to_string(1000 + i * 37 % 300));
  // Keys that part only 8 to 16 bytes past their shared start, or later, some by zero bytes.
  for (const std::string& mid : {"abcdefgh"s, "abcdefghijklmnop"s}) {
    for (const std::string& end : {"1"s, "12"s, "1\0"s, "1\0\0"s, "\0"s, ""s}) {
      keys.push_back(start + mid + end);
    }
  }
  keys.push_back(start + std::string("abcdefgh\0\0\0\0\0\0\0\0", 16));
  // The same keys again in other groups of first bytes (one beginning with a zero byte, as the
  // keys' internal companions do), and keys that part 16 to 24 bytes past their start.
  for (const std::string& mid : {"abcdefghijklmnopqrstuvwx"s, "abcdefghijklmnopqrst"s}) {
    for (const std::string& end : {"1"s, "1\0"s, ""s}) keys.push_back(start + mid + end);
  }
  for (size_t i = 0, n = keys.size(); i < n; i += 3) {
    keys.push_back(std::string("\0\x01N", 3) + keys[i]);
    keys.push_back("z" + keys[i]);
  }
  for (int round = 0; round < 2; ++round) {
    u.clear();
    for (int i = 0; i < 3000; ++i) {
      const std::string& k = keys[(i * 7 + round) % keys.size()];
      const std::string v = std::to_string(round) + "." + std::to_string(i);
      if (k.size() % 2 == 0) {  // a collection: fields set, deleted and set again
        if (!values.contains(k)) {
          u.push_back(Main(++seq, k, "C" + v));
          values[k] = "C" + v;
        }
        std::string f = "f" + std::to_string(i % 5);
        if (i % 3 == 0 && fields[k].contains(f)) {
          u.push_back(Field{++seq, k, f, std::nullopt});
          fields[k].erase(f);
        } else {
          u.push_back(FieldSet(++seq, k, f, v));
          fields[k][f] = v;
        }
        if (i % 4 == 0) {
          u.push_back(Main(++seq, k, "C" + v));
          values[k] = "C" + v;
        }
      } else {
        u.push_back(Main(++seq, k, "P" + v));
        values[k] = "P" + v;
      }
    }
    Apply(u);
  }
  EXPECT_EQ(*db_->Sequence(), seq);
  EXPECT_EQ(db_->Size(), static_cast<int64_t>(values.size()));
  EXPECT_EQ(db_->UpdateQ().FetchUpdates(0, 100000, 1 << 30)->size(), seq);
  uint64_t size = 0;
  for (const auto& [k, v] : values) {
    auto r = db_->Load(k);
    ASSERT_TRUE(r.ok() && r->has_value()) << k;
    EXPECT_EQ((*r)->value, v) << k;
    std::map<std::string, std::string> got;
    for (auto& f : (*r)->fields) got[f.k] = f.v;
    EXPECT_EQ(got, fields[k]) << k;
    size += k.size() + v.size();
    for (const auto& [f, fv] : fields[k]) size += f.size() + fv.size();
  }
  if (GetParam() == Kind::kBtree) {
    EXPECT_EQ(db_->DataSize(), size) << "the B+tree's size is exact";
  }
}

TEST_P(ContractTest, LoadsKeysWithTheirFieldsAndCountsKeys) {
  Apply({Main(1, "coll", "C-meta"), FieldSet(2, "coll", "b", "2"), FieldSet(3, "coll", "a", "1"),
         Main(4, "plain", "P"), FieldSet(5, "plain", "x", "ignored")});
  EXPECT_EQ(db_->Size(), 2);
  auto r = db_->Load("coll");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->value, "C-meta");
  ASSERT_EQ((*r)->fields.size(), 2u);
  EXPECT_EQ((*r)->fields[0].k, "a");
  EXPECT_EQ((*r)->fields[1].v, "2");
  auto p = db_->Load("plain");
  EXPECT_TRUE((*p)->fields.empty()) << "HasFields rejects the value: no field walk";
  EXPECT_FALSE(db_->Load("missing")->has_value());
  EXPECT_EQ(*db_->LoadField("plain", "x"), "ignored");
  EXPECT_FALSE(db_->LoadField("coll", "zz")->has_value());
  auto seen = db_->ViewField("coll", "zz", [](std::string_view) { return base::Error("called"); });
  EXPECT_TRUE(seen.ok() && !*seen);
  std::vector<std::string> got;
  ASSERT_TRUE(db_->ViewFields("coll", {"a", "b", "c"},
                              [&](int i, std::string_view v) {
                                got.push_back(std::to_string(i) + "=" + std::string(v));
                                return base::Ok();
                              })
                  .ok());
  EXPECT_EQ(got, (std::vector<std::string>{"0=1", "1=2"}));
  EXPECT_GT(db_->DataSize(), 0u);
  EXPECT_EQ(*db_->CalcSize(), 2);

  // Creating and deleting in one batch counts both; a companion key goes with its key.
  std::string companion = std::string(InternalKeyPrefix()) + "coll";
  Apply({Main(6, companion, "C-aux"), FieldSet(7, companion, "e", "1")});
  EXPECT_EQ(db_->Size(), 2) << "internal keys are not counted";
  auto counts = db_->Apply({Main(8, "new", "1"), Del(9, "new"), Del(10, "coll"), Del(11, "nope")});
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->stored, 1);
  EXPECT_EQ(counts->deleted, 2);
  EXPECT_EQ(db_->Size(), 1);
  EXPECT_FALSE(db_->Exists("coll"));
  EXPECT_FALSE(db_->Exists(companion));
  EXPECT_FALSE(db_->LoadField(companion, "e")->has_value());
  EXPECT_FALSE(db_->LoadField("coll", "a")->has_value());
}

TEST_P(ContractTest, LoadFieldsBoundsAndReverse) {
  std::vector<Field> u{Main(1, "s", "C")};
  for (std::string f : {"a", "e", "f", "g", "h"}) u.push_back(FieldSet(2, "s", f, "v" + f));
  Apply(u);
  auto rev = db_->LoadFields("s", FieldLoadOptions{.Reverse = true});
  ASSERT_FALSE(rev.ok());
  EXPECT_EQ(rev.error().Message(), "reverse iterating from the end is not supported");
  auto names = [](const LoadedFields& l) {
    std::string s;
    for (const auto& f : l.fields) s += f.k;
    return s;
  };
  EXPECT_EQ(names(*db_->LoadFields("s", {.Start = "e", .End = "g"})), "efg");
  EXPECT_EQ(names(*db_->LoadFields("s", {.Start = "g", .End = "e", .Reverse = true})), "gfe");
  EXPECT_EQ(names(*db_->LoadFields("s", {.Start = "ff", .Reverse = true})), "fea")
      << "reverse starts at the greatest name below Start";
  auto one = db_->LoadFields("s", {.MaxCount = 1});
  EXPECT_EQ(names(*one), "a");
  EXPECT_EQ(one->size, 3);
  EXPECT_EQ(names(*db_->LoadFields("s", {.MaxSize = 1})), "a");
  auto bare = db_->LoadFields("s", {.Start = "h", .NoValues = true});
  EXPECT_TRUE(bare->fields[0].v.empty());
  EXPECT_EQ(bare->size, 3) << "values count with NoValues";
  EXPECT_TRUE(db_->LoadFields("nokey", {})->fields.empty());
}

TEST_P(ContractTest, KeyWalksResumeAndSkipInternalKeys) {
  EXPECT_TRUE(Keys().empty());
  std::string internal = std::string(InternalKeyPrefix()) + "x";
  Apply({Main(1, "a", "1"), Main(2, internal, "i"), Main(3, "\x7f", "2"), Main(4, "b", "3"),
         Main(5, "", "empty")});
  EXPECT_EQ(Keys(), (std::vector<std::string>{"", "a", "b", "\x7f"}));
  EXPECT_TRUE(db_->Exists(internal));
  ForEachKeyOpts o;
  o.Seek = "a";
  auto stop_at = [&](std::string key) {
    return db_->ForEachKey(
        o, [key](std::string_view k, std::string_view) -> base::Result<bool> { return k != key; });
  };
  EXPECT_EQ(*stop_at("a"), "b");
  EXPECT_EQ(*stop_at("b"), "\x7f") << "resume passes over the internal keys between";
  EXPECT_EQ(*stop_at("\x7f"), "");
  o.Seek = "zz";
  EXPECT_EQ(*stop_at("none"), "");
  auto err = db_->ForEachKey({}, [](std::string_view, std::string_view) -> base::Result<bool> {
    return base::Error("boom");
  });
  EXPECT_FALSE(err.ok());
}

TEST_P(ContractTest, KeyWalksPassOverTheFieldsOfCollections) {
  // Collections with few and many fields between plain keys, a key that extends another by a
  // zero byte, and an internal key with fields among them.
  const std::string internal = std::string(InternalKeyPrefix()) + "c";
  std::vector<Field> u;
  uint64_t seq = 1;
  auto coll = [&](const std::string& k, int fields) {
    u.push_back(Main(seq++, k, "C"));
    for (int i = 0; i < fields; ++i) u.push_back(FieldSet(seq++, k, "f" + std::to_string(i), "v"));
  };
  coll("a", 3);
  u.push_back(Main(seq++, "b", "P"));
  coll("c", 5000);
  coll("c\0"s, 20);
  coll(internal, 50);
  coll("d", 9);
  u.push_back(Main(seq++, "e", "P"));
  Apply(u);
  const std::vector<std::string> want{"a", "b", "c", "c\0"s, "d", "e"};
  EXPECT_EQ(Keys(), want);
  EXPECT_EQ(Keys("c"), std::vector<std::string>(want.begin() + 2, want.end()));
  // Stopping at each key resumes at the next one, fields and internal keys passed over.
  for (size_t i = 0; i < want.size(); ++i) {
    ForEachKeyOpts o;
    o.Seek = want[i];
    o.WithValue = true;
    std::vector<std::string> values;
    auto r = db_->ForEachKey(o, [&](std::string_view, std::string_view v) -> base::Result<bool> {
      values.emplace_back(v);
      return false;
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, i + 1 < want.size() ? want[i + 1] : "") << i;
    EXPECT_EQ(values, std::vector<std::string>{want[i] == "b" || want[i] == "e" ? "P" : "C"});
  }
}

TEST_P(ContractTest, RecordWalksChunkAndSelect) {
  Apply({Main(1, "a", "C"), FieldSet(2, "a", "f1", "1"), FieldSet(3, "a", "f2", "2"),
         Main(4, "ab", "P"), Main(5, "b", "C")});
  std::vector<std::string> calls;
  auto walk = [&](ForEachRecordOpts o) {
    calls.clear();
    EXPECT_TRUE(db_->ForEachRecord(o,
                                   [&](Record& r) {
                                     std::string s = r.key + ":" + r.value;
                                     for (auto& f : r.fields) s += "," + f.k;
                                     calls.push_back(s);
                                     return base::Ok();
                                   })
                    .ok());
    return calls;
  };
  EXPECT_EQ(walk({.ChunkSize = 1 << 20}), (std::vector<std::string>{"a:C,f1,f2", "ab:P", "b:C"}));
  EXPECT_EQ(walk({.ChunkSize = 0}), (std::vector<std::string>{"a:C,f1", "a:C,f2", "ab:P", "b:C"}));
  EXPECT_TRUE(walk({.Keys = std::vector<std::string>{}}).empty());
  EXPECT_EQ(walk({.Keys = std::vector<std::string>{"ab", "c"}}),
            (std::vector<std::string>{"ab:P"}));
  EXPECT_EQ(walk({.Prefixes = std::vector<std::string>{"a"}, .ChunkSize = 1 << 20}),
            (std::vector<std::string>{"a:C,f1,f2", "ab:P"}));
  EXPECT_EQ(
      walk({.RecordPredicate = [](const Record& r) { return r.key != "a"; }, .ChunkSize = 1 << 20}),
      (std::vector<std::string>{"ab:P", "b:C"}));
  EXPECT_EQ(walk({.Seek = "ab"}), (std::vector<std::string>{"ab:P", "b:C"}));
}

// A key made of another key's name and a zero byte sorts, stored, between that key's main row
// and its field rows: a record walk still gives each key its own fields, and only those.
TEST_P(ContractTest, RecordWalksKeepFieldsWithTheirKey) {
  Apply({Main(1, "a", "C"), FieldSet(2, "a", "f1", "1"), FieldSet(3, "a", "f2", "2"),
         Main(4, "a\0"s, "C"), FieldSet(5, "a\0"s, "g", "3"), Main(6, ""s, "C"),
         FieldSet(7, ""s, "e", "4"), Main(8, "\0"s, "P")});
  std::vector<std::string> calls;
  ForEachRecordOpts o;
  o.ChunkSize = 1 << 20;
  ASSERT_TRUE(db_->ForEachRecord(o,
                                 [&](Record& r) {
                                   std::string s = r.key + ":";
                                   for (auto& f : r.fields) s += f.k + "=" + f.v + ",";
                                   calls.push_back(s);
                                   return base::Ok();
                                 })
                  .ok());
  std::vector<std::string> want = {":e=4,", "\0:"s, "a:f1=1,f2=2,", "a\0:g=3,"s};
  EXPECT_EQ(calls, want);
}

TEST_P(ContractTest, FieldWalkByPrefix) {
  Apply({Main(1, "h", "C"), FieldSet(2, "h", "a", "1"), FieldSet(3, "h", "xa", "2"),
         FieldSet(4, "h", "xb", "3"), FieldSet(5, "h", "y", "4")});
  std::string names;
  ForEachFieldOpts o;
  o.Key = "h";
  o.Prefix = "x";
  o.WithValue = true;
  auto r = db_->ForEachField(o, [&](std::string_view f, std::string_view v) -> base::Result<bool> {
    names += std::string(f) + "=" + std::string(v) + ";";
    return true;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names, "xa=2;xb=3;");
  o.Prefix.clear();
  auto stop = db_->ForEachField(
      o, [](std::string_view f, std::string_view) -> base::Result<bool> { return f != "xa"; });
  EXPECT_EQ(*stop, "xb");
}

TEST_P(ContractTest, AwkwardKeysStayApart) {
  // The LSM field separator inside a key, the empty key, a key of one zero byte and keys longer
  // than the B+tree's key limit, each with a field.
  const std::string sep("\x00\x24\x00\x24\x00", 5);
  const std::string keys[] = {
      "k" + sep + "f",       "k",        ""s, "\x00"s, std::string(1000, 'L'),
      std::string(999, 'M'), "\x00\x01"s};
  std::vector<Field> u;
  uint64_t seq = 1;
  for (const std::string& k : keys) {
    u.push_back(Main(seq++, k, "C" + k));
    u.push_back(FieldSet(seq++, k, std::string(600, 'F') + k, "v" + k));
  }
  u.push_back(FieldSet(seq++, "k", "f", "field f of k"));
  Apply(u);
  EXPECT_EQ(db_->Size(), static_cast<int64_t>(std::size(keys)));
  for (const std::string& k : keys) {
    auto r = db_->Load(k);
    ASSERT_TRUE(r.ok() && r->has_value()) << k.size();
    EXPECT_EQ((*r)->value, "C" + k);
    ASSERT_GE((*r)->fields.size(), 1u);
    EXPECT_EQ((*r)->fields.front().v, "v" + k);
  }
  EXPECT_EQ(*db_->LoadField("k", "f"), "field f of k");
  std::vector<std::string> walked = Keys();
  std::vector<std::string> sorted(std::begin(keys), std::end(keys));
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(walked, sorted) << "stored keys keep their byte order";
  Apply({Del(seq++, "k" + sep + "f")});
  EXPECT_TRUE(db_->Exists("k"));
  EXPECT_EQ(*db_->LoadField("k", "f"), "field f of k");
  EXPECT_EQ(db_->Size(), static_cast<int64_t>(std::size(keys)) - 1);
}

TEST_P(ContractTest, TrimsTheQueueBelowTheBound) {
  std::vector<Field> u;
  for (uint64_t s = 1; s <= 300; ++s) u.push_back(Main(s, "k" + std::to_string(s % 7), "v"));
  Apply(u);
  EXPECT_EQ(db_->UpdateQ().FetchUpdates(0, 1000, 1 << 30)->size(), 300u);
  trim_ = 250;
  Apply({Main(301, "x", "y")});
  EXPECT_EQ(*db_->UpdateQ().HeadSequence(), 250u);
  auto q = db_->UpdateQ().FetchUpdates(0, 1000, 1 << 30);
  ASSERT_EQ(q->size(), 52u);
  EXPECT_EQ(q->front().seq, 250u);
  trim_ = 1000;
  Apply({Main(302, "x", "z")});
  EXPECT_EQ(*db_->UpdateQ().HeadSequence(), 302u);
  EXPECT_EQ(db_->UpdateQ().FetchUpdates(0, 1000, 1 << 30)->size(), 1u);
}

// A batch made ready while the one before it is still unwritten reads through it: keys the
// first batch creates, deletes or gives fields count and are removed as the first left them,
// and the walk that trims the queue takes the first batch's queue records from that batch
// without waiting for it to be written.
TEST_P(ContractTest, PreparedBatchReadsThroughTheOneBeingWritten) {
  Apply({Main(1, "a", "C-a"), FieldSet(2, "a", "f", "1"), Main(3, "b", "P-b")});
  auto none = [] {};
  auto first = db_->Prepare(
      {Del(4, "a"), Main(5, "c", "C-c"), FieldSet(6, "c", "g", "2"), Main(7, "b", "P-b2")}, nullptr,
      none);
  ASSERT_TRUE(first.ok()) << first.error();
  if (*first == nullptr) GTEST_SKIP() << "this store writes each batch in one step";
  EXPECT_EQ((*first)->counts.stored, 1);
  EXPECT_EQ((*first)->counts.deleted, 1);
  trim_ = 6;
  int settled = 0;
  auto second = db_->Prepare({Main(8, "a", "P-a2"), Del(9, "c"), Main(10, "d", "P-d")},
                             first->get(), [&] { ++settled; });
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(settled, 0) << "nothing the second batch reads waits for the first one's write";
  ASSERT_TRUE(db_->Commit(**first).ok());
  EXPECT_EQ((*second)->counts.stored, 2) << "a, deleted by the first batch, and d";
  EXPECT_EQ((*second)->counts.deleted, 1) << "c, created by the first batch";
  ASSERT_TRUE(db_->Commit(**second).ok());
  EXPECT_EQ(db_->Size(), 3);
  EXPECT_EQ(*db_->Sequence(), 10u);
  EXPECT_EQ((*db_->Load("a"))->value, "P-a2");
  EXPECT_TRUE((*db_->Load("a"))->fields.empty());
  EXPECT_FALSE(db_->Load("c")->has_value());
  EXPECT_FALSE(db_->LoadField("c", "g")->has_value()) << "the fields of c went with it";
  EXPECT_EQ((*db_->Load("b"))->value, "P-b2");
  EXPECT_EQ(*db_->UpdateQ().HeadSequence(), 6u);
  EXPECT_EQ(db_->UpdateQ().FetchUpdates(0, 100, 1 << 20)->size(), 5u);
}

// Batches without key deletes, prepared one after another before either is written: a key the
// hints leave open counts as new unless the batch before wrote it or the store holds it, and a
// key written several times in one batch counts once.
TEST_P(ContractTest, PreparedBatchesWithoutDeletesCountNewKeysOnce) {
  Apply({Main(1, "stored", "P"), Main(2, "coll", "C"), FieldSet(3, "coll", "f", "1")});
  auto absent = [](Field f) {
    f.known_absent = true;
    return f;
  };
  auto none = [] {};
  auto first = db_->Prepare(
      {absent(Main(4, "a", "P1")), FieldSet(5, "coll", "g", "2"), Main(6, "stored", "P2"),
       absent(Main(7, "a", "P2")), Main(8, "b", "P1"), Main(9, "b", "P2")},
      nullptr, none);
  ASSERT_TRUE(first.ok()) << first.error();
  if (*first == nullptr) GTEST_SKIP() << "this store writes each batch in one step";
  EXPECT_EQ((*first)->counts.stored, 2) << "a and b";
  auto second =
      db_->Prepare({Main(10, "b", "P3"), Main(11, "c", "P1"), Main(12, "a", "P3"),
                    Main(13, "c", "P2"), Main(14, "stored", "P3"), FieldSet(15, "coll", "h", "3")},
                   first->get(), none);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)->counts.stored, 1) << "c: a and b are the first batch's";
  EXPECT_EQ((*second)->counts.deleted, 0);
  ASSERT_TRUE(db_->Commit(**first).ok());
  ASSERT_TRUE(db_->Commit(**second).ok());
  EXPECT_EQ(db_->Size(), 5);
  for (const auto& [k, v] : {std::pair{"a", "P3"}, {"b", "P3"}, {"c", "P2"}, {"stored", "P3"}}) {
    EXPECT_EQ((*db_->Load(k))->value, v) << k;
  }
  EXPECT_EQ((*db_->Load("coll"))->fields.size(), 3u);
}

// Prepared batches as large as the loop writes under load, over many plain keys, one collection
// whose fields lie in the middle of them and the keys' internal companions: after both commits
// every key, field, count and queue record is there, however the store splits the writing of a
// batch (a store in memory writes its keys on several threads: the test checks they ran).
TEST_P(ContractTest, LargePreparedBatchesAreWrittenWhole) {
  constexpr int kKeys = 15000, kFields = 4000;
  auto key = [](int i) {
    std::string k = std::to_string(100000 + i);
    return "k" + k.substr(1);
  };
  const std::string coll = key(kKeys / 2);
  const std::string companion = std::string(InternalKeyPrefix()) + "c";
  std::vector<Field> first;
  uint64_t seq = 0;
  for (int i = 0; i < kKeys; ++i) {
    first.push_back(Main(++seq, key(i), key(i) == coll ? "C" : "P1." + std::to_string(i)));
    if (key(i) == coll) {
      for (int f = 0; f < kFields; ++f) first.push_back(FieldSet(++seq, coll, key(f), "v1"));
    }
  }
  first.push_back(Main(++seq, companion, "C"));
  first.push_back(FieldSet(++seq, companion, "x", "1"));
  std::vector<Field> second;
  for (int i = 0; i < kKeys; i += 2) {
    if (key(i) != coll) second.push_back(Main(++seq, key(i), "P2." + std::to_string(i)));
  }
  for (int f = 0; f < kFields; f += 3) second.push_back(FieldSet(++seq, coll, key(f), "v2"));
  for (int i = kKeys; i < kKeys + 9000; ++i) second.push_back(Main(++seq, key(i), "P2"));

  auto none = [] {};
  auto a = db_->Prepare(first, nullptr, none);
  ASSERT_TRUE(a.ok()) << a.error();
  if (*a == nullptr) GTEST_SKIP() << "this store writes each batch in one step";
  auto b = db_->Prepare(second, a->get(), none);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(db_->Commit(**a).ok());
  ASSERT_TRUE(db_->Commit(**b).ok());

  if (GetParam() == Kind::kLsmMemory) {
    int writers = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "kv-persist-r") ++writers;
    }
    EXPECT_GT(writers, 0) << "the store in memory wrote the runs of keys side by side";
  }
  EXPECT_EQ(*db_->Sequence(), seq);
  EXPECT_EQ(db_->Size(), kKeys + 9000) << "companions are not counted";
  EXPECT_EQ(db_->UpdateQ().FetchUpdates(0, 100000, 1 << 30)->size(), seq);
  for (int i = 0; i < kKeys + 9000; ++i) {
    auto r = db_->Load(key(i));
    ASSERT_TRUE(r.ok() && r->has_value()) << key(i);
    if (key(i) == coll) continue;
    const std::string want = i >= kKeys ? "P2" : (i % 2 == 0 ? "P2." : "P1.") + std::to_string(i);
    ASSERT_EQ((*r)->value, want) << key(i);
  }
  auto c = db_->Load(coll);
  ASSERT_TRUE(c.ok() && c->has_value());
  ASSERT_EQ((*c)->fields.size(), static_cast<size_t>(kFields));
  for (const auto& f : (*c)->fields) {
    const int n = std::stoi(f.k.substr(1));
    EXPECT_EQ(f.v, n % 3 == 0 ? "v2" : "v1") << f.k;
  }
  EXPECT_EQ(*db_->LoadField(companion, "x"), "1");
}

// A large prepared batch whose keys part only past their first 17 bytes (after the start they
// all share), each key written three times far apart in the batch: every key ends with its last
// write, also where the store splits the batch into runs written side by side.
TEST_P(ContractTest, LargePreparedBatchesOfKeysWithLongCommonStarts) {
  constexpr int kKeys = 6000;
  const std::string pad(20, 'y');
  auto key = [&](int i) {
    return "k" + std::string(1, static_cast<char>('0' + i % 3)) + pad +
           std::to_string(i * 7919 % kKeys);
  };
  std::vector<Field> u;
  uint64_t seq = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kKeys; ++i) {
      u.push_back(Main(++seq, key(i), "v" + std::to_string(round) + "." + std::to_string(i)));
    }
  }
  auto prepared = db_->Prepare(u, nullptr, [] {});
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  if (*prepared == nullptr) {
    Apply(u);
  } else {
    ASSERT_TRUE(db_->Commit(**prepared).ok());
  }
  EXPECT_EQ(*db_->Sequence(), seq);
  EXPECT_EQ(db_->Size(), kKeys);
  for (int i = 0; i < kKeys; ++i) {
    auto r = db_->Load(key(i));
    ASSERT_TRUE(r.ok() && r->has_value()) << key(i);
    ASSERT_EQ((*r)->value, "v2." + std::to_string(i)) << key(i);
  }
}

TEST_P(ContractTest, EveryCallOnAClosedDatabaseFails) {
  Apply({Main(1, "a", "C")});
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_TRUE(db_->Close().ok()) << "a second close does nothing";
  const std::string closed = "database is closed";
  auto msg = [](const auto& r) { return r.ok() ? "ok"s : r.error().Message(); };
  EXPECT_EQ(msg(db_->Load("a")), closed);
  EXPECT_EQ(msg(db_->LoadField("a", "f")), closed);
  EXPECT_EQ(msg(db_->ViewField("a", "f", [](std::string_view) { return base::Ok(); })), closed);
  EXPECT_EQ(msg(db_->ViewFields("a", {"f"}, [](int, std::string_view) { return base::Ok(); })),
            closed);
  EXPECT_EQ(msg(db_->LoadFields("a", {})), closed);
  EXPECT_EQ(msg(db_->ForEachKey({}, [](auto, auto) -> base::Result<bool> { return true; })),
            closed);
  EXPECT_EQ(msg(db_->ForEachField({}, [](auto, auto) -> base::Result<bool> { return true; })),
            closed);
  EXPECT_EQ(msg(db_->ForEachRecord({}, [](Record&) { return base::Ok(); })), closed);
  EXPECT_EQ(msg(db_->GetNumber("n")), closed);
  EXPECT_EQ(msg(db_->Sequence()), closed);
  EXPECT_EQ(msg(db_->Apply({Main(2, "b", "1")})), closed);
  EXPECT_EQ(msg(db_->Sync()), closed);
  EXPECT_EQ(msg(db_->SetSequence(3)), closed);
  EXPECT_EQ(msg(db_->FinalizeFullSync(3)), closed);
  EXPECT_EQ(msg(db_->Reset(3)), closed);
  EXPECT_EQ(msg(db_->SetNumber("n", 1)), closed);
  EXPECT_EQ(msg(db_->CalcSize()), closed);
  EXPECT_EQ(msg(db_->UpdateQ().FetchUpdates(0, 1, 1)), closed);
  EXPECT_EQ(msg(db_->UpdateQ().HeadSequence()), closed);
  EXPECT_EQ(msg(db_->Backup(dir_.string() + "/b")), closed);
  EXPECT_FALSE(db_->Exists("a"));
  EXPECT_EQ(db_->Size(), 0);
  db_.reset();

  ClosedDB c;
  EXPECT_EQ(c.Type(), "closed");
  EXPECT_EQ(msg(c.Load("a")), closed);
  EXPECT_EQ(msg(c.Apply({})), closed);
  EXPECT_EQ(msg(c.UpdateQ().HeadSequence()), closed);
  EXPECT_EQ(c.UpdateQ().QDataSize(), 0u);
}

TEST_P(ContractTest, SurvivesReopenAndBacksUp) {
  if (GetParam() == Kind::kLsmMemory) GTEST_SKIP() << "nothing outlives a store in memory";
  Apply({Main(1, "a", "C"), FieldSet(2, "a", "f", "1"), Main(3, "b", "2")});
  ASSERT_TRUE(db_->SetNumber("n", 9).ok());
  ASSERT_TRUE(db_->Sync().ok());
  std::filesystem::path backup = dir_ / "backup";
  std::filesystem::create_directories(backup);
  ASSERT_TRUE(db_->Backup(backup.string()).ok());
  ASSERT_TRUE(db_->Close().ok());
  db_ = Open();
  ASSERT_TRUE(db_);
  EXPECT_EQ(*db_->Sequence(), 3u);
  EXPECT_EQ(db_->Size(), 2);
  EXPECT_EQ(*db_->GetNumber("n"), 9u);
  EXPECT_EQ(*db_->LoadField("a", "f"), "1");
  EXPECT_EQ(db_->UpdateQ().FetchUpdates(0, 10, 1 << 20)->size(), 3u);
  bool has = GetParam() == Kind::kBtree ? btree::HasDatabase(backup.string())
                                        : lsm::HasDatabase(backup.string());
  EXPECT_TRUE(has);
}

INSTANTIATE_TEST_SUITE_P(Adapters, ContractTest,
                         testing::Values(Kind::kLsmMemory, Kind::kLsmDisk, Kind::kBtree), KindName);

TEST(Reserved, KeysAndParsers) {
  EXPECT_TRUE(IsReservedKey(ReservedKeyMarker()));
  EXPECT_TRUE(IsReservedKey(std::string(InternalKeyPrefix()) + "k"));
  EXPECT_TRUE(IsReservedKey(ResetMarkerKey()));
  EXPECT_FALSE(IsReservedKey("NLV#"));
  EXPECT_FALSE(IsReservedKey(ReservedKeyMarker().substr(0, 8)));
  EXPECT_LT(CompareToInternalKeyPrefix(""), 0);
  EXPECT_EQ(CompareToInternalKeyPrefix(InternalKeyPrefix()), 0);
  EXPECT_GT(CompareToInternalKeyPrefix(InternalKeyPrefixEnd()), 0);
  EXPECT_EQ(*ParseResourceSize("xxl"), "XXL");
  EXPECT_EQ(ParseResourceSize("XXXL").error().Message(), "invalid resource size: XXXL");
  EXPECT_EQ(*ParseCompressionMode(""), "");
  EXPECT_EQ(*ParseCompressionMode("FAST"), "fast");
  EXPECT_FALSE(ParseCompressionMode("best").ok());
  EXPECT_EQ(PrefixUpperBound("a\xff"), "b");
  EXPECT_EQ(PrefixUpperBound("\xff"), "\xff\x00"s);
}

TEST(Lsm, OptionsAreChecked) {
  Options o;
  o.InMemory = true;
  o.ResourceSize = "s";
  auto r = lsm::NewDatabaseWith(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid resource size: s");
  o.ResourceSize = "3XL";
  o.Compression = "fast";
  auto ok = lsm::NewDatabaseWith(o);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)->Type(), "rocksdb");
  EXPECT_EQ((*ok)->GetOptions().TrimSequence(), 0u);
  EXPECT_TRUE((*ok)->GetOptions().HasFields("x"));
  EXPECT_EQ(lsm::CacheBytesFor("S"), 0u);
  EXPECT_EQ(lsm::CacheBytesFor("nope"), 0u);
  EXPECT_EQ(lsm::CompactionsOf("never-seen").Completed, 0);
  lsm::RestoreCompactions("restored", {.Running = 3, .Completed = 2, .InputMB = 5});
  EXPECT_EQ(lsm::CompactionsOf("restored").Running, 0);
  EXPECT_EQ(lsm::CompactionsOf("restored").Completed, 2);
  lsm::ResetCompactions("restored");
  EXPECT_EQ(lsm::CompactionsOf("restored").Completed, 0);
  EXPECT_EQ(lsm::UnescapeKey(lsm::EscapeKey("a\0b\0"s)), "a\0b\0"s);
}

// A new store starts from an empty directory (on disk) or an empty file system (in memory):
// opening it, and opening it again, reports nothing at warning level or above.
TEST(Lsm, NewStoreOpensWithoutAnErrorLine) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv_disk_open_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "in memory" : "on disk");
    std::ostringstream out;
    auto logger = std::make_shared<spdlog::logger>(
        "lsm-open", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger->set_level(spdlog::level::warn);
    Options o;
    o.InMemory = in_memory;
    o.Path = in_memory ? "" : dir.string();
    o.Logger = logger;
    if (in_memory) o.MemoryFileSystem = lsm::NewMemoryFileSystem();
    for (int i = 0; i < 2; ++i) {
      auto db = lsm::NewDatabaseWith(o);
      ASSERT_TRUE(db.ok()) << db.error();
      ASSERT_TRUE((*db)->Close().ok());
    }
    logger->flush();
    EXPECT_EQ(out.str(), "");
  }
  std::filesystem::remove_all(dir);
}

TEST(Btree, RefusesMemory) {
  Options o;
  o.InMemory = true;
  EXPECT_FALSE(btree::NewDatabaseWith(o).ok());
}

}  // namespace
}  // namespace kv::disk

namespace kv::disk {
namespace {

// The store kept in memory is a second copy of every key: its tables are compressed unless
// compression is turned off, and it keeps no block cache beside them.
TEST(Lsm, InMemoryTablesAreCompactUnlessCompressionIsOff) {
  const std::string value =
      R"({"url":"http://127.0.0.1:9/in/delayed","method":"POST","headers":{"Host":"local"}})";
  constexpr int kKeys = 20000;
  const uint64_t raw = kKeys * (value.size() + 12);
  auto stored = [&](const std::string& size, const std::string& compression) {
    Options o;
    o.InMemory = true;
    o.ResourceSize = size;
    o.Compression = compression;
    auto db = lsm::NewDatabaseWith(o);
    EXPECT_TRUE(db.ok()) << db.error();
    std::vector<Field> batch;
    for (int i = 0; i < kKeys; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "key:%06d", i);
      batch.push_back(Main(i + 1, k, value + std::to_string(i)));
    }
    EXPECT_TRUE((*db)->Apply(batch).ok());
    EXPECT_TRUE((*db)->Compact().ok());
    std::string stats = (*db)->Stats();
    EXPECT_EQ(stats.find("Block cache LRUCache"), std::string::npos) << stats;
    auto back = (*db)->Load("key:012345");
    EXPECT_TRUE(back.ok() && back->has_value());
    return (*db)->DataSize();
  };
  // "S" stores its tables uncompressed on disk, "3XL" keeps the largest block cache there.
  EXPECT_LT(stored("S", ""), raw / 3);
  EXPECT_LT(stored("3XL", ""), raw / 3);
  EXPECT_GT(stored("S", "off"), raw * 3 / 4);
}

// The table files of a store in memory take the room of their bytes, not the room their
// growing strings doubled to while they were written. Measured with the C library's allocator
// (the test program's), whose blocks past the mmap threshold are counted for every thread.
TEST(Lsm, InMemoryTableFilesHoldNoSlack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep no such figure";
#else
  // Every block of 64 KiB and more is mapped on its own and counted in hblkhd, whichever
  // thread allocates it.
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 64 * 1024), 1);
  auto mapped = [] { return mallinfo2().hblkhd; };
  std::mt19937_64 rng(7);
  Options o;
  o.InMemory = true;
  o.Compression = "off";
  auto db = lsm::NewDatabaseWith(o);
  ASSERT_TRUE(db.ok()) << db.error();
  const size_t before = mapped();
  std::vector<Field> batch;
  constexpr int kKeys = 40000;
  for (int i = 0; i < kKeys; ++i) {
    std::string v(120, '\0');
    for (char& c : v) c = static_cast<char>(rng());
    char k[16];
    std::snprintf(k, sizeof k, "key:%06d", i);
    batch.push_back(Main(i + 1, k, std::move(v)));
  }
  ASSERT_TRUE((*db)->Apply(batch).ok());
  std::vector<Field>().swap(batch);
  ASSERT_TRUE((*db)->Compact().ok());
  const size_t held = mapped() - before;
  // The keys' rows and the update queue's copies of them.
  const uint64_t bytes = (*db)->DataSize() + (*db)->UpdateQ().QDataSize();
  EXPECT_GT(bytes, uint64_t{kKeys} * 120 * 2);
  EXPECT_LT(held, bytes * 23 / 20) << "table bytes " << bytes;
  auto back = (*db)->Load("key:012345");
  EXPECT_TRUE(back.ok() && back->has_value());
#endif
}

// Keys and field names about the lengths past which a store keeps only their start and a
// digest: names that share everything but their last byte stay apart, and read back whole. The
// second round goes through a large prepared batch (sorted by radix on the stores that sort),
// where these keys' fields are spread among many short keys.
TEST_P(ContractTest, LongKeysAndFieldNamesStayApart) {
  std::vector<std::string> keys, names;
  for (size_t n : {167, 168, 169, 448, 449, 700}) {
    keys.push_back(std::string(n - 1, 'k') + "a");
    keys.push_back(std::string(n - 1, 'k') + "b");
  }
  for (size_t n : {267, 268, 269, 900}) {
    names.push_back(std::string(n - 1, 'f') + "a");
    names.push_back(std::string(n - 1, 'f') + "b");
  }
  uint64_t seq = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<Field> u;
    const std::string r = std::to_string(round);
    for (size_t i = 0; i < keys.size(); ++i) {
      u.push_back(Main(++seq, keys[i], "C"));
      for (size_t j = 0; j < names.size(); ++j) {
        u.push_back(FieldSet(++seq, keys[i], names[j], r + ":" + std::to_string(i * 100 + j)));
      }
    }
    if (round == 1) {
      for (int i = 0; i < 400; ++i) u.push_back(Main(++seq, "s" + std::to_string(i), "P"));
      auto p = db_->Prepare(u, nullptr, [] {});
      ASSERT_TRUE(p.ok()) << p.error();
      if (*p != nullptr) {
        ASSERT_TRUE(db_->Commit(**p).ok());
      } else {
        ASSERT_TRUE(db_->Apply(u).ok());
      }
    } else {
      ASSERT_TRUE(db_->Apply(u).ok());
    }
  }
  EXPECT_EQ(db_->Size(), static_cast<int64_t>(keys.size() + 400));
  for (size_t i = 0; i < keys.size(); ++i) {
    auto e = db_->Load(keys[i]);
    ASSERT_TRUE(e.ok() && e->has_value()) << keys[i].size();
    EXPECT_EQ((*e)->fields.size(), names.size()) << keys[i].size();
    for (const auto& f : (*e)->fields) {
      auto j = std::find(names.begin(), names.end(), f.k) - names.begin();
      ASSERT_LT(static_cast<size_t>(j), names.size()) << "a name comes back whole";
      EXPECT_EQ(f.v, "1:" + std::to_string(i * 100 + j));
    }
    for (size_t j = 0; j < names.size(); ++j) {
      EXPECT_EQ(*db_->LoadField(keys[i], names[j]), "1:" + std::to_string(i * 100 + j))
          << keys[i].size() << " " << names[j].size();
    }
  }
}

}  // namespace
}  // namespace kv::disk
