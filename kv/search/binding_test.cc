/*
 * Exercises the binding layer against the real native engine, with an in-memory map in place of
 * persistent storage. The tests go from the small parts to the whole: language tables, file
 * callbacks, schema building, the byte form of documents, and then a context that indexes,
 * commits, is released and is opened again from the files it left in the storage. Several tests
 * compare the number of registered directories before and after, which shows whether a context
 * gave its registration back.
 */
#include "kv/search/binding.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kv/search/context.h"
#include "kv/search/document.h"
#include "kv/search/schema.h"

namespace kv::search {
namespace {

using shared::directory::Bytes;

// Pages and sizes in maps, every change readable at once.
class MemStorage : public shared::directory::Storage {
 public:
  // `n` is the number of pages to drop, numbered from 0; a page at or above `n` would stay in the
  // map.
  void Delete(const std::string& path, uint32_t n) override {
    sizes.erase(path);
    for (uint32_t p = 0; p < n; ++p) pages.erase({path, p});
  }
  void Flush(uint64_t) override {}
  // Reports the newest write as persisted, since a write here is complete as soon as it returns.
  // That is why Flush has nothing to do.
  uint64_t LastPersistedSeq() override { return seq; }
  Bytes Read(const std::string& path, uint32_t page) override {
    auto it = pages.find({path, page});
    return it == pages.end() ? nullptr : it->second;
  }
  uint64_t Write(const std::string& path, uint64_t size, uint32_t page, Bytes data) override {
    // The file's size comes with each page write and replaces the earlier one, even when the write
    // removes a page.
    sizes[path] = size;
    if (data) {
      pages[{path, page}] = data;
    } else {
      pages.erase({path, page});
    }
    return ++seq;
  }
  std::map<std::pair<std::string, uint32_t>, Bytes> pages;
  // File sizes by path; the reopen test feeds them to a DirectoryBuilder as the file metadata.
  std::map<std::string, uint64_t> sizes;
  uint64_t seq = 0;
};

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more shifts to an index from 8 to 15 and not to a negative
  // one.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(LanguageTest, Tables) {
  EXPECT_EQ(LanguageName(17), "turkish");
  // With 18 languages, 17 is the last valid code and 18 the first one outside the table.
  EXPECT_EQ(LanguageName(18), "");
  EXPECT_EQ(LanguageByName("english"), Language{0});
  EXPECT_EQ(LanguageByName("german"), Language{6});
  EXPECT_FALSE(LanguageByName("English"));
  EXPECT_FALSE(LanguageByName("klingon"));
}

TEST(CallbackTest, AtomicReadOfMissingOrPagedFileReportsNone) {
  auto dir = std::make_shared<shared::directory::Directory>(std::make_shared<MemStorage>(), nullptr,
                                                            nullptr);
  uint64_t h = RegisterDirectory(dir);
  dir->Write("paged", "abc");
  const std::string missing = "missing", paged = "paged";
  // The null buffer is acceptable because the callback returns 0 before it would push anything
  // into it.
  EXPECT_EQ(search_directory_atomic_read(h, reinterpret_cast<const uint8_t*>(missing.data()),
                                         missing.size(), nullptr),
            0);
  EXPECT_EQ(search_directory_atomic_read(h, reinterpret_cast<const uint8_t*>(paged.data()),
                                         paged.size(), nullptr),
            0);
  // The paged file does exist with its 3 bytes, so the 0 above comes from how it was written and
  // not from a missing file.
  EXPECT_EQ(search_directory_len(h, reinterpret_cast<const uint8_t*>(paged.data()), paged.size()),
            3);
  UnregisterDirectory(h);
  EXPECT_EQ(LookupDirectory(h), nullptr);
}

TEST(SchemaTest, DeclaringAndQueries) {
  auto b = SchemaBuilder::New();
  ASSERT_TRUE(b);
  // The engine's refusal arrives as an error with its exact text; "__key" is not available as a
  // field name.
  EXPECT_EQ(b->AddField("__key", {}, 0).error().ToString(), "invalid schema field name");
  ASSERT_TRUE(b->AddField("t", {}, 0));
  EXPECT_EQ(b->AddField("t", {}, 0).error().ToString(), "found duplicate schema fields");
  ASSERT_TRUE(b->Free());
  ASSERT_TRUE(b->Free());  // twice is harmless

  auto b2 = SchemaBuilder::New();
  std::map<std::string, FieldOptions> fields;
  fields["name"] = {FieldType::kText, false, false, false, ""};
  fields["age"] = {FieldType::kU64, true, false, false, ""};
  fields["town"] = {FieldType::kKeyword, false, false, false, "city"};
  // A type letter that the builder does not know is skipped without failing the build, so four
  // entries give three fields.
  fields["odd"] = {static_cast<FieldType>('x'), false, false, false, ""};
  auto built = b2->Build(fields, 0);
  ASSERT_TRUE(built) << built.error();
  const Schema& s = built->first;
  EXPECT_EQ(s.NumFields(), 3u);
  EXPECT_FALSE(s.Contains("odd"));
  EXPECT_EQ(s.GetAlias("name"), std::make_pair(std::string("name"), false));
  // The pair holds the source name and whether it differs from the field's own name: "town" reads
  // from "city", "name" reads from itself, and an undeclared field gives an empty name and false.
  EXPECT_EQ(s.GetAlias("town"), std::make_pair(std::string("city"), true));
  EXPECT_EQ(s.GetAlias("none"), std::make_pair(std::string(), false));
  EXPECT_TRUE(s.ContainsSource("city"));
  // "city" is a source and not a field, so the two lookups must disagree about it.
  EXPECT_FALSE(s.Contains("city"));
  EXPECT_TRUE(b2->Free());
  NativeError err;
  // This schema was not handed to a context, so the test has to free the native handle itself.
  schema_free(built->second.handle, err.ptr());
}

TEST(DocumentTest, SerializedForm) {
  auto d = Document::New("abc");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->AddU64Field(1, 5));
  std::string b = d->Serialize();
  // Read in order: format byte 00, field count 00000001, key length 00000003, key 616263, field id
  // 00000001, letter 75 ('u'), and the value 5 in eight big-endian bytes. That makes 25 bytes,
  // while SerializedLen() answers 24, one less than the real size.
  EXPECT_EQ(Hex(b), "00000000010000000361626300000001750000000000000005");
  EXPECT_EQ(b.size(), d->SerializedLen() + 1);

