#include "kv/disk/lsm/lsm_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/testing/eventually.h"
#include "kv/disk/test_updates.h"

namespace kv::disk::lsm {
namespace {

using namespace testing_updates;

// The store holds what `model` says of the keys key(0) to key(n - 1) (values, and no key the
// model lacks), as many keys as the model, and `seq` as its sequence.
template <typename KeyOf>
void ExpectHoldsModel(Database& d, uint64_t seq, const std::map<std::string, std::string>& model,
                      int n, KeyOf key) {
  EXPECT_EQ(*d.Sequence(), seq);
  EXPECT_EQ(d.Size(), static_cast<int64_t>(model.size()));
  for (int i = 0; i < n; ++i) {
    const std::string k = key(i);
    auto got = d.Load(k);
    ASSERT_TRUE(got.ok()) << got.error();
    auto want = model.find(k);
    ASSERT_EQ(got->has_value(), want != model.end()) << k;
    if (want != model.end()) {
      ASSERT_EQ((*got)->value, want->second) << k;
    }
  }
}

std::string NumberedKey(int i) { return "key" + std::to_string(i); }

// A fresh directory for a store on disk, and the path its image is copied to (TakeImage); both
// are removed at the end.
struct ImageDirs {
  explicit ImageDirs(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))),
        image(dir.string() + "_copy") {
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(image);
    std::filesystem::create_directories(dir);
  }
  ~ImageDirs() {
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(image);
  }
  const std::filesystem::path dir;
  const std::filesystem::path image;
};

// The store on disk at `at`, with `o`'s other options (null, with a failure, if it cannot open).
std::unique_ptr<Database> OpenOnDisk(const std::filesystem::path& at, Options o) {
  o.Path = at.string();
  auto r = NewDatabaseWith(o);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(*r) : nullptr;
}

// Copies the directory of an open store to `image`, as a kill -9 leaves it. The store's
// background work may remove a file it no longer needs (an obsolete log) while the copy runs;
// an image missing it is taken again.
bool TakeImage(const std::filesystem::path& dir, const std::filesystem::path& image) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(image);
    std::filesystem::copy(dir, image, std::filesystem::copy_options::recursive, ec);
    if (!ec) return true;
  }
  return false;
}

class LsmBatchReuseTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zv_lsm_reuse_" + std::to_string(::getpid()) + "_" + (GetParam() ? "mem" : "disk"));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Options o;
    o.InMemory = GetParam();
    o.Path = o.InMemory ? "" : dir_.string();
    o.HasFields = [](std::string_view v) { return !v.empty() && v[0] == 'C'; };
    auto r = NewDatabaseWith(o);
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The persistence loop's chain: `next` was prepared reading through `prev`; `prev` is
  // committed (again, when a commit of it already ran) and `next` takes its place.
  void CommitAndKeep(std::unique_ptr<PreparedBatch>& prev,
                     base::Result<std::unique_ptr<PreparedBatch>> next) {
    ASSERT_TRUE(next.ok()) << next.error();
    ASSERT_NE(*next, nullptr);
    if (prev) {
      ASSERT_TRUE(db_->Commit(*prev).ok());
    }
    prev = std::move(*next);
  }
  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
};

// The store keeps the room of written batches for the next ones. Rounds of batches as large as
// the loop writes under load (a store in memory splits them into runs), prepared while the one
// before is unwritten, mixed with batches that delete keys (which index the batch and write
// range deletes) and small ones applied at once, with a sync (which lets the room go) between:
// whatever a reused batch held before, the store ends as a model of the writes says, in its
// values, its key count and its sequence.
TEST_P(LsmBatchReuseTest, ReusedBatchesCarryNothingOver) {
  constexpr int kKeys = 10000;
  auto key = [](int i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%05d", i);
    return std::string(k);
  };
  std::map<std::string, std::string> model;
  uint64_t seq = 0;
  std::unique_ptr<PreparedBatch> prev;
  auto commitPrev = [&] {
    if (prev) {
      ASSERT_TRUE(db_->Commit(*prev).ok());
    }
    prev.reset();
  };
  for (int round = 0; round < 12; ++round) {
    std::vector<Field> u;
    const std::string r = std::to_string(round);
    if (round % 3 == 2) {
      // Applies reuse one batch of their own: small ones that also delete keys (which index
      // the batch), and one that writes every key with values too large for the batch to be
      // kept (its room is let go, and the next Apply starts a new one).
      const bool large = round == 8;
      for (int i = round; i < kKeys; i += large ? 1 : 997) {
        const std::string v = large ? r + std::string(400, 'L') + std::to_string(i) : "small" + r;
        u.push_back(Main(++seq, key(i), v));
        model[key(i)] = v;
        if (!large && i + 1 < kKeys) {
          u.push_back(Del(++seq, key(i + 1)));
          model.erase(key(i + 1));
        }
      }
      commitPrev();
      ASSERT_TRUE(db_->Apply(u).ok());
      if (round == 5) {
        ASSERT_TRUE(db_->Sync().ok());
      }
      continue;
    }
    for (int i = 0; i < kKeys; ++i) {
      // Two sevenths of the keys are deleted in every other prepared round and written in the
      // rounds between: a batch used again deletes the keys its last use deleted, which were
      // written since (a lookup through what the batch held before would take them as absent).
      if (i % 7 == round % 2 || (round % 3 == 1 && i % 5 == round % 5)) {
        u.push_back(Del(++seq, key(i)));
        model.erase(key(i));
      } else if (round % 3 == 0 || i % 2 == 0 || i % 7 < 2) {
        u.push_back(Main(++seq, key(i), r + "." + std::to_string(i)));
        model[key(i)] = r + "." + std::to_string(i);
      }
    }
    auto next = db_->Prepare(u, prev.get(), [] {});
    ASSERT_TRUE(next.ok()) << next.error();
    ASSERT_NE(*next, nullptr);
    commitPrev();
    prev = std::move(*next);
  }
  commitPrev();
  ExpectHoldsModel(*db_, seq, model, kKeys, key);
}

// A key delete prepared while the batch that wrote the key (a collection with a field, and its
// internal companion with one) is still unwritten reads the key and the companion from that
// batch: both go with their fields, and the count ends at 0. A delete known absent that a main
// value follows in its batch writes nothing for the key before it.
TEST_P(LsmBatchReuseTest, KeyDeletesReadTheBatchBefore) {
  const std::string companion = std::string(InternalKeyPrefix()) + "c";
  std::vector<Field> first = {Main(1, "c", "C1"), FieldSet(2, "c", "f", "v"),
                              Main(3, companion, "C2"), FieldSet(4, companion, "e", "w"),
                              Main(5, "other", "x")};
  auto one = db_->Prepare(first, nullptr, [] {});
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_NE(*one, nullptr);
  Field fresh = Del(7, "new");
  fresh.known_absent = true;
  Field fresh_value = Main(8, "new", "n");
  fresh_value.known_absent = true;
  std::vector<Field> second = {Del(6, "c"), fresh, fresh_value};
  auto two = db_->Prepare(second, one->get(), [] {});
  ASSERT_TRUE(two.ok()) << two.error();
  ASSERT_TRUE(db_->Commit(**one).ok());
  ASSERT_TRUE(db_->Commit(**two).ok());
  for (const std::string& k : {std::string("c"), companion}) {
    auto got = db_->Load(k);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got->has_value()) << k;
    auto fields = db_->LoadFields(k, FieldLoadOptions{});
    ASSERT_TRUE(fields.ok()) << fields.error();
    EXPECT_TRUE(fields->fields.empty()) << k;
  }
  auto n = db_->Load("new");
  ASSERT_TRUE(n.ok() && n->has_value());
  EXPECT_EQ((*n)->value, "n");
  EXPECT_EQ(db_->Size(), 2);
  auto counted = db_->CalcSize();
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(*counted, 2);
}

