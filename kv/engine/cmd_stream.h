// What the stream family lends other families (see cmd_stream.cc).
#pragma once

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

}  // namespace kv::engine
