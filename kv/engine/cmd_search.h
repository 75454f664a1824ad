// What the search command files share: the reading of an index for a search (a reference on
// its open index that outlives the key lock), the key-permission rule for indexes, running
// native work with the index key's lock let go, and the handlers registered by cmd_search.cc.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/engine/command_env.h"
#include "kv/engine/engine.h"
#include "kv/search/context.h"
#include "kv/store/index_entry.h"
#include "kv/store/redis_db.h"
#include "kv/store/search_store.h"

namespace kv::engine::searchcmd {

// The keyword that makes a query text use the full-text library's own query syntax.
inline constexpr std::string_view kLibrarySyntax = "QUERYSTRING";

std::string Upper(std::string_view s);
// An alias resolved to the index it names; any other name unchanged.
std::string Resolve(CommandEnv& e, const std::string& name);

// True when the client may read every key an index of this kind and these prefixes covers:
// the stream key itself for a stream index, else all keys under each prefix.
bool MayReadCoveredKeys(const Context& ctx, store::IndexType type,
                        const std::vector<std::string>& prefixes);

// An open index as a search sees it: the last commit. It holds a reference on the index, so
// the search may run after the index key's lock is let go (and after the index is dropped
// meanwhile).
struct Searcher {
  std::unique_ptr<store::SearcherRef> ref;
  search::Context* index = nullptr;        // ref's context
  const search::Schema* schema = nullptr;  // ref's schema
  store::IndexType type = store::IndexType::kHash;
  std::vector<std::string> prefixes;  // the stream key for a stream index
};

// The index under `name` opened for a search, under the index key's read lock: it shows what
// the last commit holds. Null without error when the key is absent; the wrong-type error for
// another kind of value; the key-permission error when the client may not read what it covers.
base::Result<std::unique_ptr<Searcher>> OpenSearcher(RedisEngine& e, store::RedisDB& db,
                                                     Context& ctx, const std::string& name);

// An error as a reply: texts that begin with their class ("ERR", "WRONGTYPE", ...) as they are;
// others (the native engine's own messages, such as "Field 'x' not found in schema") with
// "ERR " put before them, so that every error reply names its class.
base::Error ReplyError(const base::Error& e);

// Whether the command runs under the global lock: a script or a transaction that took it.
bool HoldsGlobalLock(const Context& ctx);
// Inside a script or a transaction the locks stay as they are; otherwise the command's key
// lock is let go and only the shared global lock is held while `fn` runs.
bool HoldsOwnLocks(const Context& ctx);
template <typename F>
auto WithoutKeyLock(RedisEngine& e, Context& ctx, F&& fn) {
  shared::sync::locks::Locker* l = ctx.Exec.Locker;
  if (l == nullptr || HoldsOwnLocks(ctx)) return fn();
  l->Unlock();
  shared::sync::locks::Locker& global = e.Locker().GlobalR();
  global.Lock();
  struct Relock {
    shared::sync::locks::Locker* key;
    shared::sync::locks::Locker* global;
    ~Relock() {
      global->Unlock();
      key->Lock();
    }
  } relock{l, &global};
  return fn();
}

// The JSON text of a document as the search replies write it: object members in ascending
// order of their names, floats in their shortest form; "<", ">" and "&" escaped as \u003c,
// \u003e and \u0026 when `escape_html`.
std::string EncodeJson(const boost::json::value& v, bool escape_html);

// Writes an aggregation result stream (little-endian items tagged 0 map, 1 array, 2 string,
// 3 u64, 4 i64, 5 f64, 6 bool, 7 null) as one reply. A malformed stream still leaves the reply
// whole (nulls stand for what the headers promised) and answers its error.
base::Status WriteAggregation(Client& c, const uint8_t* p, size_t len);

void cmdSearchQuery(RedisEngine& e, Client& client, std::string_view name, Args args);
void cmdSearchAggregate(RedisEngine& e, Client& client, std::string_view name, Args args);

}  // namespace kv::engine::searchcmd