// Commit sorts a prepared batch and makes its store batches on the commit thread (on disk,
// Prepare made them) while the next Prepare reads through it (the persistence loop's
// pipeline): the next batch's key deletes and counts read the batch being committed (which
// indexes it meanwhile), and a batch committed again after that writes the same store batches.
// Large batches, so that a store in memory writes them in runs side by side. (Under ThreadSanitizer
// this also looks for a race between the two.)
TEST_P(LsmBatchReuseTest, PrepareReadsThroughABatchBeingCommitted) {
  constexpr int kKeys = 20000;
  auto key = [](int i) { return "k" + std::to_string(i); };
  std::map<std::string, std::string> model;
  uint64_t seq = 0;
  std::unique_ptr<PreparedBatch> prev;
  for (int round = 0; round < 4; ++round) {
    std::vector<Field> u;
    for (int i = 0; i < kKeys; ++i) {
      // Each round deletes a third of what the round before wrote, read from the batch before.
      if (round > 0 && i % 3 == round % 3) {
        u.push_back(Del(++seq, key(i)));
        model.erase(key(i));
      } else {
        const std::string v = std::to_string(round) + "." + std::to_string(i);
        u.push_back(Main(++seq, key(i), v));
        model[key(i)] = v;
      }
    }
    base::Status committed = base::Ok();
    std::thread commit;
    if (prev) commit = std::thread([&] { committed = db_->Commit(*prev); });
    auto next = db_->Prepare(u, prev.get(), [&] {
      if (commit.joinable()) commit.join();
    });
    if (commit.joinable()) commit.join();
    ASSERT_TRUE(committed.ok()) << committed.error();
    // Written again: the store batches made by the first commit, the same state.
    ASSERT_NO_FATAL_FAILURE(CommitAndKeep(prev, std::move(next)));
  }
  ASSERT_TRUE(db_->Commit(*prev).ok());
  ExpectHoldsModel(*db_, seq, model, kKeys, key);
}

// Hot keys written every few writes of large batches, between thousands of other keys (a store
// in memory writes such a batch as runs side by side), as a hot stream's adds write its main
// value, its entries' companion and a new entry: a plain key set and deleted in turn, a
// collection whose fields are set and deleted in turn, and a companion written whole each time.
// A batch leaves out a hot key's replaced writes before its sort, unless it holds a range
// delete (the last batch deletes the collection midway and is written in order): each ends with
// every key's last write, its key count and all its queue records.
TEST_P(LsmBatchReuseTest, HotKeysBetweenManyOthersEndInTheirLastWrite) {
  const std::string companion = std::string(InternalKeyPrefix()) + "stream";
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> fields;  // of "coll"
  uint64_t seq = 0;
  std::unique_ptr<PreparedBatch> prev;
  for (int round = 0; round < 4; ++round) {
    const std::string r = std::to_string(round);
    std::vector<Field> u;
    for (int i = 0; i < 9000; ++i) {
      const std::string v = r + "." + std::to_string(i);
      const std::string k = "k" + std::to_string(round * 9000 + i);
      u.push_back(Main(++seq, k, "P" + v));
      values[k] = "P" + v;
      if (i % 3 == 0) {
        if (i % 2 == 0) {
          u.push_back(Main(++seq, "plain", "P" + v));
          values["plain"] = "P" + v;
        } else {
          u.push_back(Del(++seq, "plain"));
          values.erase("plain");
        }
      }
      if (i % 3 == 1) {
        if (!values.contains("coll")) {
          u.push_back(Main(++seq, "coll", "C" + v));
          values["coll"] = "C" + v;
        }
        const std::string f = "f" + std::to_string(i % 4);
        if (i % 5 == 0) {
          u.push_back(Field{++seq, "coll", f, std::nullopt});
          fields.erase(f);
        } else {
          u.push_back(FieldSet(++seq, "coll", f, v));
          fields[f] = v;
        }
      }
      if (i % 3 == 2) {
        u.push_back(Main(++seq, companion, "C" + v));
        values[companion] = "C" + v;
      }
      if (round == 3 && i == 4500) {
        u.push_back(Del(++seq, "coll"));
        values.erase("coll");
        fields.clear();
      }
    }
    ASSERT_NO_FATAL_FAILURE(CommitAndKeep(prev, db_->Prepare(u, prev.get(), [] {})));
  }
  ASSERT_TRUE(db_->Commit(*prev).ok());
  EXPECT_EQ(*db_->Sequence(), seq);
  // The companion is an internal key: stored, but not counted.
  EXPECT_EQ(db_->Size(), static_cast<int64_t>(values.size()) - 1);
  auto queued = db_->UpdateQ().FetchUpdates(0, 1000000, int64_t{1} << 30);
  ASSERT_TRUE(queued.ok()) << queued.error();
  EXPECT_EQ(queued->size(), seq);
  for (const std::string k : {"plain", "coll", "k0", "k35999"}) {
    auto got = db_->Load(k);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->has_value(), values.contains(k)) << k;
    if (got->has_value()) {
      EXPECT_EQ((*got)->value, values[k]) << k;
    }
  }
  auto c = db_->Load(companion);
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ((*c)->value, values[companion]);
  auto coll = db_->LoadFields("coll", FieldLoadOptions{});
  ASSERT_TRUE(coll.ok()) << coll.error();
  std::map<std::string, std::string> got;
  for (const RecordField& f : coll->fields) got[f.k] = f.v;
  EXPECT_EQ(got, fields);
  int64_t stored = 0;
  auto walked = db_->ForEachKey(ForEachKeyOpts{}, [&](std::string_view k, std::string_view v) {
    auto want = values.find(std::string(k));
    EXPECT_TRUE(want != values.end() && want->second == v) << k;
    ++stored;
    return base::Result<bool>(true);
  });
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_EQ(stored, static_cast<int64_t>(values.size()) - 1);
}

// Keys with zero bytes anywhere (companions, and user keys that only begin like one) are
// written escaped by the batch and read back by every read under the same stored keys, main
// values and fields, in batches small (sorted one by one) and large (sorted by radix).
TEST_P(LsmBatchReuseTest, KeysWithZeroBytesReadBackAsWritten) {
  using namespace std::string_literals;
  const std::string internal(InternalKeyPrefix());
  const std::vector<std::string> keys = {internal + "stream",
                                         internal + "a\0b"s,
                                         internal,
                                         internal.substr(0, 5) + "x",
                                         "\0"s,
                                         "\0\0\0"s,
                                         "a\0"s,
                                         "\0\x01"s,
                                         "plain",
                                         internal + "\0"s + internal};
  for (size_t copies : {size_t{1}, size_t{60}}) {
    std::vector<Field> u;
    uint64_t seq = *db_->Sequence();
    for (size_t c = 0; c < copies; ++c) {
      for (const std::string& k : keys) {
        const std::string key = k + (c == 0 ? "" : std::to_string(c));
        u.push_back(Main(++seq, key, "C" + key));
        u.push_back(FieldSet(++seq, key, "f\0"s, "v" + key));
      }
    }
    ASSERT_TRUE(db_->Apply(u).ok());
    for (size_t c = 0; c < copies; ++c) {
      for (const std::string& k : keys) {
        const std::string key = k + (c == 0 ? "" : std::to_string(c));
        auto r = db_->Load(key);
        ASSERT_TRUE(r.ok() && *r) << testing::PrintToString(key);
        EXPECT_EQ((*r)->value, "C" + key);
        ASSERT_EQ((*r)->fields.size(), 1u) << testing::PrintToString(key);
        EXPECT_EQ((*r)->fields[0].k, "f\0"s);
        EXPECT_EQ((*r)->fields[0].v, "v" + key);
        EXPECT_TRUE(db_->Exists(key));
      }
    }
  }
  std::vector<std::string> walked;
  ForEachRecordOpts o;
  ASSERT_TRUE(db_->ForEachRecord(o,
                                 [&](const Record& r) {
                                   walked.push_back(r.key);
                                   return base::Ok();
                                 })
                  .ok());
  EXPECT_EQ(walked.size(), keys.size() * 60);
  for (const std::string& k : keys) {
    EXPECT_NE(std::find(walked.begin(), walked.end(), k), walked.end())
        << testing::PrintToString(k);
  }
}

