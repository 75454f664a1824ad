/*
 * Collects documents into per-term posting buffers, per-field columns and a block of stored
 * records, then writes them as one segment. AddDocument first checks the whole document, then
 * gathers its tokens, then appends one posting per distinct term and one row per column. Terms are
 * numbered in order of first appearance and sorted only in Finalize. A running byte estimate lets
 * the owner decide when the segment is large enough.
 */
#include "kv/search/engine/fts/segment_writer.h"

#include <algorithm>

#include "kv/search/engine/fts/error.h"
#include "kv/search/engine/fts/index.h"

namespace fts {
namespace {

// No conversion is made between kinds: a signed value is refused by an unsigned field even when it
// is not negative.
bool KindSuits(FieldType type, Value::Kind kind) {
  switch (type) {
    case FieldType::kText:
      return kind == Value::Kind::kText;
    case FieldType::kFacet:
      return kind == Value::Kind::kFacet;
    case FieldType::kU64:
      return kind == Value::Kind::kU64;
    case FieldType::kI64:
      return kind == Value::Kind::kI64;
    case FieldType::kF64:
      return kind == Value::Kind::kF64;
    case FieldType::kBool:
      return kind == Value::Kind::kBool;
    case FieldType::kDate:
      return kind == Value::Kind::kDate;
  }
  return false;
}

}  // namespace

// Resolves the analyzers up front, so an unknown analyzer name fails here and not halfway through
// a document. Fields other than indexed text keep a null analyzer, which AddDocument does not
// touch.
SegmentWriter::SegmentWriter(const Index& index, SegmentMeta meta, uint64_t /*memory_budget*/)
    : index_(index), meta_(std::move(meta)) {
  const Schema& schema = index_.schema();
  analyzers_.resize(schema.size());
  content_.norms.resize(schema.size());
  content_.fast.resize(schema.size());
  for (size_t f = 0; f < schema.size(); ++f) {
    const FieldEntry& e = schema.field(static_cast<uint32_t>(f));
    if (e.type == FieldType::kText && e.indexed) {
      analyzers_[f] = index_.analyzers().Get(e.analyzer);
      if (!analyzers_[f]) {
        throw FtsError(ErrorKind::kSchema,
                       "No analyzer found for field '" + e.name + "': '" + e.analyzer + "'");
      }
    }
    content_.fast[f].text = e.type == FieldType::kText || e.type == FieldType::kFacet;
  }
}

// Returns the term's index, which is the same in postings_ and term_keys_; the two must grow
// together.
uint32_t SegmentWriter::TermIndex(const std::string& key, IndexRecord record) {
  auto [it, inserted] = term_ids_.try_emplace(key, static_cast<uint32_t>(postings_.size()));
  if (inserted) {
    postings_.emplace_back();
    postings_.back().record = record;
    term_keys_.push_back(key);
    // An estimate: the key is held twice, in the map and in term_keys_, plus a flat 96 bytes for
    // the rest. A key of 5 bytes adds 106.
    mem_ += 2 * key.size() + 96;
  }
  return it->second;
}

void SegmentWriter::AddDocument(const Document& doc, uint64_t stamp) {
  const Schema& schema = index_.schema();
  // Checks all values before changing anything. The loop further down appends to the columns as it
  // goes, so a failure there would leave a document half added.
  for (const auto& [field, value] : doc.values) {
    if (field >= schema.size()) {
      throw FtsError(ErrorKind::kSchema,
                     "document has a value for the unknown field " + std::to_string(field));
    }
    const FieldEntry& e = schema.field(field);
    if (!KindSuits(e.type, value.kind)) {
      throw FtsError(ErrorKind::kSchema, "value of the wrong type for the field '" + e.name + "'");
    }
  }
  const uint32_t doc_id = max_doc_;
  doc_tokens_.clear();
  std::vector<uint32_t> norms(schema.size(), 0);
  std::vector<uint32_t> next_pos(schema.size(), 0);
  std::vector<std::pair<uint32_t, const Value*>> stored;
  for (const auto& [field, value] : doc.values) {
    const FieldEntry& e = schema.field(field);
    if (e.stored) stored.emplace_back(field, &value);
    if (e.fast) {
      FastColumnData& col = content_.fast[field];
      if (col.text) {
        col.texts.push_back(value.text);
        mem_ += value.text.size() + 32;
      } else {
        uint64_t bits = value.bits;
        if (e.type == FieldType::kDate && e.date_seconds) {
          bits = SortableBits(e, value) ^ (uint64_t{1} << 63);
        }
        col.nums.push_back(bits);
        mem_ += 8;
      }
    }
    if (!e.indexed) continue;
    switch (e.type) {
      case FieldType::kText: {
        key_scratch_ = TermKey(field, {});
        // Positions continue over several values of one field. If the first value has tokens at 0
        // and 1, `last` is 2 and the next value starts at 3; the unused position keeps the two
        // values from looking adjacent.
        const uint32_t base = next_pos[field];
        uint32_t last = base;
        uint32_t count = 0;
        analyzers_[field]->Analyze(value.text, [&](std::string_view token, uint32_t pos) {
          // Cuts off the previous token and keeps the first four bytes that TermKey built, so the
          // key is not rebuilt for each token.
          key_scratch_.resize(4);
          key_scratch_.append(token);
          doc_tokens_.emplace_back(TermIndex(key_scratch_, e.record), base + pos);
          last = std::max(last, base + pos + 1);
          ++count;
        });
        next_pos[field] = last + 1;
        norms[field] += count;
        break;
      }
      case FieldType::kFacet: {
        // The path and each of its ancestors below the root.
        const std::string& path = value.text;
        // Runs one step past the end so that the full path is indexed as well: "a", zero byte, "b"
        // gives the terms "a" and the whole path. An empty path gives no term.
        for (size_t i = 0; i <= path.size(); ++i) {
          if (i == path.size() || path[i] == '\0') {
            if (i == 0 && path.empty()) break;
            key_scratch_ = TermKey(field, std::string_view(path).substr(0, i));
            doc_tokens_.emplace_back(TermIndex(key_scratch_, IndexRecord::kBasic), 0);
          }
        }
        break;
      }
      default: {
        key_scratch_ = NumericTermKey(field, SortableBits(e, value));
        doc_tokens_.emplace_back(TermIndex(key_scratch_, IndexRecord::kBasic), 0);
        ++norms[field];
        break;
      }
    }
  }
  // Group the document's tokens by term and append one posting per term.
  std::sort(doc_tokens_.begin(), doc_tokens_.end());
  std::vector<uint32_t> positions;
  // Sorting put equal terms side by side with rising positions, so one run is one posting.
  for (size_t i = 0; i < doc_tokens_.size();) {
    const uint32_t term = doc_tokens_[i].first;
    positions.clear();
    size_t j = i;
    for (; j < doc_tokens_.size() && doc_tokens_[j].first == term; ++j) {
      // The same term at the same position counts once: positions 0, 0, 4 become 0, 4 with a
      // frequency of 2. A number given twice in one field therefore has a frequency of 1.
      if (positions.empty() || positions.back() != doc_tokens_[j].second) {
        positions.push_back(doc_tokens_[j].second);
      }
    }
    PostingBuf& buf = postings_[term];
    const size_t before = buf.bytes.capacity();
    buf.Add(doc_id, static_cast<uint32_t>(positions.size()), positions.data());
    mem_ += buf.bytes.capacity() - before;
    i = j;
  }
  // Adds a row for every document, even one without a value for the field: the norm is then 0 and
  // the end offset repeats the previous one, giving an empty range. Skipping it would shift all
  // later documents.
  for (size_t f = 0; f < schema.size(); ++f) {
    const FieldEntry& e = schema.field(static_cast<uint32_t>(f));
    if (e.indexed && e.fieldnorms) {
      content_.norms[f].push_back(norms[f]);
      mem_ += 4;
    }
    if (e.fast) {
      FastColumnData& col = content_.fast[f];
      col.offsets.push_back(static_cast<uint32_t>(col.text ? col.texts.size() : col.nums.size()));
      mem_ += 4;
    }
  }
  const size_t store_before = content_.store_data.size();
  AppendStoredRecord(content_.store_data, stored);
  content_.store_offsets.push_back(static_cast<uint32_t>(content_.store_data.size()));
  mem_ += content_.store_data.size() - store_before + 4;
  stamps_.push_back(stamp);
  mem_ += 8;
  ++max_doc_;
}

// Sorts the terms by key, the order the merge in MergeSegments depends on. The content points into
// postings_, which must not grow until the files are written. The stamps are moved out, so this is
// called once per writer.
std::vector<uint64_t> SegmentWriter::Finalize() {
  content_.max_doc = max_doc_;
  std::vector<uint32_t> order(postings_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return term_keys_[a] < term_keys_[b]; });
  content_.terms.clear();
  content_.terms.reserve(order.size());
  for (uint32_t i : order) content_.terms.emplace_back(term_keys_[i], &postings_[i]);
  WriteSegmentFiles(index_.directory(), index_.schema(), meta_, index_.settings(), content_);
  return std::move(stamps_);
}

}  // namespace fts
