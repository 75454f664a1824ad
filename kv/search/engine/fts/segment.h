// The files of one segment and their in-memory forms. SegmentContent is what a segment writer or
// a merge hands to WriteSegmentFiles; SegmentCore is the immutable, loaded content of a written
// segment, and SegmentReader pairs a core with the segment's deleted documents. Cores and
// readers are immutable after opening and may be shared between threads.
//
// Files: "<id>.idx" (term dictionary and postings), "<id>.norm" (field lengths), "<id>.fast"
// (columns of values per document), "<id>.store" (stored fields in LZ4 blocks) and, once a
// segment has deletes, "<id>.<stamp>.del" (a bit set of deleted documents).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/search/engine/fts/directory.h"
#include "kv/search/engine/fts/schema.h"
#include "kv/search/engine/fts/segment_meta.h"

namespace fts {

class ManagedDirectory;

// The postings of one term: for each document, the document delta, then (when the field
// records frequencies) the term frequency and (with positions) that many position deltas.
struct PostingBuf {
  std::string bytes;
  uint32_t doc_freq = 0;
  uint32_t last_doc = 0;
  IndexRecord record = IndexRecord::kBasic;

  // Appends one document; positions must be ascending and hold tf entries when recorded.
  void Add(uint32_t doc, uint32_t tf, const uint32_t* positions);
};

struct Posting {
  uint32_t doc = 0;
  uint32_t tf = 1;
  std::vector<uint32_t> positions;
};

// Decodes a posting list.
class PostingDecoder {
 public:
  PostingDecoder(std::string_view bytes, uint32_t doc_freq, IndexRecord record)
      : data_(bytes), left_(doc_freq), record_(record) {}
  // From now on positions are skipped, not stored (Posting::positions stays empty).
  void SkipPositions() { skip_positions_ = true; }
  // False at the end.
  bool Next(Posting& p);

 private:
  std::string_view data_;
  size_t pos_ = 0;
  uint32_t left_;
  uint32_t doc_ = 0;
  bool first_ = true;
  bool skip_positions_ = false;
  IndexRecord record_;
};

// A column of values per document: document d owns values [offsets[d], offsets[d + 1]).
struct FastColumnData {
  bool text = false;
  std::vector<uint32_t> offsets{0};
  std::vector<uint64_t> nums;
  std::vector<std::string> texts;
};

struct SegmentContent {
  uint32_t max_doc = 0;
  // Sorted by key.
  std::vector<std::pair<std::string_view, const PostingBuf*>> terms;
  std::vector<std::vector<uint32_t>> norms;  // by field; empty for fields without norms
  std::vector<FastColumnData> fast;          // by field; used only for fast fields
  // Stored fields: document d's record is store_data[store_offsets[d], store_offsets[d + 1]).
  std::string store_data;
  std::vector<uint32_t> store_offsets{0};
};

// Encodes the stored values of one document.
void AppendStoredRecord(std::string& out, const std::vector<std::pair<uint32_t, const Value*>>& v);

void WriteSegmentFiles(ManagedDirectory& dir, const Schema& schema, const SegmentMeta& meta,
                       const IndexSettings& settings, const SegmentContent& content);

// Deleted documents as a bit set.
class DeleteBitSet {
 public:
  explicit DeleteBitSet(uint32_t max_doc) : words_((max_doc + 63) / 64, 0), max_doc_(max_doc) {}
  static DeleteBitSet FromBytes(std::string_view bytes, uint32_t max_doc);
  bool Contains(uint32_t doc) const { return (words_[doc >> 6] >> (doc & 63)) & 1; }
  // True when the document was not deleted before.
  bool Insert(uint32_t doc);
  uint32_t count() const { return count_; }
  uint32_t max_doc() const { return max_doc_; }
  std::string ToBytes() const;