// A walk given a bound on the deleted rows it passes over ends incomplete once past it, where
// an unbounded one goes on to every record: the data size sample, redone whenever the store has
// changed, must not read all of a store's deleted rows each time.
TEST(LsmInMemory, ABoundedWalkEndsAmongManyDeletedRows) {
  Options o;
  o.InMemory = true;
  auto r = NewDatabaseWith(o);
  ASSERT_TRUE(r.ok()) << r.error();
  std::unique_ptr<Database> db = std::move(*r);
  constexpr int kDeleted = 5000;
  uint64_t seq = 0;
  std::vector<Field> u{Main(++seq, "0-live", "v")};
  for (int i = 0; i < kDeleted; ++i) u.push_back(Main(++seq, "d" + std::to_string(i), "v"));
  ASSERT_TRUE(db->Apply(u).ok());
  u.clear();
  for (int i = 0; i < kDeleted; ++i) u.push_back(Del(++seq, "d" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) u.push_back(Main(++seq, "z" + std::to_string(i), "v"));
  ASSERT_TRUE(db->Apply(u).ok());
  for (uint64_t limit : {uint64_t{0}, uint64_t{1000}}) {
    ForEachRecordOpts w;
    w.SkipLimit = limit;
    std::vector<std::string> seen;
    base::Status st = db->ForEachRecord(w, [&](const Record& rec) {
      seen.push_back(rec.key);
      return base::Ok();
    });
    if (limit == 0) {
      EXPECT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(seen, (std::vector<std::string>{"0-live", "z0", "z1", "z2", "z3", "z4"}));
    } else {
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(seen, std::vector<std::string>{"0-live"});
    }
  }
  EXPECT_TRUE(db->Close().ok());
}

// Fields of one key that differ only in zero bytes at their end (their stored keys differ only
// in length past the bytes they share), each written twice far apart in one batch, in batches
// small and large (sorted by comparison and by radix): every field keeps its own last value.
TEST_P(LsmBatchReuseTest, FieldsDifferingInTrailingZeroBytesStayApart) {
  using namespace std::string_literals;
  for (int others : {0, 400}) {
    const std::string coll = "h" + std::to_string(others);
    std::vector<Field> u;
    uint64_t seq = *db_->Sequence();
    u.push_back(Main(++seq, coll, "C"));
    for (const char* round : {"v1", "v2"}) {
      for (size_t z = 0; z <= 18; ++z) {
        u.push_back(FieldSet(++seq, coll, "f" + std::string(z, '\0'), round + std::to_string(z)));
      }
      for (int i = 0; i < others / 2; ++i) u.push_back(Main(++seq, NumberedKey(i), round));
    }
    ASSERT_TRUE(db_->Apply(u).ok());
    auto r = db_->Load(coll);
    ASSERT_TRUE(r.ok() && *r);
    ASSERT_EQ((*r)->fields.size(), 19u) << others << " other keys";
    for (const auto& f : (*r)->fields) {
      ASSERT_EQ(f.k.substr(0, 1), "f");
      EXPECT_EQ(f.v, "v2" + std::to_string(f.k.size() - 1)) << testing::PrintToString(f.k);
    }
  }
}

// Deleted keys' companions: a store that opens without any (in memory, or new) reads none of
// the ones it never wrote, and one that opens holding some reads them all. Either way every
// companion a key has goes with it: one written an Apply before, in the same batch, before a
// reopen (which leaves the store reading every companion), and after a reopen over a store
// whose companions are all gone again (which lets it skip them once more). Keys whose names
// differ only past the companion's prefix are kept apart.
TEST_P(LsmBatchReuseTest, KeyDeletesFindEveryCompanionTheStoreHolds) {
  auto comp = [](const std::string& k) { return std::string(InternalKeyPrefix()) + k; };
  auto apply = [&](std::vector<Field> u) {
    auto r = db_->Apply(u);
    ASSERT_TRUE(r.ok()) << r.error();
  };
  auto exists = [&](const std::string& k) {
    auto r = db_->Load(k);
    EXPECT_TRUE(r.ok());
    return r.ok() && r->has_value();
  };
  auto reopen = [&] {
    if (GetParam()) return;  // a store in memory does not outlive its handle
    ASSERT_TRUE(db_->Close().ok());
    Options o;
    o.Path = dir_.string();
    o.HasFields = [](std::string_view v) { return !v.empty() && v[0] == 'C'; };
    auto r = NewDatabaseWith(o);
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
  };
  uint64_t seq = 0;
  apply({Main(++seq, "a", "P"), Main(++seq, comp("a"), "C"), FieldSet(++seq, comp("a"), "e", "1"),
         Main(++seq, "ab", "P"), Main(++seq, comp("ab"), "C"), Main(++seq, "plain", "P")});
  apply({Del(++seq, "a"), Del(++seq, "plain")});
  EXPECT_FALSE(exists(comp("a")));
  EXPECT_FALSE(db_->LoadField(comp("a"), "e")->has_value());
  EXPECT_TRUE(exists(comp("ab"))) << "another key's companion stays";
  apply({Main(++seq, "b", "P"), Main(++seq, comp("b"), "C"), Del(++seq, "b")});
  EXPECT_FALSE(exists(comp("b")));

  reopen();  // holds the companion of "ab"
  apply({Main(++seq, "c", "P"), Main(++seq, comp("c"), "C")});
  apply({Del(++seq, "ab"), Del(++seq, "c")});
  EXPECT_FALSE(exists(comp("ab")));
  EXPECT_FALSE(exists(comp("c")));

  reopen();  // holds no companion
  apply({Main(++seq, "d", "P"), Main(++seq, comp("d"), "C"), FieldSet(++seq, comp("d"), "e", "2")});
  apply({Del(++seq, "d")});
  EXPECT_FALSE(exists(comp("d")));
  EXPECT_FALSE(db_->LoadField(comp("d"), "e")->has_value());
  EXPECT_EQ(db_->Size(), 0);
}

// Large batches whose hints count them whole are built in parts side by side: streams made
// new (the key, its internal companion, an entry under the companion, a field of the key), a
// hot key and a collection's field written again and deleted in every part, then a batch
// prepared through the one before. Each key ends at its last write, whatever part wrote it, the
// count and the sequence take every part's updates, and a later delete of a key finds the
// companion a part wrote.
TEST_P(LsmBatchReuseTest, LargeHintedBatchesBuiltInPartsEndAsWritten) {
  auto comp = [](const std::string& k) { return std::string(InternalKeyPrefix()) + k; };
  auto stream = [](int i) { return "s" + std::to_string(i); };
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> coll;
  uint64_t seq = 0;
  std::unique_ptr<PreparedBatch> prev;
  constexpr int kStreams = 6000;  // 5 updates each, and the hot ones: several parts a batch
  for (int round = 0; round < 2; ++round) {
    std::vector<Field> u;
    auto add = [&](Field f, bool absent) {
      f.seq = ++seq;
      f.known_absent = absent;
      f.known_stored = !absent && !f.field;
      u.push_back(std::move(f));
    };
    for (int i = round * kStreams; i < (round + 1) * kStreams; ++i) {
      const std::string k = stream(i), v = std::to_string(i);
      add(Main(0, k, "P" + v), true);
      add(Main(0, comp(k), "C" + v), true);
      add(FieldSet(0, comp(k), std::string("\0id", 3) + v, "entry" + v), true);
      add(FieldSet(0, k, "mh", "head" + v), false);
      values[k] = "P" + v;
      values[comp(k)] = "C" + v;
      if (i % 7 == 0) {
        const bool first = !values.contains("hot");
        add(Main(0, "hot", "P" + v), first);
        values["hot"] = "P" + v;
        if (!values.contains("coll")) {
          add(Main(0, "coll", "C"), true);
          values["coll"] = "C";
        }
        const std::string f = "f" + std::to_string(i % 3);
        if (i % 2 == 0) {
          add(FieldSet(0, "coll", f, v), false);
          coll[f] = v;
        } else {
          add(Field{0, "coll", f, std::nullopt}, false);
          coll.erase(f);
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(CommitAndKeep(prev, db_->Prepare(u, prev.get(), [] {})));
  }
  ASSERT_TRUE(db_->Commit(*prev).ok());
  EXPECT_EQ(*db_->Sequence(), seq);
  // Streams, "hot" and "coll"; the companions are stored but not counted.
  EXPECT_EQ(db_->Size(), 2 * kStreams + 2);
  for (const std::string& k : {stream(0), comp(stream(0)), stream(2 * kStreams - 1),
                               comp(stream(kStreams)), std::string("hot"), std::string("coll")}) {
    auto got = db_->Load(k);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value()) << k;
    EXPECT_EQ((*got)->value, values[k]) << k;
  }
  auto entry = db_->LoadField(comp(stream(4321)), std::string("\0id4321", 7));
  ASSERT_TRUE(entry.ok() && entry->has_value());
  EXPECT_EQ(**entry, "entry4321");
  auto head = db_->LoadField(stream(9876), "mh");
  ASSERT_TRUE(head.ok() && head->has_value());
  EXPECT_EQ(**head, "head9876");
  auto fields = db_->LoadFields("coll", FieldLoadOptions{});
  ASSERT_TRUE(fields.ok()) << fields.error();
  std::map<std::string, std::string> got;
  for (const RecordField& f : fields->fields) got[f.k] = f.v;
  EXPECT_EQ(got, coll);
  auto queued = db_->UpdateQ().FetchUpdates(0, 1000000, int64_t{1} << 30);
  ASSERT_TRUE(queued.ok()) << queued.error();
  EXPECT_EQ(queued->size(), seq);
  // Deletes of streams written by different parts and batches take their companions along.
  ASSERT_TRUE(
      db_->Apply({Del(++seq, stream(17)), Del(++seq, stream(5999)), Del(++seq, stream(11111))})
          .ok());
  for (const int i : {17, 5999, 11111}) {
    EXPECT_FALSE(db_->Load(comp(stream(i)))->has_value()) << i;
    EXPECT_FALSE(
        db_->LoadField(comp(stream(i)), std::string("\0id", 3) + std::to_string(i))->has_value())
        << i;
  }
  EXPECT_EQ(db_->Size(), 2 * kStreams - 1);
}

// A large batch is built in parts that count its keys from the hints as they go. Runs of one
// key's updates that cross a part's end (parts of 1,024 updates here) create their key once,
// wherever their main values known absent lie; a key known absent in two runs, or a batch with
// a key delete, is counted from the store instead; and a large batch counted by its hints after
// such a one is built in parts again. Each batch's counts move the stored entry count.
TEST_P(LsmBatchReuseTest, LargeBatchesCountTheirKeysAcrossTheirParts) {
  constexpr size_t kUpdates = 4096;
  struct Run {
    std::string key;
    size_t from, to;              // its updates' places, `to` excluded: fields, then...
    std::vector<size_t> absent;   // ...main values known absent at these places
    std::vector<size_t> stored;   // ...and known stored at these
    std::vector<size_t> deletes;  // ...and key deletes at these
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    int created, deleted;
  };
  ASSERT_TRUE(db_->Apply({Main(1, "kept", "P1")}).ok());
  uint64_t seq = 1;
  int64_t size = 1;
  const std::vector<Case> cases = {
      {"a run over one part's end", {{"a", 1000, 1100, {1000, 1050}, {}, {}}}, 1, 0},
      {"a run over a whole part", {{"b", 1000, 2100, {1000, 2080}, {1500}, {}}}, 1, 0},
      {"a run that starts a part", {{"c", 2048, 2100, {2048, 2060}, {}, {}}}, 1, 0},
      {"a run whose part before creates nothing", {{"d", 1000, 1100, {1030}, {}, {}}}, 1, 0},
      {"runs of a key stored",
       {{"kept", 1000, 1030, {}, {1020}, {}},
        {"e", 1030, 1040, {1031}, {}, {}},
        {"kept", 1040, 1100, {}, {1050}, {}}},
       1,
       0},
      {"a key known absent in two runs",
       {{"f", 10, 20, {10}, {}, {}}, {"f", 3000, 3010, {3005}, {}, {}}},
       1,
       0},
      {"a key delete",
       {{"g", 500, 510, {500}, {}, {}}, {"kept", 3500, 3501, {}, {}, {3500}}},
       1,
       1},
      {"a batch after one with a key delete", {{"h", 1020, 1030, {1020, 1025}, {}, {}}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Field> u;
    for (size_t i = 0; i < kUpdates; ++i) {
      u.push_back(FieldSet(0, "filler" + std::to_string(i % 64), "f" + std::to_string(i), "v"));
    }
    for (const Run& r : c.runs) {
      for (size_t i = r.from; i < r.to; ++i)
        u[i] = FieldSet(0, r.key, "f" + std::to_string(i), "v");
      for (size_t i : r.absent) {
        u[i] = Main(0, r.key, "P" + std::to_string(i));
        u[i].known_absent = true;
      }
      for (size_t i : r.stored) {
        u[i] = Main(0, r.key, "P" + std::to_string(i));
        u[i].known_stored = true;
      }
      for (size_t i : r.deletes) u[i] = Del(0, r.key);
    }
    for (Field& f : u) f.seq = ++seq;
    auto got = db_->Apply(u);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->stored, c.created);
    EXPECT_EQ(got->deleted, c.deleted);
    size += c.created - c.deleted;
    EXPECT_EQ(db_->Size(), size);
    EXPECT_EQ(*db_->Sequence(), seq);
    for (const Run& r : c.runs) {
      auto loaded = db_->Load(r.key);
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_EQ(loaded->has_value(), r.deletes.empty()) << r.key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LsmBatchReuseTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "InMemory" : "OnDisk";
                         });

// A store in memory flushes its memtables two at a time: a full memtable may wait for the next
// one. Reads see what it holds, and a close (a pause of the server) flushes it with the rest, so
// that the store opened again on the same in-memory file system reads every write back; the
// last writes replace the first (a second round over the same keys, partly deleted).
// The loop syncs the store every time it falls idle, also when nothing was written since the
// last sync (a reader waiting for the loop makes it fall idle once per call). Such a sync adds
// nothing to the log; one after a write still makes the write durable, and what was written
// before a reopen is there after it.
TEST(LsmOnDisk, SyncsWithNothingWrittenSinceTheLastOneLeaveTheLogAlone) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zv_lsm_sync_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto logBytes = [&] {
    uintmax_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.path().extension() == ".log") n += e.file_size();
    }
    return n;
  };
  auto open = [&] { return OpenOnDisk(dir, Options{}); };
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Apply({Main(1, "a", "1")}).ok());
  ASSERT_TRUE(db->Sync().ok());
  const uintmax_t after_first = logBytes();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Sync().ok());
  EXPECT_EQ(logBytes(), after_first) << "idle syncs wrote to the log";
  ASSERT_TRUE(db->Apply({Main(2, "b", "2")}).ok());
  ASSERT_TRUE(db->Sync().ok());
  EXPECT_GT(logBytes(), after_first);
  ASSERT_TRUE(db->SetNumber("n", 7).ok());
  ASSERT_TRUE(db->Sync().ok());
  ASSERT_TRUE(db->Close().ok());
  db = open();
  ASSERT_TRUE(db);
  for (auto [k, v] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
    auto r = db->Load(k);
    ASSERT_TRUE(r.ok() && r->has_value()) << k;
    EXPECT_EQ((*r)->value, v);
  }
  EXPECT_EQ(*db->GetNumber("n"), 7u);
  EXPECT_EQ(*db->Sequence(), 2u);
  ASSERT_TRUE(db->Close().ok());
  std::filesystem::remove_all(dir);
}

