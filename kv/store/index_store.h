// IndexStore is a database's catalogue of full-text search indexes (see index_entry.h). Which
// indexes cover a key is answered without a lock from the current snapshot; changes are
// serialised by the store's mutex, publish a new snapshot and write only the catalogue field
// they touch to the persistence.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "kv/store/index_entry.h"

namespace kv::store {

class PersistenceView;
class PersistentStorage;

// The default of the store setting that bounds indexes and aliases.
inline constexpr int kDefaultMaxSearchIndexCount = 10;

class IndexStore {
 public:
  IndexStore();

  // Where catalogue changes are written; null writes nothing.
  void SetPersistence(PersistentStorage* storage);

  KeyIndexes IndexesOf(std::string_view key) const;
  std::vector<std::string> HashIndexes(std::string_view key) const;
  std::vector<std::string> StringIndexes(std::string_view key) const;
  std::vector<std::string> JsonIndexes(std::string_view key) const;
  std::string StreamIndex(std::string_view key) const;

  base::Status RestoreIndexes(PersistenceView& view);
  void ResetIndexes();
  base::Status AddIndex(const std::string& name, IndexType type,
                        const std::vector<std::string>& prefixes, int max_count);
  std::optional<IndexMeta> DescribeIndex(std::string_view name) const;
  bool IsIndex(std::string_view name) const;
  bool HasIndex(std::string_view name) const { return IsIndex(name); }
  void DeleteIndex(std::string_view name);

  struct AliasResult {
    bool added = false;
    bool replaced = false;
  };
  base::Result<AliasResult> AddAlias(const std::string& alias, const std::string& index,
                                     int max_count);
  bool DeleteAlias(const std::string& alias);
  std::map<std::string, std::string> ListAliases() const { return Entry()->Value()->aliases; }
  std::optional<std::string> GetAliasedIndex(std::string_view alias) const;
  std::map<std::string, IndexMeta> ListIndexes() const { return Entry()->Value()->indexes; }
  int64_t IndexCount() const { return static_cast<int64_t>(Entry()->Value()->indexes.size()); }
  std::shared_ptr<IndexEntry> Entry() const;
  // An update of the stored catalogue that comes from outside (a primary's update stream): a
  // field sets or removes one index or alias, a key delete empties the catalogue, the main
  // value carries nothing. Readers see the new snapshot at once.
  base::Status ApplyOutsideUpdate(const shared::record::Field& update, const Config& config);

 private:
  std::vector<std::string> indexesByType(std::string_view key, IndexType t) const;
  void writeField(std::string field, std::string value) ZV_REQUIRES(mu_);
  void deleteField(std::string field) ZV_REQUIRES(mu_);

  mutable base::Mutex mu_;
  PersistentStorage* storage_ ZV_GUARDED_BY(mu_) = nullptr;
  // Replaced only by a restore; the snapshot inside changes by atomic publication.
  std::atomic<std::shared_ptr<IndexEntry>> entry_holder_;
  // The entry of entry_holder_, for the lookup that needs no shared ownership (IndexesOf of a
  // catalogue that covers nothing). Entries a restore replaced stay alive in retired_.
  std::atomic<IndexEntry*> current_{nullptr};
  std::vector<std::shared_ptr<IndexEntry>> retired_ ZV_GUARDED_BY(mu_);
};

}  // namespace kv::store
