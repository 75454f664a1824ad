/*
 * Runs a segment through its whole life against an in-memory directory: written from documents,
 * opened and read back, then reduced by a stamped delete and merged. The documents are generated
 * from their index, so the expected counts and values can be worked out by hand.
 */
#include "kv/search/engine/fts/segment.h"

#include <gtest/gtest.h>

#include <map>

#include "kv/search/engine/fts/error.h"
#include "kv/search/engine/fts/index.h"
#include "kv/search/engine/fts/segment_entry.h"
#include "kv/search/engine/fts/segment_writer.h"

namespace fts {
namespace {

// A directory over a map, enough for the library's own tests.
class MapDirectory : public Directory {
 public:
  // Ordinary files and atomically replaced ones live in separate maps, yet Exists and Delete look
  // at both, so they behave as one set of names.
  struct Files {
    std::map<std::string, std::string> paged, atomic;
  };
  MapDirectory() : files_(std::make_shared<Files>()) {}
  // The clone shares the same maps, so a file written through one directory is visible through the
  // other.
  std::shared_ptr<Directory> Clone() const override {
    auto d = std::make_shared<MapDirectory>();
    d->files_ = files_;
    return d;
  }
  class Handle : public FileHandle {
   public:
    // Holds its own copy of the bytes, so an open handle keeps reading the old content after the
    // file is deleted.
    explicit Handle(std::string data) : data_(std::move(data)) {}
    uint64_t Len() const override { return data_.size(); }
    OwnedBytes ReadBytes(uint64_t s, uint64_t e) const override {
      return std::make_shared<std::string>(data_.substr(s, e - s));
    }
    OwnedBytes ReadBytesAsync(uint64_t, uint64_t) const override {
      throw IoError(IoKind::kUnsupported);
    }

   private:
    std::string data_;
  };
  class Writer : public FileWriter {
   public:
    // Appends straight into the map's string. Its address stays valid while other files are added,
    // because std::map does not move its nodes.
    explicit Writer(std::string* out) : out_(out) {}
    void Write(std::string_view b) override { out_->append(b); }
    void Flush() override {}
    void Terminate() override {}

   private:
    std::string* out_;
  };
  std::shared_ptr<const FileHandle> GetFileHandle(const std::string& p) const override {
    auto it = files_->paged.find(p);
    if (it == files_->paged.end()) throw FileDoesNotExist(p);
    return std::make_shared<Handle>(it->second);
  }
  std::unique_ptr<FileWriter> OpenWrite(const std::string& p) override {
    // Refuses an existing name, so code that reuses one must delete the file first, as
    // AdvanceDeletes does.
    if (Exists(p)) throw FileAlreadyExists(p);
    return std::make_unique<Writer>(&files_->paged[p]);
  }
  void Delete(const std::string& p) override {
    if (!files_->paged.erase(p) && !files_->atomic.erase(p)) throw DeleteError(p, "missing");
  }
  bool Exists(const std::string& p) const override {
    return files_->paged.count(p) || files_->atomic.count(p);
  }
  std::string AtomicRead(const std::string& p) const override {
    auto it = files_->atomic.find(p);
    if (it == files_->atomic.end()) throw FileDoesNotExist(p);
    return it->second;
  }
  void AtomicWrite(const std::string& p, std::string_view d) override {
    files_->atomic[p] = std::string(d);
  }
  void SyncDirectory() override {}
  // Grants each request without recording it, so this directory does not keep two writers apart.
  std::unique_ptr<DirectoryLock> AcquireLock(const LockSpec&) override {
    return std::make_unique<DirectoryLock>();
  }
  WatchHandle Watch(std::function<void()>) override { return {}; }