// The largest size's memtable bytes are held in several memtables, flushed together, each
// with its own log. A copy of the directory taken after a sync, while the store is open and
// none of those memtables is flushed yet (as a kill -9 leaves it), holds every write the sync
// covered: values, deletes, the key count and the sequence.
TEST(LsmOnDisk, ACrashImageKeepsEveryMemtableWaitingForAFlush) {
  const ImageDirs dirs("zv_lsm_image_");
  const std::filesystem::path& dir = dirs.dir;
  const std::filesystem::path& image = dirs.image;
  auto open = [](const std::filesystem::path& at) {
    Options o;
    o.ResourceSize = "3XL";
    return OpenOnDisk(at, o);
  };
  auto db = open(dir);
  ASSERT_TRUE(db);
  constexpr int kKeys = 30000;  // about 31 MB a round: several memtables, fewer than a flush's
  std::map<std::string, std::string> model;
  uint64_t seq = 0;
  for (int round = 0; round < 2; ++round) {
    for (int from = 0; from < kKeys; from += 1000) {
      std::vector<Field> u;
      for (int i = from; i < from + 1000; ++i) {
        const std::string k = NumberedKey(i);
        if (round == 1 && i % 5 == 0) {
          u.push_back(Del(++seq, k));
          model.erase(k);
          continue;
        }
        if (round == 1 && i % 2 == 0) continue;
        std::string v(1000, static_cast<char>('a' + (i + round) % 26));
        u.push_back(Main(++seq, k, v));
        model[k] = v;
      }
      ASSERT_TRUE(db->Apply(u).ok());
    }
  }
  ASSERT_TRUE(db->Sync().ok());
  ASSERT_TRUE(TakeImage(dir, image));
  ASSERT_TRUE(db->Close().ok());
  db.reset();
  int logs = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(image)) {
    if (e.path().extension() == ".log") ++logs;
  }
  EXPECT_GE(logs, 3) << "the writes were not spread over several memtables";
  db = open(image);
  ASSERT_TRUE(db);
  ExpectHoldsModel(*db, seq, model, kKeys, NumberedKey);
  EXPECT_TRUE(db->Close().ok());
}