  auto e = Document::New("");
  // Nine bytes remain for an empty key and no fields: the format byte, a zero count and a zero key
  // length.
  EXPECT_EQ(Hex(e->Serialize()), "000000000000000000");
}

TEST(DocumentTest, RoundTripAndTolerances) {
  auto d = Document::New("user:1");
  ASSERT_TRUE(d->AddTextField(1, "Alice Smith"));
  ASSERT_TRUE(d->AddKeywordField(2, "Paris"));
  ASSERT_TRUE(d->AddI64Field(3, -7));
  ASSERT_TRUE(d->AddF64Field(4, 2.5));
  ASSERT_TRUE(d->AddBoolField(5, true));
  ASSERT_TRUE(d->AddDateField(6, 1'000'000'000));
  ASSERT_TRUE(d->AddFacetField(7, "/a/b"));
  // These two bytes are not valid UTF-8. The refused field must leave no trace, which the count of
  // 7 below confirms.
  EXPECT_FALSE(d->AddTextField(1, std::string("\xff\xfe", 2)));
  std::string b = d->Serialize();
  EXPECT_EQ(b.size(), d->SerializedLen() + 1);
  auto back = Document::Deserialize(b);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Key(), "user:1");
  EXPECT_EQ(back->Fields().size(), 7u);
  EXPECT_EQ(back->Serialize(), b);

  // Format byte 1 reads as 0; a bool byte 2 is true and is written back as 1.
  std::string odd = d->Serialize();
  odd[0] = 1;
  EXPECT_TRUE(Document::Deserialize(odd));
  auto o = Document::New("k");
  ASSERT_TRUE(o->AddBoolField(9, true));
  std::string ob = o->Serialize();
  // The bool is the document's only field, so its value is the last byte.
  ob.back() = 2;
  EXPECT_EQ(Document::Deserialize(ob)->Serialize(), o->Serialize());

  // An unknown letter reads no value bytes.
  std::string x = std::string("\0\0\0\0\2\0\0\0\1k", 10) + std::string("\0\0\0\1x", 5) +
                  std::string("\0\0\0\2u\0\0\0\0\0\0\0\7", 13);
  auto xd = Document::Deserialize(x);
  ASSERT_TRUE(xd) << xd.error();
  // The input declares two fields: id 1 with the letter x and no value, then id 2 with the number
  // 7. The first is dropped, and the second is still read from the right offset.
  ASSERT_EQ(xd->Fields().size(), 1u);
  EXPECT_EQ(std::get<uint64_t>(xd->Fields()[0].value), 7u);
}

TEST(DocumentTest, CutFormsFail) {
  auto d = Document::New("abc");
  ASSERT_TRUE(d->AddTextField(1, "hello"));
  ASSERT_TRUE(d->AddU64Field(2, 5));
  std::string b = d->Serialize();
  // 0 | count 1-4 | key len 5-8 | key 9-11 | id 12-15 | letter 16 | len 17-20 | text 21-25 |
  // id 26-29 | letter 30 | value 31-38
  struct Case {
    size_t cut;
    // A cut at 16 or 30 ends the input exactly where a type letter is due, which gives "EOF"; the
    // other cuts give "unexpected EOF".
    const char* want;
  } cases[] = {{0, "unexpected EOF"},  {3, "unexpected EOF"},  {7, "unexpected EOF"},
               {10, "unexpected EOF"}, {14, "unexpected EOF"}, {16, "EOF"},
               {19, "unexpected EOF"}, {23, "unexpected EOF"}, {30, "EOF"},
               {35, "unexpected EOF"}};
  for (const Case& c : cases) {
    auto r = Document::Deserialize(std::string_view(b).substr(0, c.cut));
    ASSERT_FALSE(r) << c.cut;
    EXPECT_EQ(r.error().ToString(), c.want) << c.cut;
  }
  // Bytes after the last declared field are ignored.
  EXPECT_TRUE(Document::Deserialize(b + "trailing"));
}

// Builds a schema with a text field and a number field. The host's description goes out through
// `host`, and the native schema is returned for the context to take over.
CSchema UsersSchema(Schema* host) {
  auto b = SchemaBuilder::New();
  std::map<std::string, FieldOptions> f;
  f["name"] = {FieldType::kText, false, false, false, ""};
  f["age"] = {FieldType::kU64, true, false, false, ""};
  auto built = b->Build(f, 0);
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so need a
  // void function.
  EXPECT_TRUE(built);
  *host = built->first;
  return built->second;
}

TEST(ContextTest, IndexesCommitsAndReopensFromStoredFiles) {
  auto storage = std::make_shared<MemStorage>();
  Schema schema;
  IndexOptions opts;
  // Compared as a difference, so directories registered elsewhere in the process do not matter.
  size_t before = RegisteredDirectoryCount();
  auto ctx = Context::New(storage, opts, UsersSchema(&schema));
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ((*ctx)->writer_memory_budget(), kDefaultWriterMemoryBudget);
  // A writer counts what it holds, never its whole budget.
  auto writer_bytes = [&] { return (*ctx)->MemoryUsage(true) - (*ctx)->MemoryUsage(false); };
  EXPECT_EQ(writer_bytes(), 0) << "no writer open yet";
  int64_t held = 0;
  for (int i = 0; i < 3; ++i) {
    auto d = Document::New("user:" + std::to_string(i));
    ASSERT_TRUE(d->AddTextField(schema.Find("name")->ID, "name " + std::to_string(i)));
    ASSERT_TRUE(d->AddU64Field(schema.Find("age")->ID, 20 + i));
    // No writer was opened explicitly; the first update brings one into being, which the byte
    // count below shows.
    ASSERT_TRUE((*ctx)->UpdateDocument(*d));
    EXPECT_TRUE(d->Free());  // handed over: nothing left to free
    EXPECT_GT(writer_bytes(), held) << "each buffered document adds to the writer's bytes";
    held = writer_bytes();
  }
  EXPECT_LT(held, 64 * 1024) << "three small documents, against a budget of "
                             << kDefaultWriterMemoryBudget;
  ASSERT_TRUE((*ctx)->Commit(42));
  ASSERT_TRUE((*ctx)->Reload());
  EXPECT_EQ((*ctx)->NumOfDocuments().value(), 3u);
  ASSERT_TRUE((*ctx)->DeleteDocument("user:0"));
  ASSERT_TRUE((*ctx)->Commit(43));
  ASSERT_TRUE((*ctx)->Reload());
  ASSERT_TRUE((*ctx)->GarbageCollect());
  EXPECT_EQ((*ctx)->NumOfDocuments().value(), 2u);
  EXPECT_EQ((*ctx)->CommittedSequence().value(), 43u);

  // Shared references: only the last Unref releases.
  (*ctx)->Ref();
  // Ref() raised the count to 2. The first Unref leaves 1 and keeps the handle, the second reaches
  // 0 and releases it, and the third finds no handle and answers Ok.
  ASSERT_TRUE((*ctx)->Unref());
  EXPECT_NE((*ctx)->native(), nullptr);
  ASSERT_TRUE((*ctx)->Unref());
  EXPECT_EQ((*ctx)->native(), nullptr);
  ASSERT_TRUE((*ctx)->Unref());
  EXPECT_EQ(RegisteredDirectoryCount(), before);

  // Reopen from the sizes the storage recorded.
  shared::directory::DirectoryBuilder builder;
  // Files deleted along the way are gone from `sizes`, so just the surviving ones are announced.
  for (const auto& [p, s] : storage->sizes) builder.SetFileMetadata(p, s);
  opts.DirectoryBuilder = &builder;
  auto again = Context::Open(storage, opts);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->NumOfDocuments().value(), 2u);
  EXPECT_EQ((*again)->CommittedSequence().value(), 43u);
}

// The storage is empty, so there is no index to open; the directory registered for the attempt
// must be withdrawn again.
TEST(ContextTest, FailedOpenLeavesNoRegistration) {
  size_t before = RegisteredDirectoryCount();
  auto ctx = Context::Open(std::make_shared<MemStorage>(), IndexOptions{});
  EXPECT_FALSE(ctx);
  EXPECT_EQ(RegisteredDirectoryCount(), before);
}

TEST(ContextTest, TryAddWithoutWriterAddsNothing) {
  Schema schema;
  auto ctx = Context::New(std::make_shared<MemStorage>(), IndexOptions{}, UsersSchema(&schema));
  ASSERT_TRUE(ctx);
  auto d = Document::New("k");
  // Succeeds although no writer is open: the document is consumed, as the null Release() shows,
  // yet the later commit and reload still count 0 documents.
  ASSERT_TRUE((*ctx)->TryAddDocument(*d));
  EXPECT_EQ(d->Release(), nullptr);
  ASSERT_TRUE((*ctx)->Commit(1));
  ASSERT_TRUE((*ctx)->Reload());
  EXPECT_EQ((*ctx)->NumOfDocuments().value(), 0u);
}

}  // namespace
}  // namespace kv::search
