/*
 * Checks the catalogue from three sides: lookups and limits through IndexStore, the byte layout of
 * stored values, and IndexEntry used directly. The persistence test sends changes to a
 * RecordingDisk, empties the store and loads it again through DiskView, so writing and restoring
 * are tested against each other. The limit of 10 is passed in each call, as the store keeps none
 * itself.
 */
#include "kv/store/index_store.h"

#include <gtest/gtest.h>

#include "kv/store/config.h"
#include "kv/store/kind_test_disk.h"

namespace kv::store {
namespace {

using testing::RecordingDisk;

// Reads the catalogue key back from what a RecordingDisk holds.
class DiskView : public PersistenceView {
 public:
  // Keeps a reference, so the disk must outlive the view. Each Load reads the disk afresh and sees
  // fields written after the view was made.
  explicit DiskView(RecordingDisk& d) : d_(d) {}
  base::Result<std::optional<record::Record>> Load(std::string_view key) override {
    std::string k(key);
    // An absent key is an empty optional, not an error, which RestoreIndexes takes as nothing to
    // restore.
    if (!d_.HasKey(k)) return std::optional<record::Record>();
    record::Record r{0, k, d_.MainOf(k), {}};
    for (const auto& [f, v] : d_.FieldsOf(k)) r.fields.push_back({f, v});
    return std::optional<record::Record>(std::move(r));
  }
  base::Result<bool> Exists(std::string_view key) override { return d_.HasKey(std::string(key)); }
  // RestoreIndexes calls only Load; this and the overrides below return neutral results to
  // complete the interface.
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
  base::Result<disk::LoadedFields> LoadFields(std::string_view,
                                              const disk::FieldLoadOptions&) override {
    return disk::LoadedFields{};
  }

 private:
  RecordingDisk& d_;
};

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // unsigned char keeps both table positions within 0 to 15; a negative char would index before
  // the table.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(IndexStoreTest, CoveringIndexesInKindOrder) {
  IndexStore s;
  ASSERT_TRUE(s.AddIndex("A", IndexType::kHash, {"user:"}, 10));
  ASSERT_TRUE(s.AddIndex("B", IndexType::kJson, {"user:"}, 10));
  ASSERT_TRUE(s.AddIndex("C", IndexType::kHash, {"u"}, 10));
  KeyIndexes k = s.IndexesOf("user:1");
  // B was added before C but comes last, because kind outranks the order of addition. The hash
  // names follow the order in which their prefixes were first added.
  EXPECT_EQ(k.names, (Names{"A", "C", "B"}));
  EXPECT_EQ(k.hashEnd, 2);
  EXPECT_EQ(k.strEnd, 2);
  EXPECT_EQ(k.ForHash(), (Names{"A", "C"}));
  EXPECT_TRUE(k.ForString().empty());
  EXPECT_EQ(k.ForJson(), (Names{"B"}));
  KeyIndexes u = s.IndexesOf("u1");
  // "u1" starts with "u" but not with "user:", so this takes the path for a single matching
  // prefix.
  EXPECT_EQ(u.names, (Names{"C"}));
  EXPECT_EQ(u.hashEnd, 1);
  EXPECT_EQ(s.HashIndexes("user:1"), (Names{"A", "C"}));
  EXPECT_EQ(s.JsonIndexes("user:1"), (Names{"B"}));
  EXPECT_TRUE(s.IndexesOf("zzz").empty());

  ASSERT_TRUE(s.AddIndex("S", IndexType::kString, {""}, 10));
  EXPECT_EQ(s.IndexesOf("zzz").names, (Names{"S"}));
  // A string index lies between the two boundaries: the hash range ends at 0 and the string range
  // at 1.
  EXPECT_EQ(s.IndexesOf("zzz").hashEnd, 0);
  EXPECT_EQ(s.IndexesOf("zzz").strEnd, 1);