// The files of a store's LSM subdirectory, by name, with their sizes.
std::map<std::string, uintmax_t> FilesOf(const std::filesystem::path& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : std::filesystem::directory_iterator(dir / std::string(kSubdir))) {
    out[e.path().filename().string()] = e.file_size();
  }
  return out;
}

// The first file of the store's LSM subdirectory with this extension ("" when there is none).
std::filesystem::path FileWith(const std::filesystem::path& dir, const std::string& ext,
                               bool nonEmpty = false) {
  for (const auto& [name, size] : FilesOf(dir)) {
    const std::filesystem::path p = dir / std::string(kSubdir) / name;
    if ((p.extension() == ext || name.rfind(ext, 0) == 0) && (!nonEmpty || size > 0)) return p;
  }
  return {};
}

std::string Contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Overwrite(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A store closed cleanly whose files are damaged afterwards is refused, whatever the store
// itself would make of them: a manifest cut short at a record boundary would open on an older
// version (the keys of the tables it names since lost, and those tables deleted), a flipped byte
// in a log would drop what follows it. The refused open changes no file, and once the damaged
// file is put back the store opens with every key; each close/open round trip keeps them all.
TEST(LsmOnDisk, ACleanlyClosedStoreWhoseFilesChangedIsRefusedAndChangesNothing) {
  const ImageDirs dirs("zv_lsm_clean_");
  constexpr int kKeys = 40;
  std::map<std::string, std::string> model;
  {
    // Keys flushed into a table and a blob file at the second open, and one more in its log.
    auto db = OpenOnDisk(dirs.dir, Options{});
    ASSERT_TRUE(db);
    std::vector<Field> u;
    for (int i = 0; i < kKeys; ++i) {
      const std::string v = i % 2 ? std::string(2000, static_cast<char>('a' + i % 26)) : "v";
      u.push_back(Main(i + 1, NumberedKey(i), v));
      model[NumberedKey(i)] = v;
    }
    ASSERT_TRUE(db->Apply(u).ok());
    ASSERT_TRUE(db->Close().ok());
    db = OpenOnDisk(dirs.dir, Options{});
    ASSERT_TRUE(db);
    ExpectHoldsModel(*db, kKeys, model, kKeys, NumberedKey);
    ASSERT_TRUE(db->Apply({Main(kKeys + 1, NumberedKey(kKeys), "late")}).ok());
    model[NumberedKey(kKeys)] = "late";
    ASSERT_TRUE(db->Close().ok());
  }
  ASSERT_FALSE(FileWith(dirs.dir, ".sst").empty());
  ASSERT_FALSE(FileWith(dirs.dir, ".blob").empty());
  ASSERT_FALSE(FileWith(dirs.dir, ".log", true).empty());

  const struct {
    const char* name;
    std::string ext;
    std::function<void(const std::filesystem::path&)> damage;
    std::string error;  // a part of the refusal's text
  } cases[] = {
      {"manifest cut short", "MANIFEST-",
       [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 100); },
       "holds 100 bytes"},
      {"table file removed", ".sst",
       [](const std::filesystem::path& p) { std::filesystem::remove(p); }, ".sst is missing"},
      {"blob file removed", ".blob",
       [](const std::filesystem::path& p) { std::filesystem::remove(p); }, ".blob is missing"},
      {"table file cut short", ".sst",
       [](const std::filesystem::path& p) {
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1);
       },
       ".sst holds"},
      {"byte of the log flipped", ".log",
       [](const std::filesystem::path& p) {
         std::string b = Contents(p);
         b[15] ^= 1;
         Overwrite(p, b);
       },
       "Corruption"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dirs.image);
    std::filesystem::copy(dirs.dir, dirs.image, std::filesystem::copy_options::recursive);
    const std::filesystem::path damaged = FileWith(dirs.image, c.ext, true);
    ASSERT_FALSE(damaged.empty());
    const std::string original = Contents(damaged);
    c.damage(damaged);
    const auto before = FilesOf(dirs.image);
    Options o;
    o.Path = dirs.image.string();
    auto refused = NewDatabaseWith(o);
    if (refused.ok()) {
      ADD_FAILURE() << "opened";
      EXPECT_EQ(FilesOf(dirs.image), before);
      (void)(*refused)->Close();
      continue;
    }
    EXPECT_NE(refused.error().ToString().find(c.error), std::string::npos) << refused.error();
    EXPECT_EQ(FilesOf(dirs.image), before);
    // Refused again, until the file is put back; then every key is there.
    EXPECT_FALSE(NewDatabaseWith(o).ok());
    Overwrite(damaged, original);
    for (int round = 0; round < 2; ++round) {
      auto db = OpenOnDisk(dirs.image, Options{});
      ASSERT_TRUE(db);
      EXPECT_FALSE(std::filesystem::exists(dirs.image / std::string(kSubdir) / "CLOSED"));
      ExpectHoldsModel(*db, kKeys + 1, model, kKeys + 1, NumberedKey);
      ASSERT_TRUE(db->Close().ok());
    }
  }
}

