#include "kv/disk/btree/btree_database.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kv/disk/btree/btree_fixture_updates.h"
#include "kv/disk/btree/clean_close.h"
#include "kv/disk/test_updates.h"

namespace kv::disk {
namespace {

using namespace testing_updates;

std::string Num(const char* prefix, int i) {
  std::string n = std::to_string(100000 + i);
  return prefix + n.substr(1);
}

std::filesystem::path NewDir() {
  static std::atomic<int> n{0};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("zv_btree_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::unique_ptr<Database> OpenAt(const std::filesystem::path& dir) {
  Options o;
  o.Path = dir.string();
  o.HasFields = btree::fixture::HasFields;
  auto r = btree::NewDatabaseWith(o);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(*r) : nullptr;
}

// The size of the store's map, as its statistics give it.
uintmax_t MapSize(Database& db) {
  const std::string stats = db.Stats();
  const size_t at = stats.find("map_size=");
  EXPECT_NE(at, std::string::npos) << stats;
  return at == std::string::npos ? uintmax_t{0} : std::stoull(stats.substr(at + 9));
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'\\', d[c >> 4], d[c & 15]};
    }
  }
  return out;
}

// Everything a reader can learn from the store, as text.
std::string Dump(Database& db) {
  std::string out;
  out += "sequence " + std::to_string(*db.Sequence()) + "\n";
  out += "size " + std::to_string(db.Size()) + "\n";
  out += "data size " + std::to_string(db.DataSize()) + "\n";
  out += "n1 " + std::to_string(*db.GetNumber("n1")) + "\n";
  out += "head " + std::to_string(*db.UpdateQ().HeadSequence()) + "\n";
  ForEachRecordOpts ro;
  ro.ChunkSize = 1 << 30;
  EXPECT_TRUE(db.ForEachRecord(ro, [&](const Record& r) -> base::Status {
                  out += "record " + Hex(r.key) + " = " + Hex(r.value) + "\n";
                  for (const RecordField& f : r.fields)
                    out += "  " + Hex(f.k) + " = " + Hex(f.v) + "\n";
                  return base::Ok();
                }).ok());
  ForEachKeyOpts ko;
  EXPECT_TRUE(db.ForEachKey(ko, [&](std::string_view k, std::string_view) -> base::Result<bool> {
                  out += "key " + Hex(k) + "\n";
                  return true;
                }).ok());
  const std::string companion = std::string(InternalKeyPrefix()) + "stream";
  for (const std::string& key : {std::string("hash"), companion, std::string("gone")}) {
    for (bool reverse : {false, true}) {
      FieldLoadOptions lo;
      lo.Reverse = reverse;
      if (reverse) lo.Start = "~";
      auto f = db.LoadFields(key, lo);
      EXPECT_TRUE(f.ok());
      out += "fields " + Hex(key) + (reverse ? " down" : " up") + " " + std::to_string(f->size);
      for (const RecordField& x : f->fields) out += " " + Hex(x.k) + "=" + Hex(x.v);
      out += "\n";
    }
  }
  auto updates = db.UpdateQ().FetchUpdates(0, 1000, 1 << 30);
  EXPECT_TRUE(updates.ok());
  for (const Field& u : *updates) {
    out += "update " + std::to_string(u.seq) + " " + Hex(u.key) +
           (u.field ? " field " + Hex(*u.field) : "") +
           (u.value ? " = " + Hex(*u.value) : " deleted") + "\n";
  }
  return out;
}

