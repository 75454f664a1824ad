// Defining and dropping full-text search indexes in a database: the catalogue entry and the
// index value under the index name. Callers hold the index key's write lock (describing needs
// the read lock).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kv/search/schema.h"
#include "kv/store/index_entry.h"
#include "kv/store/redis_db.h"
#include "kv/store/search_entry.h"

namespace kv::store {

struct SearchIndexDefinition {
  IndexType Type = IndexType::kHash;
  std::vector<std::string> Prefixes;  // sorted; the stream key for a stream index
  std::map<std::string, search::FieldOptions> Fields;
  search::Language Lang = 0;
  bool ExistsOk = false;
};

// Answers whether a new index was made. An existing index with the same definition (language
// aside) answers false under ExistsOk; any other existing value is an error.
base::Result<bool> CreateSearchIndex(RedisDB& db, const std::string& name,
                                     const SearchIndexDefinition& def);
// The search index value under a name, its index opened when it was loaded from disk; null for
// no key or another kind. Callers hold the name's lock.
SearchEntry* OpenSearchIndex(RedisDB& db, std::string_view name);
// Fills a new hash index from the resident hashes under its prefixes and commits.
base::Status InitialScan(RedisDB& db, const std::string& name);
// Answers whether an index was dropped; another kind of value is the wrong-type error.
base::Result<bool> DropSearchIndex(RedisDB& db, const std::string& name);

struct SearchIndexInfo {
  std::string Name;
  IndexType Type = IndexType::kHash;
  std::vector<std::string> Prefixes;
  std::shared_ptr<const search::Schema> Schema;
  search::Language Lang = 0;
  uint64_t IndexSize = 0;
  uint64_t PendingUpdates = 0;
};
base::Result<std::optional<SearchIndexInfo>> DescribeSearchIndex(RedisDB& db,
                                                                 const std::string& name);

}  // namespace kv::store
