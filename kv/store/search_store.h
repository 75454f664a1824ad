// Defining and dropping full-text search indexes in a database: the catalogue entry and the
// index value under the index name. Callers hold the index key's write lock (describing needs
// the read lock).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/disk/database.h"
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

// How a fill or a rebuild reads the keys it indexes. With a disk store the keys under the
// index's prefixes (or the stream's entries) are read from it, after waiting (at most 1 s) for
// every write acknowledged before the index joined the catalogue to reach it; without one, the
// resident keys are walked. The command's key lock is released once the disk store's view is
// taken and taken back before the scan returns (leave both empty inside MULTI or a script).
struct SearchScanEnv {
  disk::DatabaseView* disk = nullptr;
  std::function<void()> release_lock;
  std::function<void()> retake_lock;
  // Returns once every command that held a key's lock when it was called has let go of it, and
  // so has numbered its writes; the caller's own key lock is let go meanwhile. Unset where the
  // caller's locks stay held (inside a transaction or a script, which fills only under the
  // global lock).
  std::function<void()> settle_writers;
  // How the scan reads what a resident key keeps in memory ahead of the disk
  // (PersistentStorage::KeepsValuesBehind): a string whose stored value is behind its entry, a
  // hash's fields kept behind it (Entry::fields_behind), a stream's entries kept in its resident
  // log. lock_key runs a read of the keyspace under the
  // key's lock; keyspace_held says that the caller holds every key already (the global lock,
  // inside a transaction or a script), so the read needs none. With neither (a script that holds
  // only its own keys' locks, which fills or rebuilds no such index) the scan reads the disk.
  std::function<void(std::string_view key, const std::function<void()>& read)> lock_key;
  bool keyspace_held = false;
};

// Fills a new index (created without SKIPINITIALSCAN) from the existing keys and commits. A
// failed scan leaves the index defined and empty. Callers hold the index key's write lock.
base::Status InitialScan(RedisDB& db, const std::string& name, const SearchScanEnv& env = {});

// SEARCH.REINDEX: rebuilds the index from the existing keys; changes made meanwhile are kept on
// the disk queue and applied after the rebuild. false when no index has the name. Errors: the
// wrong-type error, "ERR reindex is already in progress", the READONLY error for an index being
// freed, "ERR reindex was aborted" when the index was dropped or reset during the scan.
// Callers hold the index key's write lock.
base::Result<bool> ReindexSearchIndex(RedisDB& db, const std::string& name,
                                      const SearchScanEnv& env = {});

// SEARCH.WAITINDEXING in three steps: Prepare under the index key's lock (null when no index
// has the name), Wait without any lock, Finish under the lock again.
class SearchPreparedCommit {
 public:
  const std::string& name() const { return name_; }

 private:
  friend base::Result<std::shared_ptr<SearchPreparedCommit>> PrepareSearchCommit(
      RedisDB&, const std::string&);
  friend bool WaitSearchCommit(SearchPreparedCommit&, const std::function<bool()>&);
  friend base::Result<bool> FinishSearchCommit(RedisDB&, SearchPreparedCommit&);
  std::string name_;
  std::shared_ptr<Entry> entry_;  // the index value it was prepared on
  SearchQueue::Commit commit_;
};
base::Result<std::shared_ptr<SearchPreparedCommit>> PrepareSearchCommit(RedisDB& db,
                                                                        const std::string& name);
// Waits until every change made before Prepare has been applied. Returns false, without
// waiting further, once `stopped` answers true (the client went away or the engine stops); it
// is asked at least once a second.
bool WaitSearchCommit(SearchPreparedCommit& c, const std::function<bool()>& stopped);
// Commits; true when a commit ran and succeeded. false (no error) when the name no longer holds
// the value the commit was prepared on.
base::Result<bool> FinishSearchCommit(RedisDB& db, SearchPreparedCommit& c);

// A reference on an index for one query, count or aggregation: searches see the last commit.
// The native index stays usable until the reference goes, even if the index is dropped.
class SearcherRef {
 public:
  SearcherRef(std::shared_ptr<search::Context> ctx, std::shared_ptr<const search::Schema> schema,
              IndexType type, std::string stream_key);
  ~SearcherRef();
  SearcherRef(const SearcherRef&) = delete;
  SearcherRef& operator=(const SearcherRef&) = delete;
  search::Context& context() const { return *ctx_; }
  const search::Schema& schema() const { return *schema_; }
  IndexType type() const { return type_; }
  // The stream key of a stream index; empty for other kinds.
  const std::string& streamKey() const { return stream_key_; }

 private:
  std::shared_ptr<search::Context> ctx_;
  std::shared_ptr<const search::Schema> schema_;
  IndexType type_;
  std::string stream_key_;
};
// Null when no index has the name; "ERR Index %s is not found" when the catalogue does not list
// it. Unless writes are disabled, a disk backlog left by a restart starts replaying. Callers
// hold the index key's read lock.
base::Result<std::unique_ptr<SearcherRef>> GetSearcherContext(RedisDB& db, const std::string& name,
                                                              bool writes_disabled);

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