// A file kept from an earlier build of the store reads back as the same updates written by
// this one, in every read; this build then writes to it (enough to grow the file), and the file
// still opens as a plain LMDB opener opens it.
TEST(Btree, FileOfAnEarlierBuildReadsBackAndStaysReadable) {
  const std::filesystem::path kept = NewDir(), fresh = NewDir();
  std::filesystem::copy_file(std::filesystem::path(ZV_BTREE_TESTDATA) / "written_before.mdb",
                             kept / btree::kFileName);
  std::filesystem::permissions(kept / btree::kFileName, std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  auto old_db = OpenAt(kept);
  auto new_db = OpenAt(fresh);
  ASSERT_NE(old_db, nullptr);
  ASSERT_NE(new_db, nullptr);
  for (const std::vector<Field>& b : btree::fixture::Batches()) ASSERT_TRUE(new_db->Apply(b).ok());
  ASSERT_TRUE(new_db->SetNumber("n1", 42).ok());
  const std::string want = Dump(*new_db);
  EXPECT_EQ(Dump(*old_db), want);
  // The dump holds what the updates wrote (so that two empty dumps cannot pass).
  EXPECT_NE(want.find("record alpha = two, longer\n"), std::string::npos) << want;
  EXPECT_NE(want.find("n1 42\n"), std::string::npos) << want;
  EXPECT_NE(want.find("update 21 beta = bbb"), std::string::npos) << want;
  EXPECT_EQ(want.find("gone ="), std::string::npos) << want;

  // Written by this build: a batch that grows the file well past its first size.
  std::vector<Field> more;
  for (int i = 0; i < 20000; ++i) {
    more.push_back(testing_updates::Main(100 + i, Num("later", i), std::string(200, 'x')));
  }
  ASSERT_TRUE(old_db->Apply(more).ok());
  ASSERT_TRUE(old_db->Close().ok());
  old_db.reset();

  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_set_mapsize(env, size_t{1} << 38), 0);
  ASSERT_EQ(mdb_env_open(env, kept.c_str(), MDB_RDONLY | MDB_NOTLS, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  std::string k = "E" + Num("later", 19999);
  MDB_val key{k.size(), k.data()}, val{0, nullptr};
  ASSERT_EQ(mdb_get(txn, dbi, &key, &val), 0);
  EXPECT_EQ(std::string_view(static_cast<const char*>(val.mv_data), val.mv_size),
            std::string(200, 'x'));
  k = "Ealpha";
  key = MDB_val{k.size(), k.data()};
  ASSERT_EQ(mdb_get(txn, dbi, &key, &val), 0);
  EXPECT_EQ(std::string_view(static_cast<const char*>(val.mv_data), val.mv_size), "two, longer");
  mdb_txn_abort(txn);
  mdb_env_close(env);

  auto again = OpenAt(kept);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Size(), new_db->Size() + 20000);
  auto r = again->Load(Num("later", 7));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->value, std::string(200, 'x'));
  EXPECT_TRUE(again->Close().ok());
  EXPECT_TRUE(new_db->Close().ok());
  std::filesystem::remove_all(kept);
  std::filesystem::remove_all(fresh);
}