  ASSERT_TRUE(s.AddIndex("T", IndexType::kHash, {"a", "ab"}, 10));
  // "abc" starts with both "a" and "ab", and T is listed under each, so it is returned twice.
  EXPECT_EQ(s.IndexesOf("abc").ForHash(), (Names{"T", "T"}));
}

TEST(IndexStoreTest, StreamIndexesAndLimits) {
  IndexStore s;
  ASSERT_TRUE(s.AddIndex("st", IndexType::kStream, {"s"}, 10));
  EXPECT_EQ(s.StreamIndex("s"), "st");
  // "s2" starts with "s", yet a stream index covers its exact key only.
  EXPECT_EQ(s.StreamIndex("s2"), "");
  EXPECT_EQ(s.IndexesOf("s").stream, "st");
  EXPECT_EQ(s.AddIndex("st2", IndexType::kStream, {"s"}, 10).error().ToString(),
            "ERR An index already exists for stream 's'. Drop the existing index before "
            "creating a new one");
  // The same text can be a hash prefix and a stream key, as the two are kept in separate maps; All
  // puts the stream's name last.
  ASSERT_TRUE(s.AddIndex("h", IndexType::kHash, {"s"}, 10));
  EXPECT_EQ(s.IndexesOf("s").All(), (Names{"h", "st"}));
  // With "st" and "h" already there, these eight bring the count to ten.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(s.AddIndex("i" + std::to_string(i), IndexType::kHash, {"x"}, 10));
  }
  EXPECT_EQ(s.AddIndex("over", IndexType::kHash, {"x"}, 10).error().ToString(),
            "ERR Exceeded max index count of 10");
  EXPECT_FALSE(s.IsIndex("over"));

  for (int i = 0; i < 10; ++i) {
    auto r = s.AddAlias("a" + std::to_string(i), "h", 10);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->added);
  }
  EXPECT_EQ(s.AddAlias("a10", "h", 10).error().ToString(), "ERR Exceeded max alias count of 10");
  // The alias count is at its limit, but replacing a3 leaves nine others, so it passes where a10
  // was refused.
  auto re = s.AddAlias("a3", "st", 10);
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->replaced);
  EXPECT_EQ(s.GetAliasedIndex("a3"), "st");
  EXPECT_TRUE(s.DeleteAlias("a3"));
  EXPECT_FALSE(s.DeleteAlias("a3"));
}

TEST(IndexStoreTest, DeleteDropsEmptyPrefixesAndEveryOccurrence) {
  IndexStore s;
  // The list under "a" becomes [T, T], then [T, T, U]. Deleting T must remove both entries and
  // move hashEnd from 3 to 1, or ForHash would reach past the end of the list.
  ASSERT_TRUE(s.AddIndex("T", IndexType::kHash, {"a", "a"}, 10));
  ASSERT_TRUE(s.AddIndex("U", IndexType::kHash, {"a"}, 10));
  s.DeleteIndex("T");
  EXPECT_EQ(s.IndexesOf("a1").names, (Names{"U"}));
  s.DeleteIndex("U");
  EXPECT_TRUE(s.IndexesOf("a1").empty());
  // The prefix itself must go with its last name, since CoversKeys depends on it.
  EXPECT_TRUE(s.Entry()->Value()->prefixes.empty());
}

