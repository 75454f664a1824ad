#include "kv/store/search_store.h"

#include <charconv>
#include <cstdlib>

#include "kv/errors/errors.h"
#include "kv/store/config.h"
#include "kv/store/hash_entry.h"

namespace kv::store {
namespace {

SearchEntryEnv EnvOf(RedisDB& db) {
  SearchEntryEnv env;
  env.persistence = &db.persistence();
  env.view = &db.view();
  env.page_cache = db.getPageCache();
  env.writer_memory_budget = db.config()->SearchWriterMemoryBudget;
  return env;
}

bool SameFields(const search::Schema& s, const std::map<std::string, search::FieldOptions>& f) {
  if (s.NumFields() != f.size()) return false;
  for (const auto& [name, opts] : f) {
    const search::Field* have = s.Find(name);
    if (!have || !(have->Opts == opts)) return false;
  }
  return true;
}

SearchEntry* SearchEntryOf(RedisDB& db, std::string_view name) { return OpenSearchIndex(db, name); }

// Adds one hash value to a document by the field's kind; values that do not convert are left
// out.
base::Status AddValue(search::Document& d, const search::Field& f, const std::string& v) {
  using search::FieldType;
  switch (f.Opts.Type) {
    case FieldType::kText:
      return d.AddTextField(f.ID, v);
    case FieldType::kKeyword:
      return d.AddKeywordField(f.ID, v);
    case FieldType::kFacet:
      return d.AddFacetField(f.ID, v);
    case FieldType::kU64: {
      uint64_t n = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return base::Ok();
      return d.AddU64Field(f.ID, n);
    }
    case FieldType::kI64: {
      int64_t n = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return base::Ok();
      return d.AddI64Field(f.ID, n);
    }
    case FieldType::kF64: {
      char* end = nullptr;
      std::string z(v);
      double n = std::strtod(z.c_str(), &end);
      if (z.empty() || end != z.c_str() + z.size()) return base::Ok();
      return d.AddF64Field(f.ID, n);
    }
    case FieldType::kBool:
      if (v == "true" || v == "1") return d.AddBoolField(f.ID, true);
      if (v == "false" || v == "0") return d.AddBoolField(f.ID, false);
      return base::Ok();
    case FieldType::kDate:
      return base::Ok();  // dates in hashes are not converted yet
  }
  return base::Ok();
}

// The document of a hash for an index's schema; none when no field was added.
base::Result<std::optional<search::Document>> DocumentFromHash(const std::string& key,
                                                               const HashEntry& h,
                                                               const search::Schema& schema,
                                                               int64_t now) {
  auto doc = search::Document::New(key);
  if (!doc) return doc.error();
  schema.ForEachField([&](const std::string& name, const search::Field& f) {
    const std::string& source = f.Opts.Alias.empty() ? name : f.Opts.Alias;
    const HashField* hf = h.find(source);
    if (!hf || hf->isExpired(now) || hf->value.empty()) return true;
    // A value the engine refuses (such as text that is not UTF-8) is left out.
    (void)AddValue(*doc, f, hf->value);
    return true;
  });
  if (doc->Fields().empty()) return std::optional<search::Document>();
  return std::optional<search::Document>(std::move(*doc));
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Indexes one key into one index: its document replaces any earlier one.
base::Status IndexKey(SearchEntry& se, const std::string& key, const Entry& value) {
  auto* h = dynamic_cast<const HashEntry*>(&value);
  if (!h || !se.Value()) return base::Ok();
  auto doc = DocumentFromHash(key, *h, se.schema(), NowNanos());
  if (!doc) return doc.error();
  base::Status st =
      doc->has_value() ? se.Value()->UpdateDocument(**doc) : se.Value()->DeleteDocument(key);
  se.MarkChanged();
  return st;
}

}  // namespace

SearchEntry* OpenSearchIndex(RedisDB& db, std::string_view name) {
  auto [e, ev] = db.GetEntry(name);
  auto* se = dynamic_cast<SearchEntry*>(e.get());
  // A value loaded from disk opens its index on first use.
  if (se && !se->Value()) (void)se->FinalizeRestore(EnvOf(db), std::string(name));
  return se;
}

base::Status SearchStore::AddDocuments(std::string_view key, const KeyIndexes& indexes) {
  if (!db_) return base::Ok();
  std::string k(key);
  auto [value, ev] = db_->GetEntry(k);
  if (!value) return base::Ok();
  for (int32_t i = 0; i < indexes.hashEnd; ++i) {
    SearchEntry* se = SearchEntryOf(*db_, indexes.names[i]);
    if (!se) continue;
    if (auto s = IndexKey(*se, k, *value); !s) return s;
  }
  return base::Ok();
}

base::Status SearchStore::DeleteDocuments(std::string_view key, const KeyIndexes& indexes) {
  for (const std::string& name : indexes.names) {
    if (auto s = DeleteDocument(name, key); !s) return s;
  }
  return base::Ok();
}

base::Status SearchStore::DeleteDocument(std::string_view index, std::string_view key) {
  if (!db_) return base::Ok();
  SearchEntry* se = SearchEntryOf(*db_, index);
  if (!se || !se->Value()) return base::Ok();
  auto s = se->Value()->DeleteDocument(key);
  se->MarkChanged();
  return s;
}

base::Result<bool> CreateSearchIndex(RedisDB& db, const std::string& name,
                                     const SearchIndexDefinition& def) {
  auto [existing, ev] = db.GetEntry(name);
  if (existing) {
    auto* se = dynamic_cast<SearchEntry*>(existing.get());
    if (!se) return errors::kWrongType;
    if (!def.ExistsOk) return base::Error("ERR Index " + name + " already exists");
    auto meta = db.indexStore().DescribeIndex(name);
    if (!meta) return base::Error("ERR Index " + name + " is not found");
    if (meta->Type != def.Type || meta->Prefixes != def.Prefixes ||
        !SameFields(se->schema(), def.Fields)) {
      return base::Error("ERR Index " + name + " already exists with a different configuration");
    }
    return false;
  }
  const Config* cfg = db.config();
  if (auto s = db.indexStore().AddIndex(name, def.Type, def.Prefixes,
                                        static_cast<int>(cfg->MaxSearchIndexCount));
      !s) {
    return s.error();
  }
  auto entry = SearchEntry::New(EnvOf(db), name, def.Fields, def.Lang);
  if (!entry) {
    db.indexStore().DeleteIndex(name);
    return entry.error();
  }
  (*entry)->setReady(true);
  db.setNewEntry(name, *entry);
  return true;
}

base::Status InitialScan(RedisDB& db, const std::string& name) {
  SearchEntry* se = SearchEntryOf(db, name);
  auto meta = db.indexStore().DescribeIndex(name);
  if (!se || !meta || meta->Type != IndexType::kHash) return base::Ok();
  base::Status st;
  db.ForEachEntry([&](const std::string& key, const EntryPtr& e) {
    if (e->Kind() != EntryKind::kHash) return true;
    bool covered = false;
    for (const std::string& p : meta->Prefixes) covered = covered || key.starts_with(p);
    if (!covered) return true;
    st = IndexKey(*se, key, *e);
    return st.ok();
  });
  if (!st) return st;
  se->MarkChanged();
  return se->CommitPending();
}

base::Result<bool> DropSearchIndex(RedisDB& db, const std::string& name) {
  auto [existing, ev] = db.GetEntry(name);
  if (!existing) return false;
  if (!dynamic_cast<SearchEntry*>(existing.get())) return errors::kWrongType;
  db.indexStore().DeleteIndex(name);
  db.deleteEntry(name, existing);
  // The pages and queued items under the hidden storage key go with the index.
  db.persistence().Write(shared::record::Field::KeyDelete(SearchStorageKey(name)));
  return true;
}

base::Result<std::optional<SearchIndexInfo>> DescribeSearchIndex(RedisDB& db,
                                                                 const std::string& name) {
  auto [existing, ev] = db.GetEntry(name);
  if (!existing) return std::optional<SearchIndexInfo>();
  auto* se = dynamic_cast<SearchEntry*>(existing.get());
  if (!se) return errors::kWrongType;
  auto meta = db.indexStore().DescribeIndex(name);
  if (!meta) return std::optional<SearchIndexInfo>();
  SearchIndexInfo info;
  info.Name = name;
  info.Type = meta->Type;
  info.Prefixes = meta->Prefixes;
  info.Schema = se->sharedSchema();
  info.Lang = se->language();
  info.IndexSize = se->IndexSize();
  info.PendingUpdates = se->PendingUpdates();
  return std::optional<SearchIndexInfo>(std::move(info));
}

}  // namespace kv::store