// Large batches in key order over a tree of many leaves: every put, overwrite and field delete
// of both batches is there after the commits and after a reopen, with the counts and the data
// size they leave.
TEST(Btree, LargeBatchesOverALargeTreeAreWrittenWholeAndKept) {
  static std::atomic<int> n{0};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("zv_btree_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  std::filesystem::create_directories(dir);
  auto open = [&] {
    Options o;
    o.Path = dir.string();
    o.HasFields = [](std::string_view v) { return !v.empty() && v[0] == 'C'; };
    auto r = btree::NewDatabaseWith(o);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : nullptr;
  };
  auto db = open();
  ASSERT_NE(db, nullptr);

  // What the store should hold: main values, and the fields of the one collection.
  std::map<std::string, std::string> want;
  std::map<std::string, std::string> fields;
  const std::string coll = "m-coll";
  uint64_t seq = 0;
  // Values of 1500 bytes: two keys a page, so 9000 keys fill well over 4096 leaves.
  const std::string big(1500, 'v');
  for (int from = 0; from < 9000; from += 3000) {
    std::vector<Field> u;
    for (int i = from; i < from + 3000; ++i) {
      u.push_back(Main(++seq, Num("k", i), big + std::to_string(i)));
      want[Num("k", i)] = big + std::to_string(i);
    }
    ASSERT_TRUE(db->Apply(u).ok());
  }
  std::vector<Field> u{Main(++seq, coll, "C")};
  want[coll] = "C";
  for (int f = 0; f < 3000; ++f) {
    u.push_back(FieldSet(++seq, coll, Num("f", f), "1"));
    fields[Num("f", f)] = "1";
  }
  ASSERT_TRUE(db->Apply(u).ok());
  const std::string stats = db->Stats();
  const size_t at = stats.find("leaf_pages=");
  ASSERT_NE(at, std::string::npos) << stats;
  ASSERT_GE(std::stoul(stats.substr(at + 11)), 4096u) << stats;

  auto absent = [](Field f) {
    f.known_absent = true;
    return f;
  };
  std::vector<Field> first, second;
  for (int i = 0; i < 9000; i += 3) {
    first.push_back(Main(++seq, Num("k", i), "small" + std::to_string(i)));
    want[Num("k", i)] = "small" + std::to_string(i);
  }
  for (int i = 0; i < 2000; ++i) {
    first.push_back(absent(Main(++seq, Num("n", i), "new")));
    want[Num("n", i)] = "new";
  }
  for (int f = 0; f < 3000; f += 2) {
    first.push_back(Field::FieldDelete(coll, Num("f", f)));
    first.back().seq = ++seq;
    fields.erase(Num("f", f));
  }
  for (int i = 1; i < 9000; i += 5) {
    second.push_back(Main(++seq, Num("k", i), big + "again"));
    want[Num("k", i)] = big + "again";
  }
  for (int i = 0; i < 3000; ++i) {
    second.push_back(Main(++seq, Num("n", i), "newer"));
    want[Num("n", i)] = "newer";
  }
  for (int f = 3000; f < 6000; ++f) {
    second.push_back(FieldSet(++seq, coll, Num("f", f), "2"));
    fields[Num("f", f)] = "2";
  }
  auto none = [] {};
  auto a = db->Prepare(first, nullptr, none);
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = db->Prepare(second, a->get(), none);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(db->Commit(**a).ok());
  ASSERT_TRUE(db->Commit(**b).ok());
  EXPECT_EQ((*a)->counts.stored, 2000);
  EXPECT_EQ((*b)->counts.stored, 1000) << "n02000 to n02999; the rest are the first batch's";

  uint64_t data_size = 0;
  for (const auto& [k, v] : want) data_size += k.size() + v.size();
  for (const auto& [k, v] : fields) data_size += k.size() + v.size();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after the commits" : "after a reopen");
    EXPECT_EQ(*db->Sequence(), seq);
    EXPECT_EQ(db->Size(), static_cast<int64_t>(want.size()));
    EXPECT_EQ(db->DataSize(), data_size);
    for (const auto& [k, v] : want) {
      auto r = db->Load(k);
      ASSERT_TRUE(r.ok() && r->has_value()) << k;
      ASSERT_EQ((*r)->value, v) << k;
    }
    auto c = db->Load(coll);
    ASSERT_TRUE(c.ok() && c->has_value());
    ASSERT_EQ((*c)->fields.size(), fields.size());
    for (const auto& f : (*c)->fields) ASSERT_EQ(fields[f.k], f.v) << f.k;
    ASSERT_TRUE(db->Close().ok());
    db = open();
    ASSERT_NE(db, nullptr);
  }
  EXPECT_TRUE(db->Close().ok());
  db.reset();
  std::filesystem::remove_all(dir);
}