 private:
  std::vector<uint64_t> words_;
  uint32_t max_doc_;
  uint32_t count_ = 0;
};

struct TermInfo {
  uint32_t doc_freq = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

class SegmentCore {
 public:
  static std::shared_ptr<const SegmentCore> Open(const ManagedDirectory& dir, const Schema& schema,
                                                 const SegmentMeta& meta);

  const std::string& id() const { return id_; }
  uint32_t max_doc() const { return max_doc_; }
  const Schema& schema() const { return schema_; }

  size_t num_terms() const { return terms_.size(); }
  std::string_view TermKeyAt(size_t i) const { return terms_[i].first; }
  const TermInfo& TermInfoAt(size_t i) const { return terms_[i].second; }
  std::optional<TermInfo> FindTerm(std::string_view key) const;
  // Index of the first term not below key.
  size_t LowerBound(std::string_view key) const;
  PostingDecoder Postings(std::string_view key, const TermInfo& info) const;

  // The field length of a document, 0 without norms.
  uint32_t Norm(uint32_t field, uint32_t doc) const;
  // The sum of a field's lengths over every document of the segment, 0 without norms.
  uint64_t NormSum(uint32_t field) const {
    return field < norm_sums_.size() ? norm_sums_[field] : 0;
  }
  bool HasFast(uint32_t field) const;
  std::vector<uint64_t> FastValues(uint32_t field, uint32_t doc) const;
  std::vector<std::string> FastTexts(uint32_t field, uint32_t doc) const;
  // The values of a document into `out` (cleared first; ordinals for text columns).
  void FastValuesInto(uint32_t field, uint32_t doc, std::vector<uint64_t>& out) const;
  // The text of an ordinal of a text column.
  std::string_view FastText(uint32_t field, uint64_t ordinal) const;
  // The stored values of a document.
  std::vector<std::pair<uint32_t, Value>> StoredDocument(uint32_t doc) const;

 private:
  struct FastSection {
    bool present = false;
    bool text = false;
    size_t offsets_pos = 0;  // max_doc + 1 fixed32 offsets
    size_t values_pos = 0;
    uint32_t dict_count = 0;
    size_t dict_offsets_pos = 0;
    size_t dict_bytes_pos = 0;
  };
  struct StoreBlock {
    uint32_t first_doc;
    uint64_t offset;
    uint32_t comp_len;
    uint32_t raw_len;
  };

  std::string id_;
  uint32_t max_doc_ = 0;
  Schema schema_;
  OwnedBytes idx_, norm_, fast_, store_;
  std::vector<std::pair<std::string_view, TermInfo>> terms_;
  std::vector<size_t> norm_pos_;  // by field; SIZE_MAX without norms
  std::vector<uint64_t> norm_sums_;
  std::vector<FastSection> fast_sections_;
  std::vector<StoreBlock> store_blocks_;
};

class SegmentReader {
 public:
  SegmentReader(std::shared_ptr<const SegmentCore> core, SegmentMeta meta,
                std::shared_ptr<const DeleteBitSet> deletes)
      : core_(std::move(core)), meta_(std::move(meta)), deletes_(std::move(deletes)) {}

  const SegmentCore& core() const { return *core_; }
  const std::shared_ptr<const SegmentCore>& core_ptr() const { return core_; }
  const SegmentMeta& meta() const { return meta_; }
  uint32_t max_doc() const { return core_->max_doc(); }
  uint32_t num_docs() const { return max_doc() - (deletes_ ? deletes_->count() : 0); }
  bool IsDeleted(uint32_t doc) const { return deletes_ && deletes_->Contains(doc); }
  const std::shared_ptr<const DeleteBitSet>& deletes() const { return deletes_; }

 private:
  std::shared_ptr<const SegmentCore> core_;
  SegmentMeta meta_;
  std::shared_ptr<const DeleteBitSet> deletes_;
};

// Loads a segment's delete file, or nothing when it has none.
std::shared_ptr<const DeleteBitSet> LoadDeletes(const ManagedDirectory& dir,
                                                const SegmentMeta& meta);

}  // namespace fts
