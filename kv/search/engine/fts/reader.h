// Readers of a full-text index. An IndexReader shows the segments of the commit it loaded last
// and changes only when Reload is called. A Searcher is an immutable view of segments, shared
// by whoever holds it; segments stay alive (and their files survive garbage collection) while
// a searcher holds them. IndexReader has internal synchronisation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kv/search/engine/fts/index.h"

namespace fts {

class Searcher {
 public:
  explicit Searcher(std::vector<std::shared_ptr<const SegmentReader>> segments)
      : segments_(std::move(segments)) {}
  const std::vector<std::shared_ptr<const SegmentReader>>& segments() const { return segments_; }
  // Live documents.
  uint64_t NumDocs() const;
  // Live documents holding the term.
  uint64_t DocFreq(std::string_view term_key) const;

 private:
  std::vector<std::shared_ptr<const SegmentReader>> segments_;
};

class IndexReader {
 public:
  // Loads the stored commit; throws FtsError.
  explicit IndexReader(Index index);
  // Shows the last stored commit from now on.
  void Reload();
  std::shared_ptr<const Searcher> searcher() const;
  const Index& index() const { return index_; }

 private:
  Index index_;
  mutable std::mutex mu_;
  std::shared_ptr<const Searcher> searcher_;
};

}  // namespace fts