// Batches in key order that write most of their keys several times keep only each key's last
// write, whatever its name shares with its neighbours in the sort: names that end within the
// bytes the sort compares first, names that differ only past them, names that are another's
// with zero bytes added, names kept as a digest, and a collection's fields. The counts of new
// keys follow the first write's hints (or a read) and the data size the last write, as a plain
// model of the writes says, in small batches and in large ones.
TEST(Btree, SortedBatchesKeepEachKeysLastWrite) {
  const std::filesystem::path dir = NewDir();
  auto db = OpenAt(dir);
  ASSERT_NE(db, nullptr);
  const std::string tail(40, 't');
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back(Num("u:", i));                           // ends within the first bytes
    names.push_back("shared-stretch:" + tail + Num("", i));  // differs only far in
    names.push_back(tail + Num("", i) + tail);               // differs in the middle
  }
  for (std::string n : {"z", "zz", "z1"}) {
    names.push_back(n);
    names.push_back(n + std::string(1, '\0'));  // the same bytes and a zero one
    names.push_back(n + std::string(2, '\0'));
  }
  names.push_back("digest:" + std::string(500, 'd') + "1");
  names.push_back("digest:" + std::string(500, 'd') + "2");
  const std::string coll = "coll";
  std::vector<std::string> fields;
  for (int i = 0; i < 30; ++i) {
    fields.push_back(Num("f", i));
    fields.push_back("field-stretch-" + tail + Num("", i));
  }
  fields.push_back("f");
  fields.push_back(std::string("f") + '\0');
  std::map<std::string, std::string> want, want_fields;
  uint64_t seq = 0;
  ASSERT_TRUE(db->Apply({Main(++seq, coll, "C")}).ok());
  want[coll] = "C";
  uint32_t rng = 12345;
  auto next = [&](uint32_t n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 8) % n;
  };
  for (size_t size : {size_t{60}, size_t{3000}, size_t{5000}}) {
    SCOPED_TRACE("a batch of " + std::to_string(size));
    std::vector<Field> u;
    std::set<std::string> seen;
    int64_t created = 0;
    for (size_t i = 0; i < size; ++i) {
      if (next(4) == 0) {
        const std::string& f = fields[next(static_cast<uint32_t>(fields.size()))];
        if (next(5) == 0) {
          u.push_back(Field::FieldDelete(coll, f));
          u.back().seq = ++seq;
          want_fields.erase(f);
        } else {
          const std::string v = "v" + std::to_string(seq);
          u.push_back(FieldSet(++seq, coll, f, v));
          want_fields[f] = v;
        }
        continue;
      }
      const std::string& n = names[next(static_cast<uint32_t>(names.size()))];
      const std::string v = std::to_string(seq) + std::string(next(20), 'x');
      Field f = Main(++seq, n, v);
      // The first write of a key in the batch carries a true hint, or none; later ones none.
      if (seen.insert(n).second) {
        const bool stored = want.count(n) != 0;
        if (!stored) ++created;
        if (next(2) == 0) (stored ? f.known_stored : f.known_absent) = true;
      }
      u.push_back(std::move(f));
      want[n] = v;
    }
    auto p = db->Prepare(u, nullptr, [] {});
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ((*p)->counts.stored, created);
    ASSERT_TRUE(db->Commit(**p).ok());
    uint64_t data_size = 0;
    for (const auto& [k, v] : want) data_size += k.size() + v.size();
    for (const auto& [k, v] : want_fields) data_size += k.size() + v.size();
    EXPECT_EQ(db->Size(), static_cast<int64_t>(want.size()));
    EXPECT_EQ(db->DataSize(), data_size);
    for (const auto& [k, v] : want) {
      auto r = db->Load(k);
      ASSERT_TRUE(r.ok() && r->has_value()) << Hex(k);
      ASSERT_EQ((*r)->value, v) << Hex(k);
    }
    auto c = db->Load(coll);
    ASSERT_TRUE(c.ok() && c->has_value());
    std::map<std::string, std::string> got;
    for (const auto& f : (*c)->fields) got[f.k] = f.v;
    EXPECT_EQ(got, want_fields);
  }
  EXPECT_TRUE(db->Close().ok());
  db.reset();
  std::filesystem::remove_all(dir);
}

// Large commits one after another, each rewriting every leaf of the tree, take the pages the
// one before freed: the file grows by about one commit's pages past the tree, not two (LMDB
// keeps the last commit's freed pages until the commit after the next). Read back after them.
// A batch's buffer is made ready from the bytes per update of the batch before: after one
// large value, a batch of many small updates is written like any other (it asked for terabytes,
// and the store's writer died of it).
TEST(Btree, ManySmallUpdatesAfterOneLargeValueAreWritten) {
  const std::filesystem::path dir = NewDir();
  std::unique_ptr<Database> db = OpenAt(dir);
  ASSERT_NE(db, nullptr);
  uint64_t seq = 0;
  ASSERT_TRUE(db->Apply({Main(++seq, "big", std::string(8 << 20, 'x'))}).ok());
  constexpr int kSmall = 90000;
  std::vector<Field> small;
  small.reserve(kSmall);
  for (int i = 0; i < kSmall; ++i) small.push_back(Main(++seq, Num("s", i), "v"));
  auto r = db->Apply(small);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(db->Size(), kSmall + 1);
  auto last = db->Load(Num("s", kSmall - 1));
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->value, "v");
  EXPECT_TRUE(db->Close().ok());
  db.reset();
  std::filesystem::remove_all(dir);
}

