// The record a clean close leaves beside the B+tree store's file (data.mdb): the last
// transaction the file holds and its size, as the closed store left them. LMDB makes a new,
// empty store of a file that is missing or empty, and opens an older copy of the file as if it
// were the store, so data lost after a clean close would go unnoticed and be written over. With
// the record, the next open first checks that the file is still there, no smaller and no older
// than the close left it, and refuses the store otherwise. The open removes the record once it
// has succeeded, so a crash leaves none and the store opens from its file alone, as before.
//
// The functions touch only the files named; calls for one directory must not run concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::disk::btree {

// The record's file name inside the store's directory.
inline constexpr std::string_view kCleanCloseFile = "CLOSED";

struct CleanClose {
  uint64_t last_txn = 0;  // LMDB's last committed transaction
  uint64_t size = 0;      // the file's size in bytes
};

// Writes the record for the closed store in `dir`, atomically, and syncs it to stable storage.
// REQUIRES: the store in `dir` is closed, and its last transaction was `last_txn`.
base::Status WriteCleanClose(const std::string& dir, uint64_t last_txn);

// Before the store in `dir` is opened: nothing when no record is there; the record when the
// file it describes is there and no smaller; else an error saying what changed (the store must
// then stay unopened).
base::Result<std::optional<CleanClose>> CheckCleanClose(const std::string& dir);

// Once the file is open, with its last transaction: an error when it is older than the
// record's. A newer one is accepted: a program that leaves the record alone (an earlier version
// of this server, a store tool) has written to the store since.
base::Status CheckLastTxn(const std::string& dir, const CleanClose& rec, uint64_t last_txn);

// Removes the record (once the store is open) and syncs the directory.
base::Status RemoveCleanClose(const std::string& dir);

}  // namespace kv::disk::btree
