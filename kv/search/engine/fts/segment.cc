/*
 * Writes a segment's terms, norms, fast columns and stored records to four files and loads them
 * back for lookup by term or document number. WriteSegmentFiles and SegmentCore::Open are two
 * halves of one format, so a layout change in one needs the same change in the other;
 * PostingBuf::Add pairs with PostingDecoder::Next, and AppendStoredRecord with StoredDocument, in
 * the same way. Open reads the files whole and keeps positions and views into those buffers, and
 * the lookups decode from them on demand. Damage that the checks detect is thrown as Corrupted.
 */
#include "kv/search/engine/fts/segment.h"

#include <lz4.h>

#include <algorithm>
#include <bit>
#include <climits>

#include "kv/search/engine/fts/bytes.h"
#include "kv/search/engine/fts/error.h"
#include "kv/search/engine/fts/managed_directory.h"

namespace fts {
namespace {

// These close the term and store files as their last 4 bytes, where Open compares them before it
// uses the offsets next to them. The norm file has no such mark and is checked by its size
// instead.
constexpr uint32_t kIdxMagic = 0x7a766931;    // "zvi1"
constexpr uint32_t kStoreMagic = 0x7a767331;  // "zvs1"

void WriteFile(ManagedDirectory& dir, const std::string& path, std::string_view data) {
  std::unique_ptr<FileWriter> w = dir.OpenWrite(path);
  w->Write(data);
  w->Terminate();
}

OwnedBytes ReadWholeFile(const ManagedDirectory& dir, const std::string& path) {
  return dir.OpenRead(path).Read();
}

}  // namespace

// Documents have to arrive in ascending order because the delta is unsigned: documents 5 and 9 are
// stored as 5 and 4. The record kind must stay the same for the whole list, since nothing in the
// bytes tells which parts follow a delta.
void PostingBuf::Add(uint32_t doc, uint32_t tf, const uint32_t* positions) {
  PutVarint(bytes, doc_freq == 0 ? doc : doc - last_doc);
  if (record != IndexRecord::kBasic) PutVarint(bytes, tf);
  if (record == IndexRecord::kWithFreqsAndPositions) {
    uint32_t prev = 0;
    for (uint32_t i = 0; i < tf; ++i) {
      // Position deltas start again from 0 for each document, so positions 3, 7, 12 become 3, 4, 5
      // whatever the document before held.
      PutVarint(bytes, positions[i] - prev);
      prev = positions[i];
    }
  }
  last_doc = doc;
  ++doc_freq;
}

// The list has no end marker; the count given at construction decides when it ends. Only a view
// and a position are kept between calls, so the underlying bytes must outlive the decoder.
bool PostingDecoder::Next(Posting& p) {
  if (left_ == 0) return false;
  --left_;
  ByteReader r(data_);
  r.Seek(pos_);
  const uint64_t delta = r.Varint();
  doc_ = first_ ? static_cast<uint32_t>(delta) : doc_ + static_cast<uint32_t>(delta);
  first_ = false;
  p.doc = doc_;
  // Without recorded frequencies the bytes hold none, and the posting reports a frequency of 1.
  p.tf = 1;
  p.positions.clear();
  if (record_ != IndexRecord::kBasic) p.tf = static_cast<uint32_t>(r.Varint());
  if (record_ == IndexRecord::kWithFreqsAndPositions && skip_positions_) {
    // Varints differ in length and no total is stored, so skipped positions must still be decoded
    // to find where the next document starts.
    for (uint32_t i = 0; i < p.tf; ++i) r.Varint();
  } else if (record_ == IndexRecord::kWithFreqsAndPositions) {
    uint32_t pos = 0;
    for (uint32_t i = 0; i < p.tf; ++i) {
      pos += static_cast<uint32_t>(r.Varint());
      p.positions.push_back(pos);
    }
  }
  pos_ = r.pos();
  return true;
}

void AppendStoredRecord(std::string& out,
                        const std::vector<std::pair<uint32_t, const Value*>>& values) {
  // The count comes first, so a document without stored values still has a record and the reader
  // can step over it.
  PutVarint(out, values.size());
  for (const auto& [field, v] : values) {
    PutVarint(out, field);
    // The kind goes to disk as its enum number, which makes the order of Value::Kind part of the
    // file format. It also tells the reader whether a length-prefixed text or 8 fixed bytes
    // follow.
    out.push_back(static_cast<char>(v->kind));
    if (v->kind == Value::Kind::kText || v->kind == Value::Kind::kFacet) {
      PutVarint(out, v->text.size());
      out += v->text;
    } else {
      PutFixed64(out, v->bits);
    }
  }
}

// The terms must already be sorted by key, since they are written as given and later searched by
// bisection. store_offsets needs max_doc + 1 entries, while norms and fast columns may be short or
// absent and are padded.
void WriteSegmentFiles(ManagedDirectory& dir, const Schema& schema, const SegmentMeta& meta,
                       const IndexSettings& settings, const SegmentContent& c) {
  // Terms and postings.
  {
    std::string out;
    std::vector<uint64_t> offsets;
    offsets.reserve(c.terms.size());
    for (const auto& [key, buf] : c.terms) {
      // Postings start at byte 0 of the file, so these offsets need no base: lists of 10 and 4
      // bytes get offsets 0 and 10, and the dictionary begins at 14.
      offsets.push_back(out.size());
      out += buf->bytes;
    }
    const uint64_t dict_offset = out.size();
    for (size_t i = 0; i < c.terms.size(); ++i) {
      const auto& [key, buf] = c.terms[i];
      PutVarint(out, key.size());
      out.append(key);
      PutVarint(out, buf->doc_freq);
      PutVarint(out, offsets[i]);
      PutVarint(out, buf->bytes.size());
    }
    // The footer has a fixed size of 16 bytes (8 + 4 + 4), which lets Open find the dictionary by
    // counting back from the end.
    PutFixed64(out, dict_offset);
    PutFixed32(out, static_cast<uint32_t>(c.terms.size()));
    PutFixed32(out, kIdxMagic);
    WriteFile(dir, meta.FileName(kTermsExt), out);
  }
  // Field norms, for each field that has them, in field order.
  {
    std::string out;
    for (size_t f = 0; f < schema.size(); ++f) {
      const FieldEntry& e = schema.field(static_cast<uint32_t>(f));
      if (!e.indexed || !e.fieldnorms) continue;
      for (uint32_t d = 0; d < c.max_doc; ++d) {
        // A missing norm is written as 0, so each field takes exactly 4 * max_doc bytes. Open
        // computes the field positions from that size alone.
        PutFixed32(out, f < c.norms.size() && d < c.norms[f].size() ? c.norms[f][d] : 0);
      }
    }
    WriteFile(dir, meta.FileName(kNormsExt), out);
  }
  // Fast columns: a table of section offsets, then one section per fast field.
  {
    std::vector<uint32_t> fast_fields;
    for (size_t f = 0; f < schema.size(); ++f) {
      if (schema.field(static_cast<uint32_t>(f)).fast)
        fast_fields.push_back(static_cast<uint32_t>(f));
    }
    std::string body;
    std::vector<uint64_t> section_offsets;
    // Section offsets count from the start of the file, so the table's own size is included: 4
    // bytes for the count and 12 for each entry (field number 4, offset 8). With two fast fields
    // the first section starts at 28.
    const size_t header = 4 + 12 * fast_fields.size();
    for (uint32_t f : fast_fields) {
      section_offsets.push_back(header + body.size());
      static const FastColumnData kEmpty;
      const FastColumnData& col = f < c.fast.size() ? c.fast[f] : kEmpty;
      const size_t n = col.text ? col.texts.size() : col.nums.size();
      PutFixed32(body, col.text ? 1 : 0);
      PutFixed32(body, static_cast<uint32_t>(n));
      // One entry more than there are documents gives the last one an end. Documents past the end
      // of the column get an empty range: offsets 0, 2, 3 with max_doc 4 are written as 0, 2, 3,
      // 3, 3.
      for (uint32_t d = 0; d <= c.max_doc; ++d) {
        PutFixed32(body, d < col.offsets.size() ? col.offsets[d] : static_cast<uint32_t>(n));
      }
      if (col.text) {
        // Sorting and removing duplicates makes ordinals compare in the same order as their texts.
        // Texts "b", "a", "b" give the dictionary "a", "b" and the values 1, 0, 1. The views point
        // into col.texts, so the strings are not copied here.
        std::vector<std::string_view> dict(col.texts.begin(), col.texts.end());
        std::sort(dict.begin(), dict.end());
        dict.erase(std::unique(dict.begin(), dict.end()), dict.end());
        PutFixed32(body, static_cast<uint32_t>(dict.size()));
        uint32_t at = 0;
        for (std::string_view s : dict) {
          PutFixed32(body, at);
          at += static_cast<uint32_t>(s.size());
        }
        // This closing offset ends the last entry and is also the byte length of the dictionary,
        // which Open needs to find the values behind it.
        PutFixed32(body, at);
        for (std::string_view s : dict) body.append(s);
        for (const std::string& s : col.texts) {
          PutFixed32(body, static_cast<uint32_t>(
                               std::lower_bound(dict.begin(), dict.end(), std::string_view(s)) -
                               dict.begin()));
        }
      } else {
        for (uint64_t v : col.nums) PutFixed64(body, v);
      }
    }
    std::string out;
    PutFixed32(out, static_cast<uint32_t>(fast_fields.size()));
    for (size_t i = 0; i < fast_fields.size(); ++i) {
      PutFixed32(out, fast_fields[i]);
      PutFixed64(out, section_offsets[i]);
    }
    out += body;
    WriteFile(dir, meta.FileName(kFastExt), out);
  }
  // Stored fields in compressed blocks.
  {
    std::string out;
    std::string index;
    uint32_t blocks = 0;
    uint32_t block_first = 0;
    const size_t block_size =
        settings.docstore_blocksize == 0 ? 16384 : settings.docstore_blocksize;
    auto flush_block = [&](uint32_t end_doc) {
      // Nothing is pending when the segment is empty or when the last document has just closed a
      // block.
      if (end_doc == block_first) return;
      const size_t from = c.store_offsets[block_first];
      const size_t to = c.store_offsets[end_doc];
      const int raw = static_cast<int>(to - from);
      // A buffer of the size LZ4_compressBound returns has room even for data that does not
      // compress.
      std::string comp(static_cast<size_t>(LZ4_compressBound(raw)), '\0');
      const int n = LZ4_compress_default(c.store_data.data() + from, comp.data(), raw,
                                         static_cast<int>(comp.size()));
      if (n <= 0) throw std::runtime_error("LZ4 compression failed");
      PutFixed32(index, block_first);
      // The block's offset must be taken before its bytes are appended, as it is the current end
      // of the output.
      PutFixed64(index, out.size());
      PutFixed32(index, static_cast<uint32_t>(n));
      PutFixed32(index, static_cast<uint32_t>(raw));
      out.append(comp.data(), static_cast<size_t>(n));
      ++blocks;
      block_first = end_doc;
    };
    for (uint32_t d = 0; d < c.max_doc; ++d) {
      // A block closes after the document that brings it to the limit, so a record is never split
      // between blocks. With a limit of 16384, records of 10000 and 8000 bytes share a block of
      // 18000.
      if (c.store_offsets[d + 1] - c.store_offsets[block_first] >= block_size) flush_block(d + 1);
    }
    flush_block(c.max_doc);
    const uint64_t index_offset = out.size();
    out += index;
    // The store footer takes 20 bytes (8 + 4 + 4 + 4), and Open counts back by the same amounts.
    PutFixed64(out, index_offset);
    PutFixed32(out, blocks);
    PutFixed32(out, c.max_doc);
    PutFixed32(out, kStoreMagic);
    WriteFile(dir, meta.FileName(kStoreExt), out);
  }
}

DeleteBitSet DeleteBitSet::FromBytes(std::string_view bytes, uint32_t max_doc) {
  DeleteBitSet set(max_doc);
  // The size follows from max_doc, rounded up to whole 64-bit words: 130 documents need 3 words,
  // or 24 bytes.
  if (bytes.size() != set.words_.size() * 8) throw Corrupted("delete file of the wrong size");
  for (size_t i = 0; i < set.words_.size(); ++i) {
    set.words_[i] = ReadFixed64At(bytes, i * 8);
    // The file holds only the words, so the count is rebuilt from the set bits.
    set.count_ += static_cast<uint32_t>(std::popcount(set.words_[i]));
  }
  return set;
}

// Document 70 is bit 6 of word 1. The number must be below max_doc, as it is not checked here. The
// count grows only for a newly set bit, so deleting a document twice does not lower
// SegmentReader::num_docs twice.
bool DeleteBitSet::Insert(uint32_t doc) {
  uint64_t& w = words_[doc >> 6];
  const uint64_t bit = uint64_t{1} << (doc & 63);
  if (w & bit) return false;
  w |= bit;
  ++count_;
  return true;
}

std::string DeleteBitSet::ToBytes() const {
  std::string out;
  out.reserve(words_.size() * 8);
  for (uint64_t w : words_) PutFixed64(out, w);
  return out;
}

std::shared_ptr<const DeleteBitSet> LoadDeletes(const ManagedDirectory& dir,
                                                const SegmentMeta& meta) {
  const auto name = meta.DeleteFileName();
  if (!name) return nullptr;
  OwnedBytes bytes = ReadWholeFile(dir, *name);
  return std::make_shared<const DeleteBitSet>(DeleteBitSet::FromBytes(*bytes, meta.max_doc()));
}

// The schema must match the one the files were written with: the norm file names no fields, and
// its layout is derived from the schema alone. The term keys stay views into idx_, which the core
// therefore holds for its whole life.
std::shared_ptr<const SegmentCore> SegmentCore::Open(const ManagedDirectory& dir,
                                                     const Schema& schema,
                                                     const SegmentMeta& meta) {
  auto core = std::make_shared<SegmentCore>();
  core->id_ = meta.id();
  core->max_doc_ = meta.max_doc();
  core->schema_ = schema;
  core->idx_ = ReadWholeFile(dir, meta.FileName(kTermsExt));
  core->norm_ = ReadWholeFile(dir, meta.FileName(kNormsExt));
  core->fast_ = ReadWholeFile(dir, meta.FileName(kFastExt));
  core->store_ = ReadWholeFile(dir, meta.FileName(kStoreExt));

  // Term dictionary.
  const std::string_view idx = *core->idx_;
  // The size test comes first so that the subtractions from the size cannot wrap. A segment
  // without terms has a file of exactly 16 bytes.
  if (idx.size() < 16 || ReadFixed32At(idx, idx.size() - 4) != kIdxMagic) {
    throw Corrupted("bad term file of segment " + meta.id());
  }
  const uint64_t dict_offset = ReadFixed64At(idx, idx.size() - 16);
  const uint32_t num_terms = ReadFixed32At(idx, idx.size() - 8);
  if (dict_offset > idx.size() - 16) throw Corrupted("bad term dictionary offset");
  // The reader's view ends before the footer, so footer bytes cannot be decoded as dictionary
  // entries.
  ByteReader r(idx.substr(0, idx.size() - 16));
  r.Seek(dict_offset);
  core->terms_.reserve(num_terms);
  for (uint32_t i = 0; i < num_terms; ++i) {
    std::string_view key = r.LengthPrefixed();
    TermInfo info;
    info.doc_freq = static_cast<uint32_t>(r.Varint());
    info.offset = r.Varint();
    info.length = r.Varint();
    if (info.offset + info.length > dict_offset) throw Corrupted("posting list out of range");
    core->terms_.emplace_back(key, info);
  }

  // Norms.
  size_t at = 0;
  // SIZE_MAX marks a field without norms, because 0 is the valid position of the first field that
  // has them.
  core->norm_pos_.assign(schema.size(), SIZE_MAX);
  for (size_t f = 0; f < schema.size(); ++f) {
    const FieldEntry& e = schema.field(static_cast<uint32_t>(f));
    if (!e.indexed || !e.fieldnorms) continue;
    core->norm_pos_[f] = at;
    at += size_t{4} * core->max_doc_;
  }
  if (at != core->norm_->size()) throw Corrupted("norm file of the wrong size");
  core->norm_sums_.assign(schema.size(), 0);
  for (size_t f = 0; f < schema.size(); ++f) {
    if (core->norm_pos_[f] == SIZE_MAX) continue;
    uint64_t sum = 0;
    for (uint32_t d = 0; d < core->max_doc_; ++d) {
      // Summing once here makes NormSum a plain lookup, at the cost of reading each norm when the
      // segment is opened.
      sum += ReadFixed32At(*core->norm_, core->norm_pos_[f] + size_t{4} * d);
    }
    core->norm_sums_[f] = sum;
  }

  // Fast sections.
  const std::string_view fast = *core->fast_;
  core->fast_sections_.resize(schema.size());
  ByteReader fr(fast);
  const uint32_t nfast = fr.Fixed32();
  for (uint32_t i = 0; i < nfast; ++i) {
    const uint32_t field = fr.Fixed32();
    const uint64_t off = fr.Fixed64();
    if (field >= schema.size()) throw Corrupted("fast column of an unknown field");
    FastSection& s = core->fast_sections_[field];
    // A second reader walks the section, so that the first keeps its place in the table of
    // sections.
    ByteReader sr(fast);
    sr.Seek(off);
    s.present = true;
    s.text = sr.Fixed32() == 1;
    const uint32_t nvalues = sr.Fixed32();
    s.offsets_pos = sr.pos();
    // The bytes are only stepped over; the section keeps positions, and values are read when asked
    // for.
    sr.Bytes(size_t{4} * (core->max_doc_ + 1));
    if (s.text) {
      s.dict_count = sr.Fixed32();
      s.dict_offsets_pos = sr.pos();
      sr.Bytes(size_t{4} * (s.dict_count + 1));
      // The entry at dict_count is the closing offset, hence the total length of the dictionary
      // texts.
      const uint32_t dict_bytes =
          ReadFixed32At(fast, s.dict_offsets_pos + size_t{4} * s.dict_count);
      s.dict_bytes_pos = sr.pos();
      sr.Bytes(dict_bytes);
      s.values_pos = sr.pos();
      sr.Bytes(size_t{4} * nvalues);
    } else {
      s.values_pos = sr.pos();
      sr.Bytes(size_t{8} * nvalues);
    }
  }

  // Store block index.
  const std::string_view store = *core->store_;
  if (store.size() < 20 || ReadFixed32At(store, store.size() - 4) != kStoreMagic) {
    throw Corrupted("bad store file of segment " + meta.id());
  }
  const uint64_t index_offset = ReadFixed64At(store, store.size() - 20);
  const uint32_t nblocks = ReadFixed32At(store, store.size() - 12);
  ByteReader sr(store.substr(0, store.size() - 20));
  sr.Seek(index_offset);
  for (uint32_t i = 0; i < nblocks; ++i) {
    StoreBlock b;
    b.first_doc = sr.Fixed32();
    b.offset = sr.Fixed64();
    b.comp_len = sr.Fixed32();
    b.raw_len = sr.Fixed32();
    if (b.offset + b.comp_len > index_offset) throw Corrupted("store block out of range");
    core->store_blocks_.push_back(b);
  }
  return core;
}

// Keys begin with the big-endian field number, so the terms of one field lie next to each other
// and a bare field prefix leads to the first of them.
size_t SegmentCore::LowerBound(std::string_view key) const {
  return static_cast<size_t>(
      std::lower_bound(terms_.begin(), terms_.end(), key,
                       [](const auto& e, std::string_view k) { return e.first < k; }) -
      terms_.begin());
}

std::optional<TermInfo> SegmentCore::FindTerm(std::string_view key) const {
  const size_t i = LowerBound(key);
  if (i < terms_.size() && terms_[i].first == key) return terms_[i].second;
  return std::nullopt;
}

// The field number in the key selects the record kind, so the key needs at least its 4 leading
// bytes and info must come from this core. The decoder reads from idx_ and must not outlive the
// core.
PostingDecoder SegmentCore::Postings(std::string_view key, const TermInfo& info) const {
  const uint32_t field = TermField(key);
  return PostingDecoder(std::string_view(*idx_).substr(info.offset, info.length), info.doc_freq,
                        schema_.field(field).record);
}

// A result of 0 can mean a field without norms, a document out of range or a true length of 0.
uint32_t SegmentCore::Norm(uint32_t field, uint32_t doc) const {
  if (field >= norm_pos_.size() || norm_pos_[field] == SIZE_MAX || doc >= max_doc_) return 0;
  return ReadFixed32At(*norm_, norm_pos_[field] + size_t{4} * doc);
}

bool SegmentCore::HasFast(uint32_t field) const {
  return field < fast_sections_.size() && fast_sections_[field].present;
}

// For a text column these are dictionary ordinals, not texts. With offsets 0, 2, 3, document 0
// owns values 0 and 1, and document 1 owns value 2. The result is empty both for a field without a
// column and for a document without values.
std::vector<uint64_t> SegmentCore::FastValues(uint32_t field, uint32_t doc) const {
  std::vector<uint64_t> out;
  if (!HasFast(field) || doc >= max_doc_) return out;
  const FastSection& s = fast_sections_[field];
  const std::string_view f = *fast_;
  const uint32_t from = ReadFixed32At(f, s.offsets_pos + size_t{4} * doc);
  const uint32_t to = ReadFixed32At(f, s.offsets_pos + size_t{4} * (doc + 1));
  for (uint32_t i = from; i < to; ++i) {
    out.push_back(s.text ? ReadFixed32At(f, s.values_pos + size_t{4} * i)
                         : ReadFixed64At(f, s.values_pos + size_t{8} * i));
  }
  return out;
}

void SegmentCore::FastValuesInto(uint32_t field, uint32_t doc, std::vector<uint64_t>& out) const {
  // Clearing before the early return keeps values of an earlier document from showing up as this
  // one's. The vector's capacity is kept, so a loop over documents can reuse it.
  out.clear();
  if (!HasFast(field) || doc >= max_doc_) return;
  const FastSection& s = fast_sections_[field];
  const std::string_view f = *fast_;
  const uint32_t from = ReadFixed32At(f, s.offsets_pos + size_t{4} * doc);
  const uint32_t to = ReadFixed32At(f, s.offsets_pos + size_t{4} * (doc + 1));
  for (uint32_t i = from; i < to; ++i) {
    out.push_back(s.text ? ReadFixed32At(f, s.values_pos + size_t{4} * i)
                         : ReadFixed64At(f, s.values_pos + size_t{8} * i));
  }
}

// The view points into fast_ and is valid only while the core lives. A column that is absent or
// not text throws here, whereas FastTexts returns an empty list for it.
std::string_view SegmentCore::FastText(uint32_t field, uint64_t ord) const {
  if (!HasFast(field) || !fast_sections_[field].text) throw Corrupted("not a text column");
  const FastSection& s = fast_sections_[field];
  if (ord >= s.dict_count) throw Corrupted("fast text ordinal out of range");
  const std::string_view f = *fast_;
  const uint32_t a = ReadFixed32At(f, s.dict_offsets_pos + size_t{4} * ord);
  const uint32_t b = ReadFixed32At(f, s.dict_offsets_pos + size_t{4} * (ord + 1));
  return f.substr(s.dict_bytes_pos + a, b - a);
}

std::vector<std::string> SegmentCore::FastTexts(uint32_t field, uint32_t doc) const {
  std::vector<std::string> out;
  if (!HasFast(field) || !fast_sections_[field].text) return out;
  const FastSection& s = fast_sections_[field];
  const std::string_view f = *fast_;
  for (uint64_t ord : FastValues(field, doc)) {
    if (ord >= s.dict_count) throw Corrupted("fast text ordinal out of range");
    const uint32_t a = ReadFixed32At(f, s.dict_offsets_pos + size_t{4} * ord);
    const uint32_t b = ReadFixed32At(f, s.dict_offsets_pos + size_t{4} * (ord + 1));
    out.emplace_back(f.substr(s.dict_bytes_pos + a, b - a));
  }
  return out;
}

// The whole block is decompressed on each call, and the records before the wanted one are parsed
// too, because records carry no length. In a block that starts at document 40, reading 42 passes
// over 40 and 41.
std::vector<std::pair<uint32_t, Value>> SegmentCore::StoredDocument(uint32_t doc) const {
  if (doc >= max_doc_) throw std::out_of_range("document number out of range");
  // This finds the first block that starts after the document, and the block before it holds the
  // document. With blocks starting at 0, 40 and 90, document 42 leads to 90 and then back to 40.
  auto it = std::upper_bound(store_blocks_.begin(), store_blocks_.end(), doc,
                             [](uint32_t d, const StoreBlock& b) { return d < b.first_doc; });
  if (it == store_blocks_.begin()) throw Corrupted("document missing from store");
  const StoreBlock& b = *--it;
  std::string raw(b.raw_len, '\0');
  const int n = LZ4_decompress_safe(store_->data() + b.offset, raw.data(),
                                    static_cast<int>(b.comp_len), static_cast<int>(b.raw_len));
  // LZ4 returns a negative number for malformed input, so this one comparison covers both a
  // failure and a wrong length.
  if (n != static_cast<int>(b.raw_len)) throw Corrupted("bad store block");
  ByteReader r(raw);
  std::vector<std::pair<uint32_t, Value>> out;
  for (uint32_t d = b.first_doc; d <= doc; ++d) {
    const uint64_t count = r.Varint();
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t field = static_cast<uint32_t>(r.Varint());
      const auto kind = static_cast<Value::Kind>(static_cast<unsigned char>(r.Bytes(1)[0]));
      const bool text = kind == Value::Kind::kText || kind == Value::Kind::kFacet;
      if (d != doc) {  // skipped without copying
        text ? (void)r.LengthPrefixed() : (void)r.Fixed64();
        continue;
      }
      Value v;
      v.kind = kind;
      if (text) {
        v.text = std::string(r.LengthPrefixed());
      } else {
        v.bits = r.Fixed64();
      }
      out.emplace_back(field, std::move(v));
    }
  }
  return out;
}

}  // namespace fts
