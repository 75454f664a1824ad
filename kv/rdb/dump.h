// DumpEntry serialises one resident value into a complete payload (type byte, body, version 14
// and CRC-64), dispatching on the entry's kind to that kind's writer. The caller holds the
// key's read lock. Kinds without a writer are refused with the not-supported error.
//
// A stream keeps its entries outside the value (on disk), so the caller passes the function
// that reads them, in ascending id order; it is called after the value's groups and counters
// have been taken, and it may release and retake the key's lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kv/rdb/stream_records.h"
#include "kv/store/entry.h"

namespace kv::rdb {

using StreamEntriesFn = std::function<base::Result<std::vector<StreamEntry>>()>;

base::Result<std::string> DumpEntry(const store::Entry& entry,
                                    const StreamEntriesFn& stream_entries = {});

}  // namespace kv::rdb