// A record of a clean close older than the store's manifest (the store was opened since by a
// program that keeps the record, such as an earlier version of this server) no longer describes
// it: the store opens from its files, with every key, and the stale record is gone.
TEST(LsmOnDisk, ARecordOfAnEarlierCloseIsSetAsideWhenTheStoreWasOpenedSince) {
  const ImageDirs dirs("zv_lsm_stale_");
  const std::filesystem::path record = dirs.dir / std::string(kSubdir) / "CLOSED";
  std::map<std::string, std::string> model;
  std::string earlier;
  for (int round = 0; round < 2; ++round) {
    auto db = OpenOnDisk(dirs.dir, Options{});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Apply({Main(round + 1, NumberedKey(round), "v")}).ok());
    model[NumberedKey(round)] = "v";
    ASSERT_TRUE(db->Close().ok());
    ASSERT_TRUE(std::filesystem::exists(record));
    if (round == 0) earlier = Contents(record);
  }
  Overwrite(record, earlier);
  auto db = OpenOnDisk(dirs.dir, Options{});
  ASSERT_TRUE(db);
  EXPECT_FALSE(std::filesystem::exists(record));
  ExpectHoldsModel(*db, 2, model, 2, NumberedKey);
  EXPECT_TRUE(db->Close().ok());
}

// A store that did not close (a kill -9 while it wrote) opens as it always did: its last log
// may end in a torn record, which is dropped, and every batch before it is there.
TEST(LsmOnDisk, ACrashImageWithATornLogTailOpens) {
  const ImageDirs dirs("zv_lsm_torn_");
  auto db = OpenOnDisk(dirs.dir, Options{});
  ASSERT_TRUE(db);
  constexpr int kBatches = 10, kPerBatch = 20;
  std::map<std::string, std::string> model;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<Field> u;
    for (int i = 0; i < kPerBatch; ++i) {
      const int k = b * kPerBatch + i;
      u.push_back(Main(k + 1, NumberedKey(k), "v" + std::to_string(k)));
      if (b + 1 < kBatches) model[NumberedKey(k)] = "v" + std::to_string(k);
    }
    ASSERT_TRUE(db->Apply(u).ok());
  }
  ASSERT_TRUE(TakeImage(dirs.dir, dirs.image));
  ASSERT_TRUE(db->Close().ok());
  db.reset();
  ASSERT_FALSE(std::filesystem::exists(dirs.image / std::string(kSubdir) / "CLOSED"));
  const std::filesystem::path log = FileWith(dirs.image, ".log", true);
  ASSERT_FALSE(log.empty());
  std::filesystem::resize_file(log, std::filesystem::file_size(log) - 3);
  db = OpenOnDisk(dirs.image, Options{});
  ASSERT_TRUE(db);
  ExpectHoldsModel(*db, (kBatches - 1) * kPerBatch, model, kBatches * kPerBatch, NumberedKey);
  EXPECT_TRUE(db->Close().ok());
}

// Batches as large as the loop writes under load, whose memtable nodes are linked on several
// threads (in chunks, beside the thread that inserts them), chained as the loop prepares and
// commits them: reads find every write of every batch, and so does the store opened from a copy
// of its directory taken after a sync (as a kill -9 leaves it), which replays each batch from its
// one record in the log.
TEST(LsmOnDisk, LargeBatchesLinkedOnSeveralThreadsReadBackWholeAndFromTheLog) {
  const ImageDirs dirs("zv_lsm_linked_");
  const std::filesystem::path& dir = dirs.dir;
  const std::filesystem::path& image = dirs.image;
  auto open = [](const std::filesystem::path& at) {
    Options o;
    o.HasFields = [](std::string_view v) { return !v.empty() && v[0] == 'C'; };
    return OpenOnDisk(at, o);
  };
  auto db = open(dir);
  ASSERT_TRUE(db);
  constexpr int kKeys = 40000, kPerBatch = 20000;
  std::map<std::string, std::string> model;
  uint64_t seq = 0;
  std::unique_ptr<PreparedBatch> prev;
  for (int b = 0; b < 6; ++b) {
    std::vector<Field> u;
    for (int i = 0; i < kPerBatch; ++i) {
      // Every batch spreads over all the keys, in an order of its own.
      const std::string k = NumberedKey(static_cast<int>((i * 7919LL + b * 104729LL) % kKeys));
      const std::string v = "b" + std::to_string(b) + "." + std::to_string(i);
      u.push_back(Main(++seq, k, v));
      model[k] = v;
    }
    auto next = db->Prepare(u, prev.get(), [] {});
    ASSERT_TRUE(next.ok()) << next.error();
    if (prev) {
      ASSERT_TRUE(db->Commit(*prev).ok());
    }
    prev = std::move(*next);
  }
  ASSERT_TRUE(db->Commit(*prev).ok());
  prev.reset();
  ExpectHoldsModel(*db, seq, model, kKeys, NumberedKey);
  ASSERT_TRUE(db->Sync().ok());
  ASSERT_TRUE(TakeImage(dir, image));
  ASSERT_TRUE(db->Close().ok());
  db = open(image);
  ASSERT_TRUE(db);
  ExpectHoldsModel(*db, seq, model, kKeys, NumberedKey);
  EXPECT_TRUE(db->Close().ok());
}

// A store kept in memory whose large values are overwritten again and again: its files hold
// about the live data, not every value ever written. (Values of 1 KiB and more used to go to
// blob files, which keep each overwritten value until a compaction gets round to rewriting
// them: 2 KB values written 20 times over 100,000 keys held 2.8 GB for 200 MB live.)
TEST(LsmInMemory, OverwrittenLargeValuesLeaveItsFiles) {
  auto fs = NewMemoryFileSystem();
  Options o;
  o.InMemory = true;
  o.MemoryFileSystem = fs;
  o.ResourceSize = "S";
  auto r = NewDatabaseWith(o);
  ASSERT_TRUE(r.ok()) << r.error();
  std::unique_ptr<Database> db = std::move(*r);
  constexpr int kKeys = 1000;
  constexpr int kRounds = 50;  // 100 MB written over 2 MB live
  uint64_t seq = 0;
  std::map<std::string, std::string> model;
  for (int round = 0; round < kRounds; ++round) {
    for (int from = 0; from < kKeys; from += 250) {
      std::vector<Field> u;
      for (int i = from; i < from + 250; ++i) {
        const std::string k = NumberedKey(i);
        std::string v = std::to_string(round) + ":" + k + ":";
        v.resize(2000, static_cast<char>('a' + (i + round) % 26));
        u.push_back(Main(++seq, k, v));
        model[k] = v;
      }
      ASSERT_TRUE(db->Apply(u).ok());
    }
  }
  ASSERT_TRUE(db->Sync().ok());
  const uint64_t held = MemoryFileSystemBytes(fs, o.Path);
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, uint64_t{16} << 20) << "the files hold " << held << " bytes";
  ExpectHoldsModel(*db, seq, model, kKeys, NumberedKey);
  EXPECT_TRUE(db->Close().ok());
}

