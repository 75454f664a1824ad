/*
 * Answers which indexes cover a key and carries out changes to the catalogue. Lookups load one
 * immutable snapshot and work on that alone, so a change made meanwhile can't mix into their
 * result. Changes hold mu_ from reading the snapshot to publishing its edited copy, since two
 * overlapping changes would otherwise lose one of them. AddIndex, DeleteIndex and the alias
 * changes then pass the touched field to the storage, while restore, reset and outside updates
 * alter memory only.
 */
#include "kv/store/index_store.h"

#include "kv/store/encoding.h"
#include "kv/store/persistence.h"

namespace kv::store {

IndexStore::IndexStore() {
  auto e = std::make_shared<IndexEntry>();
  // The raw pointer is taken before the move below empties e.
  current_.store(e.get(), std::memory_order_release);
  entry_holder_.store(std::move(e));
}

// Writes nothing by itself: changes made before this call are not sent to the new storage.
void IndexStore::SetPersistence(PersistentStorage* storage) {
  base::MutexLock lock(mu_);
  storage_ = storage;
}

std::shared_ptr<IndexEntry> IndexStore::Entry() const { return entry_holder_.load(); }

// Merges the lists of all prefixes that match the key, keeping hash, string and JSON names in that
// order. An index listed under two matching prefixes appears twice.
KeyIndexes IndexStore::IndexesOf(std::string_view key) const {
  // Most databases define no index: every write and every key-locking script asks, and the
  // snapshot's shared ownership would be one cache line updated by all their threads.
  if (!current_.load(std::memory_order_acquire)->CoversKeys()) return {};
  auto m = Entry()->Value();
  KeyIndexes out;
  // A stream index is bound to one exact key, so this is a lookup by equality, not by prefix.
  if (auto it = m->streamIndexByKey.find(std::string(key)); it != m->streamIndexByKey.end()) {
    out.stream = it->second;
  }
  const IndexMetas::Prefix* first = nullptr;
  std::vector<const IndexMetas::Prefix*> more;
  for (const auto& p : m->prefixes) {
    if (!key.starts_with(p.prefix)) continue;
    if (!first) {
      first = &p;
    } else {
      more.push_back(&p);
    }
  }
  if (!first) return out;
  // With a single match its list is already in kind order, and its boundaries can be taken over
  // unchanged.
  if (more.empty()) {
    out.names = *first->names;
    out.hashEnd = first->hashEnd;
    out.strEnd = first->strEnd;
    return out;
  }
  // Puts the first match back in front, so that names of one kind follow the order of the
  // snapshot's prefixes.
  more.insert(more.begin(), first);
  size_t total = 0;
  for (const auto* p : more) total += p->names->size();
  out.names.reserve(total);
  // One pass for each kind. If one prefix holds [A, B] with A hash and B JSON, and another holds
  // hash index C, the passes give A, C, then nothing, then B, with hashEnd and strEnd both 2.
  for (const auto* p : more) {
    out.names.insert(out.names.end(), p->names->begin(), p->names->begin() + p->hashEnd);
  }
  out.hashEnd = static_cast<int32_t>(out.names.size());
  for (const auto* p : more) {
    out.names.insert(out.names.end(), p->names->begin() + p->hashEnd,
                     p->names->begin() + p->strEnd);
  }
  out.strEnd = static_cast<int32_t>(out.names.size());
  for (const auto* p : more) {
    out.names.insert(out.names.end(), p->names->begin() + p->strEnd, p->names->end());
  }
  return out;
}

// Cuts one kind's range out of each matching list. Unlike IndexesOf, it takes the snapshot without
// first asking CoversKeys.
std::vector<std::string> IndexStore::indexesByType(std::string_view key, IndexType t) const {
  auto m = Entry()->Value();
  std::vector<std::string> out;
  for (const auto& p : m->prefixes) {
    if (!key.starts_with(p.prefix)) continue;
    int32_t from = t == IndexType::kHash ? 0 : t == IndexType::kString ? p.hashEnd : p.strEnd;
    int32_t to = t == IndexType::kHash     ? p.hashEnd
                 : t == IndexType::kString ? p.strEnd
                                           : static_cast<int32_t>(p.names->size());
    out.insert(out.end(), p.names->begin() + from, p.names->begin() + to);
  }
  return out;
}

std::vector<std::string> IndexStore::HashIndexes(std::string_view key) const {
  return indexesByType(key, IndexType::kHash);
}
std::vector<std::string> IndexStore::StringIndexes(std::string_view key) const {
  return indexesByType(key, IndexType::kString);
}
std::vector<std::string> IndexStore::JsonIndexes(std::string_view key) const {
  return indexesByType(key, IndexType::kJson);
}

std::string IndexStore::StreamIndex(std::string_view key) const {
  auto m = Entry()->Value();
  auto it = m->streamIndexByKey.find(std::string(key));
  return it == m->streamIndexByKey.end() ? std::string() : it->second;
}

base::Status IndexStore::RestoreIndexes(PersistenceView& view) {
  base::MutexLock lock(mu_);
  auto rec = view.Load(CatalogueKey());
  if (!rec) return rec.error();
  // A missing or empty record is not an error and leaves the current catalogue as it is.
  if (!rec->has_value() || (*rec)->fields.empty()) return base::Ok();
  // The catalogue is built aside, so a field that fails to decode leaves the current one in use.
  auto m = std::make_shared<IndexMetas>();
  for (const record::RecordField& f : (*rec)->fields) {
    if (auto s = m->setField(f.k, f.v); !s) return s;
  }
  auto e = std::make_shared<IndexEntry>(std::move(m));
  // A lookup may have loaded current_ just before and still be reading through it without owning
  // it. The old entry must therefore outlive the swap, and it is kept for the life of the store.
  retired_.push_back(entry_holder_.load());
  current_.store(e.get(), std::memory_order_release);
  entry_holder_.store(std::move(e));
  return base::Ok();
}

// Empties the snapshot inside the same entry; the stored fields remain, so a later restore can
// bring the catalogue back.
void IndexStore::ResetIndexes() {
  base::MutexLock lock(mu_);
  Entry()->Publish(std::make_shared<const IndexMetas>());
}

void IndexStore::writeField(std::string field, std::string value) {
  if (!storage_) return;
  auto e = entry_holder_.load();
  // The key's main value is written with each field, ahead of it, so the first change also creates
  // it.
  writeMainValue(CatalogueKey(), *e, *storage_);
  writeCollectionValue(CatalogueKey(), std::move(field), std::move(value), *storage_);
}

void IndexStore::deleteField(std::string field) {
  if (!storage_) return;
  deleteCollectionValue(CatalogueKey(), std::move(field), *storage_);
}

// The update goes to memory without a write to storage_, and the limits on indexes and aliases are
// not applied to it.
base::Status IndexStore::ApplyOutsideUpdate(const shared::record::Field& update,
                                            const Config& config) {
  if (update.IsMainValue()) return base::Ok();
  base::MutexLock lock(mu_);
  if (update.IsKeyDelete()) {
    Entry()->Publish(std::make_shared<const IndexMetas>());
    return base::Ok();
  }
  return Entry()->applyFieldUpdate(update, config);
}

base::Status IndexStore::AddIndex(const std::string& name, IndexType type,
                                  const std::vector<std::string>& prefixes, int max_count) {
  base::MutexLock lock(mu_);
  auto cur = Entry()->Value();
  // Checked before anything changes: with max_count 10, the tenth index is accepted and the
  // eleventh refused.
  if (static_cast<int64_t>(cur->indexes.size()) >= max_count) {
    return base::Error("ERR Exceeded max index count of " + std::to_string(max_count));
  }
  // streamIndexByKey holds one name for each key, so a second index on the stream would displace
  // the first.
  if (type == IndexType::kStream && !prefixes.empty() &&
      cur->streamIndexByKey.contains(prefixes[0])) {
    return base::Error("ERR An index already exists for stream '" + prefixes[0] +
                       "'. Drop the existing index before creating a new one");
  }
  auto copy = std::make_shared<IndexMetas>(*cur);
  IndexMeta meta{type, prefixes};
  copy->addIndex(name, meta);
  Entry()->Publish(std::move(copy));
  writeField("AA" + name, IndexMetaValue(meta));
  return base::Ok();
}

std::optional<IndexMeta> IndexStore::DescribeIndex(std::string_view name) const {
  auto m = Entry()->Value();
  auto it = m->indexes.find(std::string(name));
  if (it == m->indexes.end()) return std::nullopt;
  return it->second;
}

bool IndexStore::IsIndex(std::string_view name) const {
  // Every DEL asks; most databases define no index, and the snapshot's shared ownership would be
  // one cache line updated by all the writers' threads.
  if (!current_.load(std::memory_order_acquire)->HasIndexes()) return false;
  return Entry()->Value()->indexes.contains(std::string(name));
}

void IndexStore::DeleteIndex(std::string_view name) {
  base::MutexLock lock(mu_);
  auto copy = std::make_shared<IndexMetas>(*Entry()->Value());
  // An unknown name ends here, with the copy dropped and neither a publication nor a write.
  if (!copy->deleteIndex(std::string(name))) return;
  Entry()->Publish(std::move(copy));
  deleteField("AA" + std::string(name));
}

base::Result<IndexStore::AliasResult> IndexStore::AddAlias(const std::string& alias,
                                                           const std::string& index,
                                                           int max_count) {
  base::MutexLock lock(mu_);
  auto cur = Entry()->Value();
  bool exists = cur->aliases.contains(alias);
  // An alias that is being replaced doesn't count against the limit. With ten aliases and
  // max_count 10, a new one sees ten others and is refused, while an existing one sees nine and
  // can be pointed at another index.
  int64_t others = static_cast<int64_t>(cur->aliases.size()) - (exists ? 1 : 0);
  if (others >= max_count) {
    return base::Error("ERR Exceeded max alias count of " + std::to_string(max_count));
  }
  auto copy = std::make_shared<IndexMetas>(*cur);
  copy->aliases[alias] = index;
  Entry()->Publish(std::move(copy));
  writeField("AB" + alias, AliasValue(index));
  return AliasResult{!exists, exists};
}

// Returns false for an unknown alias, before anything is copied, published or written.
bool IndexStore::DeleteAlias(const std::string& alias) {
  base::MutexLock lock(mu_);
  auto cur = Entry()->Value();
  if (!cur->aliases.contains(alias)) return false;
  auto copy = std::make_shared<IndexMetas>(*cur);
  copy->aliases.erase(alias);
  Entry()->Publish(std::move(copy));
  deleteField("AB" + alias);
  return true;
}

std::optional<std::string> IndexStore::GetAliasedIndex(std::string_view alias) const {
  auto m = Entry()->Value();
  auto it = m->aliases.find(std::string(alias));
  if (it == m->aliases.end()) return std::nullopt;
  return it->second;
}

}  // namespace kv::store