// A data file cut short (a full disk, a bad copy) names pages past its end; reading them
// through the map would fault. The open refuses it and leaves it as it is, and the same
// directory opens again once the whole file is back.
TEST(Btree, FileShorterThanItsPagesIsRefused) {
  const std::filesystem::path dir = NewDir();
  const std::filesystem::path file = dir / std::string(btree::kFileName);
  {
    std::unique_ptr<Database> db = OpenAt(dir);
    ASSERT_NE(db, nullptr);
    std::vector<Field> set;
    for (int i = 0; i < 200; ++i) set.push_back(Main(i + 1, Num("k", i), std::string(1000, 'v')));
    ASSERT_TRUE(db->Apply(set).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  // Without the record of the clean close, as a crash leaves the store (a cleanly closed one
  // cut short is refused before it is opened: see the next test).
  ASSERT_TRUE(btree::RemoveCleanClose(dir.string()).ok());
  const std::filesystem::path whole = dir.string() + ".whole";
  std::filesystem::copy_file(file, whole, std::filesystem::copy_options::overwrite_existing);
  const uintmax_t size = std::filesystem::file_size(file);
  ASSERT_GT(size, 16384u);
  Options o;
  o.Path = dir.string();
  o.HasFields = btree::fixture::HasFields;
  for (uintmax_t cut : {uintmax_t{8192}, uintmax_t{16384}, size - 4096}) {
    SCOPED_TRACE(cut);
    std::filesystem::resize_file(file, cut);
    auto r = btree::NewDatabaseWith(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().ToString(),
              "failed to open or read the B+tree database: the file is shorter than its pages: " +
                  std::to_string(cut) + " bytes, " + std::to_string(size) + " expected");
    EXPECT_EQ(std::filesystem::file_size(file), cut);
  }
  std::filesystem::copy_file(whole, file, std::filesystem::copy_options::overwrite_existing);
  std::unique_ptr<Database> db = OpenAt(dir);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Size(), 200);
  auto last = db->Load(Num("k", 199));
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->value, std::string(1000, 'v'));
  EXPECT_TRUE(db->Close().ok());
  db.reset();
  std::filesystem::remove(whole);
  std::filesystem::remove_all(dir);
}