TEST(IndexStoreTest, MetaValues) {
  IndexMeta m{IndexType::kHash, {"a", "bc"}};
  // In order: the zero byte, count 2, length 1 and "a", length 2 and "bc", then 68 for the letter
  // h.
  EXPECT_EQ(Hex(IndexMetaValue(m)),
            "000200000001000000610200000062636"
            "8");
  auto back = FromIndexMetaValue(IndexMetaValue(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // A count of 0 is complete after five bytes, but the type letter is missing. The six-byte value
  // below has it and decodes.
  EXPECT_EQ(FromIndexMetaValue(std::string(5, '\0')).error().ToString(), "EOF");
  auto none = FromIndexMetaValue(std::string("\0\0\0\0\0h", 6));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Prefixes.empty());
  // A count far beyond what the value holds fails without reading past it.
  EXPECT_FALSE(FromIndexMetaValue(std::string("\0\xff\xff\xff\xff\1\0\0\0ah", 11)));
}

TEST(IndexStoreTest, PersistsEachChangeAndRestores) {
  RecordingDisk disk;
  IndexStore s;
  s.SetPersistence(&disk);
  ASSERT_TRUE(s.AddIndex("users", IndexType::kHash, {"user:"}, 10));
  ASSERT_TRUE(s.AddIndex("docs", IndexType::kJson, {"doc:"}, 10));
  ASSERT_TRUE(s.AddAlias("people", "users", 10));
  s.DeleteIndex("docs");
  s.DeleteIndex("never");
  // Each of the three additions writes the main value and a field, which makes six, and deleting
  // "docs" is the seventh. Deleting "never" writes nothing.
  EXPECT_EQ(disk.Took([](const std::string& f) { return f; }).size(), 7u);

  EXPECT_TRUE(s.IsIndex("users"));
  EXPECT_FALSE(s.IsIndex("docs"));
  // Only memory is emptied here; the disk still holds what the restore below reads.
  s.ResetIndexes();
  EXPECT_EQ(s.IndexCount(), 0);
  EXPECT_FALSE(s.IsIndex("users"));
  DiskView view(disk);
  ASSERT_TRUE(s.RestoreIndexes(view));
  EXPECT_EQ(s.IndexCount(), 1);
  // Whether a name is an index follows the restored catalogue (every DEL asks).
  EXPECT_TRUE(s.IsIndex("users"));
  // An alias doesn't count as an index name.
  EXPECT_FALSE(s.IsIndex("people"));
  EXPECT_EQ(s.IndexesOf("user:9").names, (Names{"users"}));
  EXPECT_EQ(s.GetAliasedIndex("people"), "users");
  EXPECT_EQ(s.Entry()->Type(), "index");

  // A broken stored meta value fails the restore and keeps the catalogue.
  disk.Write(shared::record::Field::FieldSet(CatalogueKey(), "AAbad", "\0"));
  EXPECT_FALSE(s.RestoreIndexes(view));
  // The restore reads its fields into a separate catalogue, so those decoded before the failure
  // are dropped with it.
  EXPECT_EQ(s.IndexCount(), 1);
}

TEST(IndexStoreTest, OutsideUpdatesAndLoads) {
  IndexEntry e;
  Config cfg;
  // A main value has no field name, which the entry refuses. ApplyOutsideUpdate returns Ok for
  // such an update before it gets this far.
  EXPECT_EQ(e.applyFieldUpdate(shared::record::Field::MainValue("k", "v"), cfg).error().ToString(),
            "unexpected field value for index entry");
  ASSERT_TRUE(e.applyFieldUpdate(
      shared::record::Field::FieldSet("k", "AAx", IndexMetaValue({IndexType::kHash, {"p"}})), cfg));
  EXPECT_TRUE(e.Value()->indexes.contains("x"));
  // The flags that let lookups skip the snapshot follow updates from outside too.
  EXPECT_TRUE(e.CoversKeys());
  EXPECT_TRUE(e.HasIndexes());
  // Removing the last index also drops its prefix "p", so both flags turn false.
  ASSERT_TRUE(e.applyFieldUpdate(shared::record::Field::FieldDelete("k", "AAx"), cfg));
  EXPECT_FALSE(e.Value()->indexes.contains("x"));
  EXPECT_FALSE(e.CoversKeys());
  EXPECT_FALSE(e.HasIndexes());
  // Field names must begin with 'A' here; this one begins with 'D' and fails the whole load.
  std::vector<record::RecordField> fields{{"D1", "page"}};
  EXPECT_FALSE(e.setFieldValues(fields));
}

}  // namespace
}  // namespace kv::store
