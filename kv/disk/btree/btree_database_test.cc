#include "kv/disk/btree/btree_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kv/disk/test_updates.h"

namespace kv::disk {
namespace {

using namespace testing_updates;

std::string Num(const char* prefix, int i) {
  std::string n = std::to_string(100000 + i);
  return prefix + n.substr(1);
}

// Large batches in key order over a tree of many leaves (which the store writes in nested parts
// that commit as one): every put, overwrite and field delete of both batches is there after
// the commits and after a reopen, with the counts and the data size they leave.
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
  EXPECT_EQ((*a)->counts.stored, 2000);
  EXPECT_EQ((*b)->counts.stored, 1000) << "n02000 to n02999; the rest are the first batch's";
  ASSERT_TRUE(db->Commit(**a).ok());
  ASSERT_TRUE(db->Commit(**b).ok());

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

}  // namespace
}  // namespace kv::disk
