#include "kv/store/search_store.h"

#include "kv/errors/errors.h"
#include "kv/store/config.h"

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

}  // namespace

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
