// What the stream commands (cmd_stream.cc) and the consumer-group commands
// (cmd_stream_groups.cc) share: the read bounds, the reads by range from the cache or from
// storage, the parsing of stream ids and of the IDS block, and the reply writers. Only those
// two files include it.
//
// Thread safety: the reads run inside an executor's closure, under the stream key's lock; a
// read from storage releases that lock for the read unless a script or transaction holds it.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/disk/database.h"
#include "kv/engine/command_env.h"
#include "kv/record/record.h"
#include "kv/store/stream_store.h"

namespace kv::engine::streamcmd {

using ReadList = std::vector<store::StreamReadEntry>;
// Per stream key, the entries removed.
using DeleteResults = std::map<std::string, int64_t>;

inline constexpr int64_t kDefaultReadCount = 1000;
inline constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
inline constexpr uint64_t kMaxSeq = std::numeric_limits<uint64_t>::max();
// Stream reads are bounded by their COUNT (or range) only. A reply over the client's size limit
// is replaced by the size error when it is written; a byte budget on the read itself would
// instead end the range early and hand back a short reply that looks complete.
inline constexpr int64_t kReadBudget = kMaxInt;

inline const base::Error kUnbalancedStreams(
    "ERR Unbalanced XREAD list of streams: for each stream key an ID or '$' must be specified");

// The search index bound to a stream key, empty when none.
std::string streamIndexOf(CommandEnv& e, const std::string& key);
ExecOptions withIndex(const std::string& index);
void notifyStream(CommandEnv& e, Context& ctx, std::string_view key, std::string_view event);
std::string_view word(std::string_view arg, char (&buf)[16]);

// A stream id of a client as a disk id (a missing sequence taken as `default_seq`); false after
// refusing the command.
bool parseDiskId(Client& client, std::string_view text, uint64_t default_seq, std::string* out);
bool parseCompleteDiskId(Client& client, std::string_view text, std::string* out);

// Whether a script or transaction holds the command's locks (a read keeps them then).
bool locksHeld(const Context& ctx);
// Reads stored entry fields of a stream by range, the key locks released for the read.
base::Result<std::vector<record::RecordField>> loadStored(CommandEnv& e, Context& ctx,
                                                          store::RedisDB& db,
                                                          const std::string& key,
                                                          const disk::FieldLoadOptions& opts);
base::Result<ReadList> xReadRange(CommandEnv& e, Context& ctx, store::RedisDB& db,
                                  const std::string& key, const disk::FieldLoadOptions& opts);
base::Result<std::vector<std::string>> loadStoredNames(CommandEnv& e, Context& ctx,
                                                       store::RedisDB& db, const std::string& key,
                                                       std::string start, std::string end,
                                                       int64_t count);
// The entries from start to end (empty: no end), ascending: from the cache when it covers the
// range, else from storage.
base::Result<ReadList> xRange(CommandEnv& e, Client& c, store::RedisDB& db, Context& ctx,
                              const std::string& key, const std::string& start,
                              const std::string& end, int64_t count);
// The first entry at or after a disk id, or none.
base::Result<std::optional<store::StreamReadEntry>> readEntry(CommandEnv& e, Client& c,
                                                              store::RedisDB& db, Context& ctx,
                                                              const std::string& key,
                                                              const std::string& from);

void writeEntry(Client& c, const store::StreamReadEntry& entry);
void writeEntries(Client& c, const ReadList& entries);
void writeIds(Client& c, const ReadList& entries);
// Keys in request order with their results (present: the key has a result).
void writeReadResp(Client& c, const std::vector<std::string>& keys,
                   const std::vector<std::optional<ReadList>>& results);

// Deletes the entries `ids` (disk ids, ascending) from the stream, from the cache or by range
// from storage; ids the stream does not hold get -1 in `results`. Answers the number deleted.
base::Result<int64_t> xDel(CommandEnv& e, store::RedisDB& db, Context& ctx, const std::string& key,
                           const std::vector<std::string>& ids, int strategy,
                           const std::string& index, DeleteResults* results);

// KEEPREF, DELREF or ACKED; 0 for another word.
int strategyOf(std::string_view w);
// Reads "[strategy] IDS numids id ..." from args[from] on. false after a refusal.
bool parseIdsBlock(Client& client, Args args, size_t from, int* strategy,
                   std::vector<std::string>* ids, bool* given);
// Whether a key appears twice in the list.
bool hasRepeatedKey(const std::vector<std::string>& keys);

// Registers the consumer-group commands (called by the stream family's registration).
void RegisterStreamGroupCommands();

}  // namespace kv::engine::streamcmd
