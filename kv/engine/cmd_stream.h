// What the stream family lends other families (see cmd_stream.cc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "kv/engine/command_env.h"
#include "kv/rdb/stream_records.h"

namespace kv::engine {

// Every entry of a stream, ascending, for DUMP: from memory when the cache or the resident log
// holds them all, else from storage once the key's queued writes have landed, with the key
// locks released for the read (outside scripts and transactions). `length` is the stream's
// entry count: a read cut short by the client's request-size limit is that limit's error.
base::Result<std::vector<rdb::StreamEntry>> StreamEntriesForDump(CommandEnv& e, Client& c,
                                                                 store::RedisDB& db, Context& ctx,
                                                                 const std::string& key,
                                                                 uint64_t length);

// The adds one hold of a stream key's lock runs (a connection's pipelined XADDs of the key,
// which join the persistence queue as one step when the hold ends) write the stream's meta head
// and entries added once for the run instead of once per add: the stored form needs them right
// only once the step is queued. The hold calls BeginStreamAddRun once it has the lock and
// SettleStreamAddRun before its step is numbered and the lock let go; XADD outside such a hold
// writes both itself. EXEC runs each stretch of consecutive XADDs its transaction queued
// (TxnContext::StreamAdds) the same way: its commands are one step of the queue already. Per
// thread: no locking.
void BeginStreamAddRun();
void SettleStreamAddRun();

}  // namespace kv::engine
