// Builds one segment in memory from documents and writes it out as segment files. Belongs to one
// thread at a time.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kv/search/engine/fts/analyzer.h"
#include "kv/search/engine/fts/segment.h"

namespace fts {

class Index;

class SegmentWriter {
 public:
  SegmentWriter(const Index& index, SegmentMeta meta, uint64_t memory_budget);
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Adds a document with its operation stamp. A document that does not suit the schema is
  // refused with FtsError and leaves the segment as it was.
  void AddDocument(const Document& doc, uint64_t stamp);

  uint32_t max_doc() const { return max_doc_; }
  uint64_t MemoryUsage() const { return mem_; }
  const SegmentMeta& meta() const { return meta_; }

  // Writes the segment's files; returns the stamp of each document.
  std::vector<uint64_t> Finalize();

 private:
  uint32_t TermIndex(const std::string& key, IndexRecord record);

  const Index& index_;
  SegmentMeta meta_;
  std::vector<std::shared_ptr<const Analyzer>> analyzers_;  // by field
  absl::flat_hash_map<std::string, uint32_t> term_ids_;
  std::vector<std::string> term_keys_;
  std::vector<PostingBuf> postings_;
  SegmentContent content_;
  std::vector<uint64_t> stamps_;
  uint32_t max_doc_ = 0;
  uint64_t mem_ = 0;
  // Scratch of the document being added: (term index, position).
  std::vector<std::pair<uint32_t, uint32_t>> doc_tokens_;
  std::string key_scratch_;
};

}  // namespace fts
