// A full-text index: its directory, schema, settings, analyzer registry and the inventory of
// segment metadata alive in the process. Index is a cheap handle; copies share everything
// (schema, settings, registry, directory), and may be used from several threads: the shared
// parts have internal synchronisation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kv/search/engine/fts/analyzer.h"
#include "kv/search/engine/fts/managed_directory.h"
#include "kv/search/engine/fts/schema.h"
#include "kv/search/engine/fts/segment.h"
#include "kv/search/engine/fts/segment_meta.h"

namespace fts {

class IndexReader;

class Index {
 public:
  // An empty handle, to be assigned before use.
  Index() = default;
  // Writes fresh metadata (no segment, stamp 0, no payload), replacing any stored before.
  static Index Create(std::shared_ptr<Directory> dir, Schema schema, IndexSettings settings);
  // Opens the index from its stored metadata.
  static Index Open(std::shared_ptr<Directory> dir);

  const Schema& schema() const { return s_->schema; }
  const IndexSettings& settings() const { return s_->settings; }
  AnalyzerRegistry& analyzers() const { return *s_->analyzers; }
  ManagedDirectory& directory() const { return *s_->directory; }
  SegmentMetaInventory& inventory() const { return *s_->inventory; }

  // Reads the stored metadata (one atomic read).
  IndexMeta LoadMetas() const;
  std::vector<SegmentMeta> SearchableSegmentMetas() const { return LoadMetas().segments; }
  // Stores the metadata with one atomic write.
  void SaveMetas(const IndexMeta& meta) const;

  // Metadata for a new, empty segment with a fresh id.
  SegmentMeta NewSegmentMeta() const;
  // The same segment with another document count or deletes.
  SegmentMeta WithMaxDoc(const SegmentMeta& meta, uint32_t max_doc) const;
  SegmentMeta WithDeletes(const SegmentMeta& meta, uint32_t num_deleted, uint64_t opstamp) const;

  // The loaded content of a segment, shared while anyone holds it.
  std::shared_ptr<const SegmentCore> OpenCore(const SegmentMeta& meta) const;
  std::shared_ptr<const SegmentReader> OpenSegmentReader(const SegmentMeta& meta) const;

  // Every file of every segment whose metadata is alive in the process.
  std::set<std::string> LivingFiles() const;

 private:
  struct Shared {
    std::shared_ptr<ManagedDirectory> directory;
    Schema schema;
    IndexSettings settings;
    std::shared_ptr<AnalyzerRegistry> analyzers;
    std::shared_ptr<SegmentMetaInventory> inventory;
    std::mutex cores_mu;
    std::map<std::string, std::weak_ptr<const SegmentCore>> cores;
  };
  explicit Index(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace fts
