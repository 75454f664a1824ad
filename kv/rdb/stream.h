// The stream kind's payload: types 15, 19 and 21 (read), type 15 (written). A body holds the
// entries packed into listpack nodes, the stream's length and top id (and, for 19 and 21, its
// first id, largest deleted id and entries-added count), then the consumer groups with their
// pending-entry lists (PEL) and consumers.
//
// The reader hands each live entry on, then each group with its consumers' pending entries
// complete (fields and values taken from the entries, each consumer's list in ascending id
// order). A pending entry whose stream entry was deleted while it was pending (XDEL keeps such
// entries by default) is handed on with an empty field list rather than refused, so every
// stream this server holds makes the DUMP and RESTORE round trip.
//
// ToRDBStream and ToPendingEntry convert between the store's stream value and these records
// for DUMP and RESTORE. All functions are pure; safe from any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "kv/rdb/stream_records.h"
#include "kv/rdb/writer.h"
#include "kv/store/stream_entry.h"
#include "kv/store/stream_group.h"

namespace kv::rdb {

inline constexpr std::string_view kErrStreamPELState =
    "illegal state: an entry is in PEL but there is no corresponding entry in stream";
inline constexpr std::string_view kErrOddStreamEntry =
    "stream entry with an odd number of fields and values";

// Writes the type byte (15) and the stream body: entries, metadata, groups.
base::Status WriteStreamValue(Writer& w, const Stream& stream);

// The stream's top id, length and groups (each group's entries-read counter as 0, each
// consumer's seen time the latest delivery among its pending entries); Entries is left for the
// caller to fill. The first id that does not parse ends the conversion with its error.
base::Result<Stream> ToRDBStream(const store::Stream& stream);
// A restored pending entry in the store's form; an empty field list is an entry whose fields
// were dropped.
store::PendingEntry ToPendingEntry(const StreamPendingEntry& p);

}  // namespace kv::rdb
