// DumpEntry serialises one resident value into a complete payload (type byte, body, version 14
// and CRC-64), dispatching on the entry's kind to that kind's writer. The caller holds the
// key's read lock. Kinds without a writer are refused with the not-supported error.
#pragma once

#include <string>

#include "base/result.h"
#include "kv/store/entry.h"

namespace kv::rdb {

base::Result<std::string> DumpEntry(const store::Entry& entry);

}  // namespace kv::rdb
