/*
 * Checks the byte layout and write order of a search index's stored fields by running the real
 * storage, directory and entry code against an in-memory RecordingDisk. Writes go to the disk as
 * the persistence, and FieldView hands the same fields back, so a page written through a directory
 * can be read again without any other state. The later tests take the schema and queue encodings
 * through a round trip and through cut input, then build a SearchEntry and restore a second one
 * from the fields the first left behind.
 */
#include "kv/store/search_storage.h"

#include <gtest/gtest.h>

#include "kv/store/config.h"
#include "kv/store/kind_test_disk.h"
#include "kv/store/search_entry.h"

namespace kv::store {
namespace {

using testing::RecordingDisk;

// Field reads from what a RecordingDisk holds.
class FieldView : public PersistenceView {
 public:
  explicit FieldView(RecordingDisk& d) : d_(d) {}
  base::Result<std::optional<record::Record>> Load(std::string_view) override {
    // SearchStorage reads through LoadField alone, so this and the other overrides answer with an
    // empty success.
    return std::optional<record::Record>();
  }
  base::Result<bool> Exists(std::string_view) override { return false; }
  base::Result<std::optional<std::string>> LoadField(std::string_view key,
                                                     std::string_view field) override {
    const auto& f = d_.FieldsOf(std::string(key));
    auto it = f.find(std::string(field));
    // A missing field is a successful result holding an empty optional, not an error;
    // SearchStorage::Read turns both into a null page.
    if (it == f.end()) return std::optional<std::string>();
    // Hands out a copy, because SearchStorage::Read moves the string out of the result and the
    // disk's own value must stay intact.
    return std::optional<std::string>(it->second);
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

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char shifted right would index before the digit table.
  // Byte 0x27 gives '2' and then '7'.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Member order matters: view and storage keep references to disk, and dir uses storage, so disk
// has to be built first and destroyed last.
struct SearchStorageTest : ::testing::Test {
  RecordingDisk disk;
  FieldView view{disk};
  std::shared_ptr<SearchStorage> storage = std::make_shared<SearchStorage>(
      "idx",
      [] {
        return std::string(
            "\x0e"
            "header");
      },
      &disk, &view);
  shared::directory::Directory dir{storage, nullptr, nullptr};
};

TEST_F(SearchStorageTest, PagedFileLeavesSizeAndPageFields) {
  dir.Write("seg.idx", std::string(10000, 'x'));
  // 10000 is 0x2710, stored as eight big-endian bytes under the index's own key, while the pages
  // go under the hidden storage key.
  EXPECT_EQ(Hex(disk.FieldsOf("idx").at("AAseg.idx")), "0000000000002710");
  const auto& pages = disk.FieldsOf(SearchStorageKey("idx"));
  ASSERT_EQ(pages.size(), 2u);
  // The explicit length keeps the embedded zero bytes: 1 for 'D', 2 for the path length, 7 for the
  // path and 4 for the page make 14. The 10000 bytes split into 8192 and 1808.
  EXPECT_EQ(pages.at(std::string("D\0\7seg.idx\0\0\0\0", 14)).size(), 8192u);
  EXPECT_EQ(pages.at(std::string("D\0\7seg.idx\0\0\0\1", 14)).size(), 1808u);
  EXPECT_TRUE(disk.HasKey(SearchStorageKey("idx")));

  // Read back through a fresh cache-less directory over the same storage.
  shared::directory::DirectoryBuilder b;
  // SearchStorage can fetch a page but not list files or sizes, so the new directory must be told
  // the size.
  b.SetFileMetadata("seg.idx", 10000);
  shared::directory::Directory again(storage, &b, nullptr);
  std::string buf(10000, '\0');
  EXPECT_EQ(again.Read("seg.idx", 0, reinterpret_cast<uint8_t*>(buf.data()), buf.size()), 10000u);
  EXPECT_EQ(buf, std::string(10000, 'x'));
}

TEST_F(SearchStorageTest, AtomicFilesAndDeletes) {
  dir.AtomicWrite("meta.json", std::string(50000, 'm'));
  // An atomic file stays in one page field even at 50000 bytes, and its size record holds the
  // largest u64 instead of the length.
  EXPECT_EQ(Hex(disk.FieldsOf("idx").at("AAmeta.json")), "ffffffffffffffff");
  EXPECT_EQ(disk.FieldsOf(SearchStorageKey("idx")).size(), 1u);

  dir.Write("three", std::string(3 * 8192, 't'));
  // Drops the records of the writes so far, so that the next Took holds just the deletion: three
  // full pages plus one size record, four steps.
  disk.Took();
  EXPECT_TRUE(dir.Delete("three"));
  auto took = disk.Took([](const std::string& f) { return Hex(f); });
  ASSERT_EQ(took.size(), 4u);
  // The pages go first and the size record last: a file cut short keeps its name.
  EXPECT_EQ(took[0], "rm " + Hex(SearchPageField("three", 0)));
  EXPECT_EQ(took[2], "rm " + Hex(SearchPageField("three", 2)));
  EXPECT_EQ(took[3], "rm " + Hex("AAthree"));
}

TEST(SearchSchemaValueTest, SortedAndStable) {
  search::Schema s;
  // Added as b, then a, so the expected bytes below, which start with a, prove that the encoder
  // sorts by name.
  s.Add("b", 2, {search::FieldType::kU64, true, false, false, ""});
  s.Add("a", 1, {search::FieldType::kText, false, true, false, "src"});
  std::string v = ToSearchSchemaValue(s, 6);
  // Twelve bytes: the leading 1, language 6, a u32 count of 2, then the first field's 0 byte, its
  // name length 1 and 'a' (0x61).
  EXPECT_EQ(Hex(v.substr(0, 12)),
            "010600000002"
            "0000000001"
            "61");
  auto back = FromSearchSchemaValue(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second, 6);
  EXPECT_EQ(back->first.Find("a")->Opts.Alias, "src");
  EXPECT_TRUE(back->first.Find("a")->Opts.NoStem);
  EXPECT_TRUE(back->first.Find("b")->Opts.Fast);
  EXPECT_EQ(ToSearchSchemaValue(back->first, back->second), v);
  // The value ends with the four-byte length of b's empty alias; with two bytes gone that length
  // can't be read.
  EXPECT_FALSE(FromSearchSchemaValue(v.substr(0, v.size() - 2)));
}

TEST(SearchDiskQueueTest, Items) {
  EXPECT_EQ(Hex(ToSearchDiskQueueValue("doc:1", QueueOp::kDelete, nullptr)),
            "00000005" + Hex("doc:1") + "01");
  auto d = search::Document::New("doc:1");
  ASSERT_TRUE(d->AddU64Field(1, 9));
  std::string add = ToSearchDiskQueueValue("doc:1", QueueOp::kUpdate, &*d);
  auto item = FromSearchDiskQueueValue(add);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->key, "doc:1");
  EXPECT_EQ(item->op, QueueOp::kUpdate);
  EXPECT_EQ(item->doc->Serialize(), d->Serialize());
  // A cut item fails instead of indexing zero bytes.
  for (size_t cut : {2u, 7u, 9u, 20u}) {
    // The key ends at byte 9 and the document starts at 10. So 2 cuts the key length, 7 the key, 9
    // drops the operation byte, and 20 leaves a partial document that Deserialize must refuse.
    EXPECT_FALSE(FromSearchDiskQueueValue(std::string_view(add).substr(0, cut))) << cut;
  }
}

TEST(SearchEntryTest, CreatesIndexesAndReopensFromStoredFields) {
  RecordingDisk disk;
  FieldView view(disk);
  SearchEntryEnv env;
  env.persistence = &disk;
  env.view = &view;
  std::map<std::string, search::FieldOptions> fields;
  fields["name"] = {search::FieldType::kText, false, false, false, ""};
  fields["age"] = {search::FieldType::kU64, true, false, false, ""};
  auto e = SearchEntry::New(env, "users", fields, 5);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ((*e)->Type(), "search");
  EXPECT_TRUE(disk.FieldsOf("users").contains("AE"));
  search::Context* ctx = (*e)->Value();
  for (int i = 0; i < 4; ++i) {
    auto d = search::Document::New("user:" + std::to_string(i));
    // The field options carry no IDs, so the test looks the ID up in the entry's schema.
    ASSERT_TRUE(d->AddTextField((*e)->schema().Find("name")->ID, "alice"));
    ASSERT_TRUE(ctx->UpdateDocument(*d));
  }
  ASSERT_TRUE(ctx->Commit(7));
  ASSERT_TRUE(ctx->Reload());
  EXPECT_EQ(ctx->NumOfDocuments().value(), 4u);
  EXPECT_GT((*e)->IndexSize(), 0u);
  EXPECT_GT((*e)->MemoryCost(), 0);

  // The full listing names every file and the schema, and matches what the storage wrote.
  std::map<std::string, std::string> listed;
  (*e)->forEachFieldValue(
      [&](std::string_view f, std::string_view v) { listed[std::string(f)] = std::string(v); });
  for (const auto& [f, v] : disk.FieldsOf("users")) {
    if (f.starts_with("AA")) {
      EXPECT_EQ(listed.at(f), v) << f;
    }
  }
  EXPECT_EQ(listed.at("AE"), disk.FieldsOf("users").at("AE"));

  // Reopen from the stored fields alone.
  std::vector<record::RecordField> stored;
  for (const auto& [f, v] : disk.FieldsOf("users")) stored.push_back({f, v});
  // A name outside the "A" metadata fields must not make the restore fail.
  stored.push_back({"D-not-metadata", "ignored"});
  SearchEntry loaded;
  ASSERT_TRUE(loaded.setFieldValues(stored));
  // Runs after setFieldValues, since it needs the schema from the "AE" field.
  ASSERT_TRUE(loaded.FinalizeRestore(env, "users"));
  EXPECT_EQ(loaded.language(), 5);
  EXPECT_EQ(loaded.Value()->NumOfDocuments().value(), 4u);
  EXPECT_EQ(loaded.Value()->CommittedSequence().value(), 7u);
  EXPECT_EQ(loaded.IndexSize(), (*e)->IndexSize());

  Config cfg;
  EXPECT_EQ(loaded.applyFieldUpdate(shared::record::Field::MainValue("users", "x"), cfg)
                .error()
                .ToString(),
            "unexpected field value for search entry");
  ASSERT_TRUE(
      loaded.applyFieldUpdate(shared::record::Field::FieldSet("users", "AC", BigEndian64(3)), cfg));
  ASSERT_TRUE(
      loaded.applyFieldUpdate(shared::record::Field::FieldSet("users", "AD", BigEndian64(9)), cfg));
  // Last enqueued 9 minus committed 3 leaves 6 pending.
  EXPECT_EQ(loaded.PendingUpdates(), 6u);
}

TEST(SearchEntryTest, RestoreWithoutSchemaFails) {
  RecordingDisk disk;
  FieldView view(disk);
  SearchEntry loaded;
  SearchEntryEnv env;
  env.persistence = &disk;
  env.view = &view;
  // No setFieldValues call came first, so there is no schema to open the index with.
  EXPECT_EQ(loaded.FinalizeRestore(env, "x").error().ToString(),
            "Search entry should have an initialized schema");
}

}  // namespace
}  // namespace kv::store