std::string Contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A store closed cleanly whose file is missing, empty, cut short or an older copy after the
// close is refused (LMDB would start a new store over it, or open the old copy as the store),
// naming the directory and the record to remove; nothing is created or changed, and the store
// opens with every key once the file is back. The file grown, a newer file (written by a
// program that leaves the record alone), a store without the record (one that crashed) and
// a backup open; the open removes the record, so a crash after it leaves none.
TEST(Btree, CleanlyClosedStoreWhoseFileChangedIsRefused) {
  namespace fs = std::filesystem;
  const fs::path dir = NewDir(), backup = NewDir();
  const fs::path file = dir / std::string(btree::kFileName);
  const fs::path record = dir / std::string(btree::kCleanCloseFile);
  constexpr int kKeys = 300;
  auto write = [&](int from, int n, char v) {
    std::unique_ptr<Database> db = OpenAt(dir);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(fs::exists(record)) << "the open leaves the record";
    std::vector<Field> set;
    for (int i = from; i < from + n; ++i) {
      set.push_back(Main(i + 1, Num("k", i), std::string(500, v)));
    }
    ASSERT_TRUE(db->Apply(set).ok());
    ASSERT_TRUE(db->Close().ok());
    EXPECT_TRUE(fs::exists(record)) << "the clean close leaves no record";
  };
  write(0, kKeys, 'a');
  const std::string older = Contents(file);
  write(0, 10, 'b');  // overwrites: a newer file, no larger than the older one
  const std::string whole = Contents(file), closed = Contents(record);
  ASSERT_LE(older.size(), whole.size());

  const struct {
    const char* name;
    std::function<void()> damage;
    std::string error;  // a part of the refusal's text
  } cases[] = {
      {"missing", [&] { fs::remove(file); }, "(it is missing)"},
      {"empty", [&] { fs::resize_file(file, 0); }, "(it is empty)"},
      {"cut short", [&] { fs::resize_file(file, whole.size() - 4096); },
       "(it holds " + std::to_string(whole.size() - 4096) + " bytes, " +
           std::to_string(whole.size()) + " at the close)"},
      {"an older copy",
       [&] {
         std::ofstream(file, std::ios::binary | std::ios::trunc) << older;
         fs::resize_file(file, whole.size());
       },
       "its last transaction is "},
      {"record damaged",
       [&] {
         std::string bad = closed;
         bad.back() ^= 1;
         std::ofstream(record, std::ios::binary | std::ios::trunc) << bad;
       },
       "is damaged: crc32 validation error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const bool had = fs::exists(file);
    const std::string before = had ? Contents(file) : "";
    Options o;
    o.Path = dir.string();
    auto r = btree::NewDatabaseWith(o);
    ASSERT_FALSE(r.ok()) << "opened with " << (*r)->Size() << " keys";
    const std::string e = r.error().ToString();
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
    if (std::string(c.name) != "record damaged") {
      EXPECT_NE(e.find("the B+tree store in " + dir.string() + " was closed cleanly"),
                std::string::npos)
          << e;
      EXPECT_NE(e.find("remove " + record.string()), std::string::npos) << e;
    }
    EXPECT_EQ(fs::exists(file), had);
    if (had) {
      EXPECT_EQ(Contents(file), before);
    }
    EXPECT_TRUE(fs::exists(record));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole;
    std::ofstream(record, std::ios::binary | std::ios::trunc) << closed;
  }

  // Opens the store in `at`, checks it, and backs it up into `to` unless that is empty.
  auto holds_all = [&](const fs::path& at, const fs::path& to) {
    std::unique_ptr<Database> db = OpenAt(at);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(fs::exists(at / std::string(btree::kCleanCloseFile)));
    EXPECT_EQ(db->Size(), kKeys);
    auto first = db->Load(Num("k", 0));
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->value, std::string(500, 'b'));
    if (!to.empty()) {
      ASSERT_TRUE(db->Backup(to.string()).ok());
    }
    ASSERT_TRUE(db->Close().ok());
  };
  // Put back, and grown by a megabyte.
  fs::resize_file(file, whole.size() + (1 << 20));
  holds_all(dir, backup);
  holds_all(backup, {});

  // Written since by a plain LMDB opener, which leaves the record.
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_set_mapsize(env, size_t{1} << 30), 0);
    ASSERT_EQ(mdb_env_open(env, dir.c_str(), MDB_NOTLS, 0600), 0);
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    std::string k = "Mother", v(8, '\0');
    MDB_val key{k.size(), k.data()}, val{v.size(), v.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &key, &val, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  ASSERT_TRUE(fs::exists(record));
  holds_all(dir, {});

  // Without the record (a crash), even an empty file opens, as a new store.
  ASSERT_TRUE(btree::RemoveCleanClose(dir.string()).ok());
  fs::resize_file(file, 0);
  std::unique_ptr<Database> db = OpenAt(dir);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Size(), 0);
  ASSERT_TRUE(db->Close().ok());
  db.reset();
  fs::remove_all(dir);
  fs::remove_all(backup);
}

TEST(Btree, LargeCommitsInARowReuseThePagesTheLastOneFreed) {
  const std::filesystem::path dir = NewDir();
  Options o;
  o.Path = dir.string();
  o.TrimSequence = [] { return std::numeric_limits<uint64_t>::max(); };  // no queue kept
  auto opened = btree::NewDatabaseWith(o);
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::unique_ptr<Database> db = std::move(*opened);
  auto last_page = [&] {
    const std::string stats = db->Stats();
    const size_t at = stats.find("last_page=");
    EXPECT_NE(at, std::string::npos) << stats;
    return at == std::string::npos ? 0 : std::stoul(stats.substr(at + 10));
  };
  constexpr int kKeys = 20000;
  uint64_t seq = 0;
  auto rewrite = [&](int round) {
    std::vector<Field> u;
    for (int i = 0; i < kKeys; ++i) {
      u.push_back(Main(++seq, Num("k", i), std::string(180, 'a' + round) + std::to_string(i)));
      u.back().known_stored = round > 0;
    }
    return db->Apply(u);
  };
  ASSERT_TRUE(rewrite(0).ok());
  const size_t tree = last_page();
  ASSERT_GT(tree, 1000u) << db->Stats();
  for (int round = 1; round <= 6; ++round) ASSERT_TRUE(rewrite(round).ok());
  const size_t grown = last_page() - tree;
  EXPECT_GT(grown, tree / 2) << "each commit rewrites the whole tree";
  EXPECT_LT(grown, tree + tree / 2) << db->Stats();
  EXPECT_EQ(db->Size(), kKeys);
  for (int i = 0; i < kKeys; i += 997) {
    auto r = db->Load(Num("k", i));
    ASSERT_TRUE(r.ok() && r->has_value()) << i;
    EXPECT_EQ((*r)->value, std::string(180, 'a' + 6) + std::to_string(i));
  }
  EXPECT_TRUE(db->Close().ok());
  db.reset();
  std::filesystem::remove_all(dir);
}