// What a burst leaves in the memtables of a store kept in memory goes into its compressed
// tables once the writer is idle (ReleaseMemory), and reads see the same data after it.
TEST(LsmInMemory, ReleaseMemoryFlushesTheMemtablesIntoTables) {
  auto fs = NewMemoryFileSystem();
  Options o;
  o.InMemory = true;
  o.MemoryFileSystem = fs;
  o.ResourceSize = "S";  // 2 MiB memtables: the writes below fill less than one
  auto r = NewDatabaseWith(o);
  ASSERT_TRUE(r.ok()) << r.error();
  std::unique_ptr<Database> db = std::move(*r);
  constexpr int kKeys = 3000;  // about 900 KB
  std::map<std::string, std::string> model;
  uint64_t seq = 0;
  std::vector<Field> u;
  for (int i = 0; i < kKeys; ++i) {
    const std::string k = NumberedKey(i);
    std::string v = k + ":";
    for (int j = 0; v.size() < 300; ++j) v += std::to_string((i * 7919 + j * 104729) % 1000003);
    u.push_back(Main(++seq, k, v));
    model[k] = v;
  }
  ASSERT_TRUE(db->Apply(u).ok());
  ASSERT_TRUE(db->Sync().ok());
  const uint64_t before = MemoryFileSystemBytes(fs, o.Path);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_LT(MemoryFileSystemBytes(fs, o.Path), before + 100000) << "nothing flushed on its own";
  db->ReleaseMemory();
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return MemoryFileSystemBytes(fs, o.Path) >= before + 100000; }))
      << "the tables hold " << MemoryFileSystemBytes(fs, o.Path) << " bytes, " << before
      << " before";
  ExpectHoldsModel(*db, seq, model, kKeys, NumberedKey);
  EXPECT_TRUE(db->Close().ok());
}

TEST(LsmInMemory, MemtablesWaitingForAFlushAreReadAndKeptOverAReopen) {
  auto fs = NewMemoryFileSystem();
  auto open = [&] {
    Options o;
    o.InMemory = true;
    o.MemoryFileSystem = fs;
    o.ResourceSize = "S";  // 2 MiB memtables
    auto r = NewDatabaseWith(o);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : nullptr;
  };
  auto db = open();
  ASSERT_TRUE(db);
  constexpr int kKeys = 7000;  // about 7 MB a round: three full memtables and part of a fourth
  std::map<std::string, std::string> model;
  uint64_t seq = 0;
  for (int round = 0; round < 2; ++round) {
    for (int from = 0; from < kKeys; from += 500) {
      std::vector<Field> u;
      for (int i = from; i < from + 500; ++i) {
        const std::string k = NumberedKey(i);
        if (round == 1 && i % 3 == 0) {
          u.push_back(Del(++seq, k));
          model.erase(k);
          continue;
        }
        std::string v(i % 97 == 0 ? 2000 : 1000, static_cast<char>('a' + (i + round) % 26));
        u.push_back(Main(++seq, k, v));
        model[k] = v;
      }
      ASSERT_TRUE(db->Apply(u).ok());
    }
  }
  ExpectHoldsModel(*db, seq, model, kKeys, NumberedKey);
  ASSERT_TRUE(db->Close().ok());
  db = open();
  ASSERT_TRUE(db);
  ExpectHoldsModel(*db, seq, model, kKeys, NumberedKey);
  EXPECT_TRUE(db->Close().ok());
}

// The queue's trim deletes the records left in its range wherever they lie: still in the
// memtable, or flushed to a table file (Compact flushes first) before the trim. Records 1 to 40
// are kept while the trim bound is 0; the bound is then lifted and a batch at 41 trims them. A
// record the trim missed would stay below the head, out of every fetch; a reset to 0 and a
// sequence of 100 bring everything from 0 up back into the fetch's range: only the reset
// marker and record 41 may be there.
class LsmQueueTrimTest : public testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(LsmQueueTrimTest, TrimFindsRecordsInMemtablesAndTables) {
  const auto [in_memory, flush] = GetParam();
  auto dir = std::filesystem::temp_directory_path() /
             ("zv_lsm_trim_" + std::to_string(::getpid()) + (in_memory ? "_mem" : "_disk") +
              (flush ? "_flush" : ""));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto bound = std::make_shared<std::atomic<uint64_t>>(0);
  Options o;
  o.InMemory = in_memory;
  o.Path = in_memory ? "" : dir.string();
  o.TrimSequence = [bound] { return bound->load(); };
  auto r = NewDatabaseWith(o);
  ASSERT_TRUE(r.ok()) << r.error();
  std::unique_ptr<Database> db = std::move(*r);
  for (uint64_t s = 1; s <= 40; ++s) {
    ASSERT_TRUE(db->Apply({Main(s, "k" + std::to_string(s % 7), "v")}).ok());
  }
  if (flush) {
    ASSERT_TRUE(db->Compact().ok());
  }
  bound->store(std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(db->Apply({Main(41, "k", "v")}).ok());
  EXPECT_EQ(*db->UpdateQ().HeadSequence(), 41u);
  ASSERT_TRUE(db->Reset(0).ok());
  ASSERT_TRUE(db->SetSequence(100).ok());
  auto got = db->UpdateQ().FetchUpdates(0, 1000, int64_t{1} << 30);
  ASSERT_TRUE(got.ok()) << got.error();
  std::vector<uint64_t> seqs;
  for (const Field& f : *got) seqs.push_back(f.seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 41}));
  EXPECT_TRUE(db->Close().ok());
  db.reset();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Stores, LsmQueueTrimTest,
                         testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& i) {
                           return std::string(std::get<0>(i.param) ? "InMemory" : "OnDisk") +
                                  (std::get<1>(i.param) ? "Flushed" : "InMemtable");
                         });

