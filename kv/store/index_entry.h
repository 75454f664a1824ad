// The catalogue of a database's full-text search indexes: for each index its source kind and
// the key prefixes it covers (for a stream index, its one stream key), and the aliases that
// name indexes. IndexEntry holds the catalogue as an immutable snapshot behind an atomic
// pointer: readers load it without a lock, every change publishes a new one.
//
// Stored as the hidden catalogue key (CatalogueKey): the main value (type byte 15, no payload),
// one field "AA"+name per index with its meta value, one field "AB"+alias per alias.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "kv/store/entry.h"

namespace kv::store {

// The source kind of an index: hashes, strings, JSON documents or one stream.
enum class IndexType : char { kHash = 'h', kString = 's', kJson = 'j', kStream = 'm' };

struct IndexMeta {
  IndexType Type = IndexType::kHash;
  std::vector<std::string> Prefixes;
  friend bool operator==(const IndexMeta&, const IndexMeta&) = default;
};

// The search indexes that cover one key: hash indexes first (up to hashEnd), then string
// indexes (up to strEnd), then JSON indexes; `stream` names the index bound to a stream key.
struct KeyIndexes {
  std::vector<std::string> names;
  int32_t hashEnd = 0;
  int32_t strEnd = 0;
  std::string stream;
  bool empty() const { return names.empty() && stream.empty(); }
  bool Empty() const { return empty(); }
  const std::string& ForStream() const { return stream; }
  std::vector<std::string> ForHash() const { return {names.begin(), names.begin() + hashEnd}; }
  std::vector<std::string> ForString() const {
    return {names.begin() + hashEnd, names.begin() + strEnd};
  }
  std::vector<std::string> ForJson() const { return {names.begin() + strEnd, names.end()}; }
  std::vector<std::string> All() const;
};

// The key under which the catalogue is stored (reserved, hidden from users).
const std::string& CatalogueKey();

std::string IndexMetaValue(const IndexMeta& m);
base::Result<IndexMeta> FromIndexMetaValue(std::string_view v);
std::string AliasValue(std::string_view index);

// One immutable catalogue snapshot.
struct IndexMetas {
  struct Prefix {
    std::string prefix;
    std::shared_ptr<const std::vector<std::string>> names;  // replaced, never edited
    int32_t hashEnd = 0;
    int32_t strEnd = 0;
  };
  std::map<std::string, IndexMeta> indexes;
  std::map<std::string, std::string> aliases;
  std::vector<Prefix> prefixes;
  std::map<std::string, std::string> streamIndexByKey;

  void addIndex(const std::string& name, const IndexMeta& m);
  bool deleteIndex(const std::string& name);
  // Applies or removes one stored catalogue field.
  base::Status setField(std::string_view field, std::string_view value);
  void deleteField(std::string_view field);
};

class IndexEntry : public Entry {
 public:
  IndexEntry() : metas_(std::make_shared<const IndexMetas>()) {}
  explicit IndexEntry(std::shared_ptr<const IndexMetas> m)
      : covers_(CoversAny(*m)), indexes_(!m->indexes.empty()), metas_(std::move(m)) {}

  EntryKind Kind() const override { return EntryKind::kIndex; }
  std::string_view Type() const override { return "index"; }
  std::shared_ptr<Entry> Duplicate() const override;
  int64_t MemoryCost() const override { return 1; }
  void forEachFieldValue(
      const std::function<void(std::string_view, std::string_view)>& fn) const override;
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config&) override;

  std::shared_ptr<const IndexMetas> Value() const { return metas_.load(); }
  void Publish(std::shared_ptr<const IndexMetas> m) {
    base::MutexLock l(publish_mu_);
    const bool covers = CoversAny(*m);
    const bool indexes = !m->indexes.empty();
    metas_.store(std::move(m));
    covers_.store(covers, std::memory_order_release);
    indexes_.store(indexes, std::memory_order_release);
  }
  // False while the snapshot covers no key (no index prefix, no stream index): a lookup then
  // needs no snapshot, whose shared ownership every command's thread would otherwise update.
  bool CoversKeys() const { return covers_.load(std::memory_order_acquire); }
  // False while the snapshot defines no index: every DEL asks whether its key names one.
  bool HasIndexes() const { return indexes_.load(std::memory_order_acquire); }

 private:
  static bool CoversAny(const IndexMetas& m) {
    return !m.prefixes.empty() || !m.streamIndexByKey.empty();
  }
  // Publications in one order, so that the flag always matches the last snapshot.
  base::Mutex publish_mu_;
  std::atomic<bool> covers_{false};
  std::atomic<bool> indexes_{false};
  std::atomic<std::shared_ptr<const IndexMetas>> metas_;
};

}  // namespace kv::store
