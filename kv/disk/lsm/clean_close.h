// The record a clean close leaves in the directory of an LSM store on disk: the manifest that
// CURRENT names and every table, blob and log file, each with its size, as the closed store
// left them. The store itself cannot tell a manifest cut short at a record boundary from one
// that ends there: it would recover the older version the shorter manifest describes and then
// delete every table and blob file that version does not name. Nor can it tell a log damaged
// after a clean close from the torn tail a crash leaves, and it drops what follows the damage.
// With the record, the next open first checks that the files are all there as they were, and
// then reads the logs refusing any damage; the open removes the record once it has succeeded, so
// a crash leaves none and the store opens from its files alone, torn log tail included.
//
// The functions touch only the files named; calls for one directory must not run concurrently.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::disk::lsm {

// The record's file name inside the store's directory.
inline constexpr std::string_view kCleanCloseFile = "CLOSED";

// Writes the record for the closed store in `dir`, atomically, and syncs it to stable storage.
// REQUIRES: the store in `dir` is closed.
base::Status WriteCleanClose(const std::string& dir);

// Before the store in `dir` is opened: false when no record is there; true when there is one and
// every file it names is there with its size and CURRENT still names its manifest; else an
// error naming what is missing, short or different (the store must then stay unopened). A
// record older than the manifest CURRENT names (the store was opened since by a program that
// leaves the record alone, such as an earlier version of this server) is removed: false.
base::Result<bool> CheckCleanClose(const std::string& dir);

// Removes the record (once the store is open) and syncs the directory.
base::Status RemoveCleanClose(const std::string& dir);

}  // namespace kv::disk::lsm
