// The B+tree adapter of the disk storage contract, on LMDB: one file ("data.mdb" in the
// database directory) that holds every key's main value, its fields, the numbers of the
// database and the update queue. It cannot run in memory, keeps an exact data size, and backs
// up by copying its file. A clean close leaves a record of the file beside it, which the next
// open checks (clean_close.h).
//
// LMDB keys are at most 511 bytes and its named databases are fixed when it opens, so the
// buckets of the layout are key prefixes of its one main database:
//
//   "E" + key part                       main value of a key
//   "C" + u16 len + key part + field part   one field of a key
//   "M" + name part                      named numbers ("::DS" holds the data size)
//   "Q" + 8-byte sequence                update-queue record
//   "S" + bucket letter                  the sequence of a bucket ("E" database sequence,
//                                        "M" record count, "Q" queue head)
//
// A part is the text itself when it is short; a longer text keeps its first bytes followed by
// its SHA-256 digest, and the full text moves into the stored value (4-byte length, text,
// value). Order is exact except among long texts that share their first bytes (448 for keys,
// 268 for field names), which sort by digest. The prefix byte makes the empty key and a key
// of one zero byte distinct.
//
// Thread safety: as the contract says (kv/disk/database.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/disk/database.h"

namespace kv::disk::btree {

inline constexpr std::string_view kType = "lmdb";
inline constexpr std::string_view kFileName = "data.mdb";

base::Result<std::unique_ptr<Database>> NewDatabaseWith(Options opts);
bool HasDatabase(const std::string& dir);

}  // namespace kv::disk::btree