// Syncs after commits in a row are spaced (each one write-protects every page it writes back,
// on every core running the server): three more rounds of two commits and a sync end no sooner
// than three spacings of 2 ms after the first sync did, and the file reopened holds them all.
TEST(Btree, SyncAfterCommitsInARowWaitsItsSpacing) {
  const std::filesystem::path dir = NewDir();
  std::unique_ptr<Database> db = OpenAt(dir);
  ASSERT_NE(db, nullptr);
  uint64_t seq = 0;
  auto round = [&] {
    for (int i = 0; i < 2; ++i) {
      ++seq;
      ASSERT_TRUE(db->Apply({Main(seq, "hot", "v" + std::to_string(seq))}).ok());
    }
    ASSERT_TRUE(db->Sync().ok());
  };
  round();
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) round();
  // Less a margin for the first sync's return after it noted its time.
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::microseconds(5900));
  ASSERT_TRUE(db->Close().ok());
  db = OpenAt(dir);
  ASSERT_NE(db, nullptr);
  auto hot = db->Load("hot");
  ASSERT_TRUE(hot.ok() && hot->has_value());
  EXPECT_EQ((*hot)->value, "v8");
  EXPECT_EQ(*db->Sequence(), 8u);
  EXPECT_EQ(db->Size(), 1);
  EXPECT_TRUE(db->Close().ok());
  db.reset();
  std::filesystem::remove_all(dir);
}

// A prepared batch hands its buffers on to the next one once it is let go; the loop may let go
// of one after the store it was prepared on has closed, and that stays safe (a sanitizer build
// sees any use of the gone store), while the store reopened holds only what was committed.
TEST(Btree, BatchLetGoAfterItsStoreClosed) {
  const std::filesystem::path dir = NewDir();
  auto db = OpenAt(dir);
  ASSERT_NE(db, nullptr);
  auto none = [] {};
  std::vector<Field> written{Main(1, "a", "1"), Main(2, "b", "2")};
  auto kept = db->Prepare(written, nullptr, none);
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_TRUE(db->Commit(**kept).ok());
  auto left = db->Prepare({Main(3, "c", "3")}, kept->get(), none);
  ASSERT_TRUE(left.ok()) << left.error();
  kept->reset();
  ASSERT_TRUE(db->Close().ok());
  db.reset();
  left->reset();
  db = OpenAt(dir);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(*db->Sequence(), 2u);
  EXPECT_EQ(db->Size(), 2);
  EXPECT_FALSE(db->Exists("c"));
  ASSERT_TRUE(db->Close().ok());
  db.reset();
  std::filesystem::remove_all(dir);
}