 private:
  std::shared_ptr<Files> files_;
};

TEST(SegmentTest, ColumnsStoreAndFacets) {
  SchemaBuilder b;
  FieldEntry key{"__key", FieldType::kText, true, "raw", IndexRecord::kBasic, true, true};
  b.AddField(key);
  FieldEntry kw{"kw", FieldType::kText, true, "raw", IndexRecord::kBasic, true, false, true};
  b.AddField(kw);
  FieldEntry cat{"cat", FieldType::kFacet, true, "", IndexRecord::kBasic, false, false, true};
  b.AddField(cat);
  FieldEntry num{"num", FieldType::kI64, true, "", IndexRecord::kBasic, true, false, true};
  b.AddField(num);
  Index index = Index::Create(std::make_shared<MapDirectory>(), std::move(b).Build(), {});

  SegmentWriter w(index, index.NewSegmentMeta(), 1 << 20);
  const int kDocs = 3000;
  for (int i = 0; i < kDocs; ++i) {
    Document d;
    d.values.emplace_back(0, Value::Text("key-" + std::to_string(i) + std::string(10, 'x')));
    d.values.emplace_back(1, Value::Text(i % 2 ? "odd" : "even"));
    d.values.emplace_back(1, Value::Text("all"));
    // The escaped slash belongs to the name, so the second path has the two parts "a" and "c/d".
    // It goes to every third document, 1000 in all, and the other 2000 get "/a/b".
    d.values.emplace_back(2, Value::Facet(ParseFacetPath(i % 3 ? "/a/b" : "/a/c\\/d")));
    d.values.emplace_back(3, Value::I64(-i));
    w.AddDocument(d, static_cast<uint64_t>(i));
  }
  // A value of the wrong kind is refused and changes nothing.
  Document bad;
  bad.values.emplace_back(3, Value::Text("x"));
  EXPECT_THROW(w.AddDocument(bad, 0), FtsError);
  const std::vector<uint64_t> stamps = w.Finalize();
  // The refused document must have left no stamp behind, so the count is still exactly 3000.
  ASSERT_EQ(stamps.size(), static_cast<size_t>(kDocs));
  SegmentMeta meta = index.WithMaxDoc(w.meta(), kDocs);
  auto core = index.OpenCore(meta);

  EXPECT_EQ(core->FastTexts(1, 7), std::vector<std::string>({"odd", "all"}));
  // The length is given because the path holds a zero byte, at which a plain C string would end:
  // "a", the zero byte and "c/d" make five bytes.
  EXPECT_EQ(core->FastTexts(2, 0), std::vector<std::string>({std::string("a\0c/d", 5)}));
  // The fast column returns the plain two's complement bits, whereas the term looked up below uses
  // the sortable form.
  EXPECT_EQ(core->FastValues(3, 5), std::vector<uint64_t>({static_cast<uint64_t>(-5)}));
  // Each of the two values is a single token, and a norm adds up the tokens of all values of its
  // field.
  EXPECT_EQ(core->Norm(1, 9), 2u);
  EXPECT_EQ(core->StoredDocument(2999).at(0).second.text, "key-2999" + std::string(10, 'x'));
  EXPECT_EQ(core->StoredDocument(1234).at(0).second.text, "key-1234" + std::string(10, 'x'));
  // No document has the bare path "a"; the term is there because every facet also indexes its
  // ancestors.
  EXPECT_EQ(core->FindTerm(TermKey(2, "a"))->doc_freq, static_cast<uint32_t>(kDocs));
  EXPECT_EQ(core->FindTerm(TermKey(2, std::string("a\0b", 3)))->doc_freq, 2000u);
  EXPECT_EQ(core->FindTerm(NumericTermKey(3, I64ToSortable(-17)))->doc_freq, 1u);
  EXPECT_FALSE(core->FindTerm(TermKey(1, "none")).has_value());

  // Deletes by stamp, then a merge that drops them.
  DeleteQueue queue;
  SegmentEntry entry;
  entry.meta = meta;
  // The cursor is taken before the push, so the delete lies ahead of it.
  entry.cursor = queue.Cursor();
  queue.Push(DeleteOp{10, TermKey(1, "odd")});  // removes odd documents added before stamp 10
  EXPECT_TRUE(ApplyDeletes(index, entry, UINT64_MAX, &stamps));
  // Stamps equal document numbers here, so the odd documents below 10 go: 1, 3, 5, 7 and 9.
  // Document 11 is odd too but was added later.
  EXPECT_EQ(entry.deletes->count(), 5u);
  // The entry's cursor has already passed the delete, so the merge relies on the deletions held in
  // memory. Applying the delete again, without stamps, would remove all 1500 odd documents.
  auto merged = MergeSegments(index, {entry}, UINT64_MAX);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->meta.max_doc(), static_cast<uint32_t>(kDocs - 5));
  auto mcore = index.OpenCore(merged->meta);
  EXPECT_EQ(mcore->FindTerm(TermKey(1, "odd"))->doc_freq, static_cast<uint32_t>(kDocs / 2 - 5));
  // Old document 1 is gone, so old document 2 takes number 1, with its key and its value -2.
  EXPECT_EQ(mcore->StoredDocument(1).at(0).second.text, "key-2" + std::string(10, 'x'));
  EXPECT_EQ(mcore->FastValues(3, 1), std::vector<uint64_t>({static_cast<uint64_t>(-2)}));
}

}  // namespace
}  // namespace fts