// A batch keeps in the update queue every update from the trim bound on, whatever order its
// sequences come in: rising throughout, falling once inside a batch, or rising within each of
// a large batch's parts (built side by side) but with a later part's below an earlier one's.
// Each case writes distinct new keys (hinted, so that 4096 of them are built in parts) with the
// bound at 3000: the queue then holds exactly the sequences from 3000 up.
TEST(LsmUpdateQueue, KeepsEveryUpdateFromTheBoundWhateverTheOrderOfSequences) {
  constexpr uint64_t kBound = 3000;
  struct Case {
    const char* name;
    std::vector<uint64_t> seqs;
  };
  auto rising = [](uint64_t from, uint64_t n) {
    std::vector<uint64_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = from + i;
    return v;
  };
  auto join = [](std::vector<std::vector<uint64_t>> parts) {
    std::vector<uint64_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  const std::vector<Case> cases = {
      {"small rising", rising(2995, 10)},
      {"small with a fall", {2995, 2996, 3004, 2997, 2998, 2999, 3000, 3001, 3002, 3003}},
      {"large rising", rising(1, 4096)},
      // Four parts of 1024: the highest sequences in the first part.
      {"large parts out of order",
       join({rising(3073, 1024), rising(1, 1024), rising(1025, 1024), rising(2049, 1024)})},
      // 3000 moved back among the lower ones near the start of the third part, whose highest
      // still lies below the fourth's first.
      {"large with a fall inside a part",
       join({rising(1, 2049), {3000}, rising(2050, 950), rising(3001, 1096)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.InMemory = true;
    o.TrimSequence = [] { return kBound; };
    auto r = NewDatabaseWith(o);
    ASSERT_TRUE(r.ok()) << r.error();
    std::unique_ptr<Database> db = std::move(*r);
    std::vector<Field> u;
    for (size_t i = 0; i < c.seqs.size(); ++i) {
      Field f = Main(c.seqs[i], "k" + std::to_string(i), "v" + std::to_string(i));
      f.known_absent = true;
      u.push_back(std::move(f));
    }
    ASSERT_TRUE(db->Apply(u).ok());
    std::vector<uint64_t> want;
    for (uint64_t s : c.seqs) {
      if (s >= kBound) want.push_back(s);
    }
    std::sort(want.begin(), want.end());
    auto got = db->UpdateQ().FetchUpdates(0, 100000, int64_t{1} << 30);
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<uint64_t> seqs;
    for (const Field& f : *got) seqs.push_back(f.seq);
    EXPECT_EQ(seqs, want);
    EXPECT_EQ(db->Size(), static_cast<int64_t>(c.seqs.size()));
    EXPECT_TRUE(db->Close().ok());
  }
}

// Reads of main keys skip range deletes until one may cover main keys (a reset, or one the
// store held when it was opened). Whatever a read skips, deleted data stays deleted:
// - a collection deleted (its fields range-deleted) and written again, as a plain value and as
//   a collection with other fields, reads as its last write, and one deleted only reads absent;
// - after a reset, every key written before reads absent, a delete of one counts nothing and a
//   set of one counts it created;
// - with the keys' tables written before the reset and the reset left to the log, the store
//   opened again still reads them absent;
// each step checked with the range deletes in the memtable and again after a flush.
class LsmRangeDeleteReadTest : public testing::TestWithParam<bool> {};

TEST_P(LsmRangeDeleteReadTest, DeletedDataStaysDeletedThroughMainKeyReads) {
  const bool in_memory = GetParam();
  auto dir = std::filesystem::temp_directory_path() /
             ("zv_lsm_rangedel_" + std::to_string(::getpid()) + (in_memory ? "_mem" : "_disk"));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto fs = NewMemoryFileSystem();
  auto open = [&] {
    Options o;
    o.InMemory = in_memory;
    o.MemoryFileSystem = fs;
    o.Path = in_memory ? "" : dir.string();
    o.HasFields = [](std::string_view v) { return !v.empty() && v[0] == 'C'; };
    auto r = NewDatabaseWith(o);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : nullptr;
  };
  auto db = open();
  ASSERT_TRUE(db);
  struct Want {
    std::string key;
    std::optional<std::string> value;
    std::vector<std::string> fields;
  };
  auto check = [&](Database& d, const std::vector<Want>& wants, const std::string& step) {
    for (const Want& w : wants) {
      SCOPED_TRACE(step + ": " + w.key);
      EXPECT_EQ(d.Exists(w.key), w.value.has_value());
      auto got = d.Load(w.key);
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(got->has_value(), w.value.has_value());
      if (!w.value) continue;
      EXPECT_EQ((*got)->value, *w.value);
      std::vector<std::string> fields;
      for (const RecordField& f : (*got)->fields) fields.push_back(f.k + "=" + f.v);
      EXPECT_EQ(fields, w.fields);
    }
  };
  uint64_t seq = 0;
  std::vector<Field> u;
  for (const std::string k : {"a", "b", "c"}) {
    u.push_back(Main(++seq, k, "C" + k));
    for (const std::string f : {"f1", "f2", "f3"}) u.push_back(FieldSet(++seq, k, f, k + f));
  }
  u.push_back(Main(++seq, "plain", "p"));
  ASSERT_TRUE(db->Apply(u).ok());
  ASSERT_TRUE(db->Compact().ok());
  ASSERT_TRUE(db->Apply({Del(++seq, "a"), Del(++seq, "b"), Del(++seq, "c")}).ok());
  ASSERT_TRUE(db->Apply({Main(++seq, "a", "plain a"), Main(++seq, "b", "Cb"),
                         FieldSet(++seq, "b", "f9", "new")})
                  .ok());
  const std::vector<Want> written = {
      {"a", "plain a", {}}, {"b", "Cb", {"f9=new"}}, {"c", std::nullopt, {}}, {"plain", "p", {}}};
  check(*db, written, "collections deleted");
  EXPECT_EQ(db->Size(), 3);
  ASSERT_TRUE(db->Compact().ok());
  check(*db, written, "collections deleted, flushed");

  ASSERT_TRUE(db->Reset(++seq).ok());
  const std::vector<Want> gone = {{"a", std::nullopt, {}},
                                  {"b", std::nullopt, {}},
                                  {"c", std::nullopt, {}},
                                  {"plain", std::nullopt, {}}};
  check(*db, gone, "reset");
  auto counts = db->Apply({Del(++seq, "a"), Main(++seq, "plain", "again")});
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->stored, 1);
  EXPECT_EQ(counts->deleted, 0);
  EXPECT_EQ(db->Size(), 1);
  const std::vector<Want> after = {
      {"a", std::nullopt, {}}, {"b", std::nullopt, {}}, {"plain", "again", {}}};
  check(*db, after, "written after the reset");
  ASSERT_TRUE(db->Compact().ok());
  check(*db, after, "written after the reset, flushed");

  // The keys' tables first, then a reset the store has only in its log when it closes.
  u.clear();
  for (const std::string k : {"a", "b", "c"}) u.push_back(Main(++seq, k, "v" + k));
  ASSERT_TRUE(db->Apply(u).ok());
  ASSERT_TRUE(db->Compact().ok());
  ASSERT_TRUE(db->Reset(++seq).ok());
  ASSERT_TRUE(db->Close().ok());
  db = open();
  ASSERT_TRUE(db);
  check(*db, gone, "reset, opened again");
  EXPECT_EQ(db->Size(), 0);
  EXPECT_TRUE(db->Close().ok());
  db.reset();
  std::filesystem::remove_all(dir);
}

// Readers of main keys while a reset is written: a read that begins once the reset has
// returned never sees a key the reset removed, whether it is a point read, an existence check or
// a delete's read in a batch (which would count the key deleted).
TEST_P(LsmRangeDeleteReadTest, ReadsAfterAConcurrentResetSeeItWhole) {
  Options o;
  o.InMemory = true;
  o.HasFields = [](std::string_view v) { return !v.empty() && v[0] == 'C'; };
  auto r = NewDatabaseWith(o);
  ASSERT_TRUE(r.ok()) << r.error();
  std::unique_ptr<Database> db = std::move(*r);
  constexpr int kKeys = 64;
  std::vector<Field> u;
  for (int i = 0; i < kKeys; ++i) u.push_back(Main(i + 1, "k" + std::to_string(i), "v"));
  ASSERT_TRUE(db->Apply(u).ok());
  if (GetParam()) {
    ASSERT_TRUE(db->Compact().ok());
  }
  std::atomic<bool> reset{false};
  std::atomic<int> seen_after{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const bool after = reset.load();
        const std::string k = "k" + std::to_string((round * 7 + t) % kKeys);
        auto got = db->Load(k);
        const bool exists = db->Exists(k);
        if (after && ((got.ok() && got->has_value()) || exists)) ++seen_after;
        if (after && round > 20) return;
      }
    });
  }
  ASSERT_TRUE(db->Reset(kKeys + 1).ok());
  reset.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(seen_after.load(), 0);
  auto counts = db->Apply({Del(kKeys + 2, "k1")});
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->deleted, 0);
  EXPECT_EQ(db->Size(), 0);
  EXPECT_TRUE(db->Close().ok());
}

INSTANTIATE_TEST_SUITE_P(Stores, LsmRangeDeleteReadTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "InMemory" : "OnDisk";
                         });

}  // namespace
}  // namespace kv::disk::lsm