// The store grows as it fills: by a batch larger than the room its map has (run again over a
// larger map, and written once), and by batches that each fit, while a reader reads
// throughout. Everything is there once, in a file of about its pages' size that a reopen does
// not grow and a plain LMDB opener reads.
TEST(Btree, FileGrowsWithTheStoreWhileItIsRead) {
  const std::filesystem::path dir = NewDir();
  auto db = OpenAt(dir);
  ASSERT_NE(db, nullptr);
  const std::filesystem::path file = dir / btree::kFileName;
  const uintmax_t first_size = MapSize(*db);
  ASSERT_TRUE(db->Apply({Main(1, "probe", "p")}).ok());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, misses{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto r = db->Load("probe");
      if (!r.ok() || !r->has_value() || (*r)->value != "p") misses.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  const size_t mib = size_t{1} << 20;
  auto value = [&](int i) { return std::string(mib, static_cast<char>('a' + i % 26)); };
  uint64_t seq = 1;
  int keys = 0;
  // One batch of more than the map holds, then three that each fit in what it grows to.
  for (int count : {std::max<int>(80, static_cast<int>(first_size / mib) + 8), 30, 30, 30}) {
    std::vector<Field> u;
    for (int i = 0; i < count; ++i, ++keys) u.push_back(Main(++seq, Num("big", keys), value(keys)));
    auto r = db->Apply(u);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stored, count);
  }
  done.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(misses.load(), 0);
  const uint64_t data_size = 6 + static_cast<uint64_t>(keys) * (Num("big", 0).size() + mib);
  const uintmax_t grown = std::filesystem::file_size(file);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after the batches" : "after a reopen");
    EXPECT_EQ(db->Size(), keys + 1);
    EXPECT_EQ(db->DataSize(), data_size);
    EXPECT_EQ(*db->Sequence(), seq);
    for (int i = 0; i < keys; i += 7) {
      auto r = db->Load(Num("big", i));
      ASSERT_TRUE(r.ok() && r->has_value()) << i;
      ASSERT_EQ((*r)->value, value(i)) << i;
    }
    ASSERT_TRUE(db->Close().ok());
    db = OpenAt(dir);
    ASSERT_NE(db, nullptr);
  }
  ASSERT_TRUE(db->Close().ok());
  db.reset();
  EXPECT_GE(grown, data_size);
  EXPECT_LE(grown, 2 * data_size);
  EXPECT_EQ(std::filesystem::file_size(file), grown) << "a reopen keeps the file's size";

  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_set_mapsize(env, size_t{1} << 38), 0);
  ASSERT_EQ(mdb_env_open(env, dir.c_str(), MDB_RDONLY | MDB_NOTLS, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  std::string k = "E" + Num("big", keys - 1);
  MDB_val key{k.size(), k.data()}, val{0, nullptr};
  ASSERT_EQ(mdb_get(txn, dbi, &key, &val), 0);
  EXPECT_EQ(std::string_view(static_cast<const char*>(val.mv_data), val.mv_size), value(keys - 1));
  mdb_txn_abort(txn);
  mdb_env_close(env);
  std::filesystem::remove_all(dir);
}

// A walk over the store holds it for as long as its callback runs: a write that would grow the
// map meanwhile (its room is under a quarter of the pages in use), and fits in the room there
// is, commits without waiting for the walk to end.
TEST(Btree, WriteDueToGrowTheMapCommitsDuringAWalk) {
  const std::filesystem::path dir = NewDir();
  auto db = OpenAt(dir);
  ASSERT_NE(db, nullptr);
  const auto map_size = [&] { return MapSize(*db); };
  const std::string mib(size_t{1} << 20, 'w');
  uint64_t seq = 0;
  auto batch = [&](int from, int n) {
    std::vector<Field> u;
    for (int i = from; i < from + n; ++i) u.push_back(Main(++seq, Num("w", i), mib));
    return u;
  };
  // Filled to a little more than half its first map: the next write wants the map larger.
  const int first = static_cast<int>(map_size() >> 20) / 2 + 8;
  ASSERT_TRUE(db->Apply(batch(0, first)).ok());
  const uintmax_t before = map_size();

  std::mutex mu;
  std::condition_variable cv;
  bool walking = false, written = false;
  std::thread walk([&] {
    ForEachRecordOpts o;
    o.ChunkSize = 1 << 30;
    bool once = false;
    (void)db->ForEachRecord(o, [&](const Record&) -> base::Status {
      if (once) return base::Ok();
      once = true;
      std::unique_lock<std::mutex> l(mu);
      walking = true;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(20), [&] { return written; });
      return base::Ok();
    });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return walking; });
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = db->Apply(batch(first, 8));
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard<std::mutex> l(mu);
    written = true;
  }
  cv.notify_all();
  walk.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(took, std::chrono::seconds(10)) << "the write waited for the walk";
  EXPECT_EQ(map_size(), before) << "the walk kept the map's size";
  // Once nothing holds the store, the next write grows the map.
  ASSERT_TRUE(db->Apply(batch(first + 8, 1)).ok());
  EXPECT_GT(map_size(), before);
  EXPECT_EQ(db->Size(), first + 9);
  auto last = db->Load(Num("w", first + 7));
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->value, mib);
  ASSERT_TRUE(db->Close().ok());
  db.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::disk
