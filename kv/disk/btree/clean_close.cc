/*
 * Compares the store's file at open with what the last close recorded. WriteCleanClose saves the
 * transaction number and file size as checksummed text. On the next open, CheckCleanClose compares
 * the size before LMDB touches the file, and CheckLastTxn then compares the transaction, which is
 * known only once the file is open. RemoveCleanClose comes last, because the two checks need the
 * record. No state is kept in memory between the calls.
 */
#include "kv/disk/btree/clean_close.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "kv/disk/btree/btree_database.h"
#include "kv/shared/fileutil/fileutil.h"

namespace kv::disk::btree {

namespace {

namespace fu = kv::shared::fileutil;

std::string PathOf(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

bool ParseNumber(const std::string& digits, uint64_t* out) {
  // Nineteen digits are at most 9999999999999999999, below 2^64, so stoull cannot throw. The digit
  // test also keeps out signs, which stoull would accept.
  if (digits.empty() || digits.size() > 19 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *out = std::stoull(digits);
  return true;
}

// "txn N\nsize N\n".
base::Result<CleanClose> Parse(const std::string& text) {
  std::istringstream in(text);
  std::string txn, txn_digits, size, size_digits, rest;
  CleanClose rec;
  // "txn 7\nsize 8192\n" gives {7, 8192}; a further word after the size makes the record
  // malformed.
  if (!(in >> txn >> txn_digits >> size >> size_digits) || (in >> rest) || txn != "txn" ||
      size != "size" || !ParseNumber(txn_digits, &rec.last_txn) ||
      !ParseNumber(size_digits, &rec.size)) {
    return base::Error("malformed record");
  }
  return rec;
}

base::Error Refused(const std::string& dir, const std::string& what) {
  return base::Error("the B+tree store in " + dir + " was closed cleanly, but its file " +
                     std::string(kFileName) + " has changed since (" + what +
                     "); it was not opened, and nothing in it was changed: put back the file the "
                     "close left, or remove " +
                     PathOf(dir, kCleanCloseFile) + " to open the store with what the file holds");
}

}  // namespace

base::Status WriteCleanClose(const std::string& dir, uint64_t last_txn) {
  struct stat st;
  const std::string file = PathOf(dir, kFileName);
  // The size is final only because the store is already closed; a later write would make the
  // record stale.
  if (::stat(file.c_str(), &st) != 0) {
    return base::Error("stat " + file + ": " + std::strerror(errno));
  }
  const std::string text = "txn " + std::to_string(last_txn) + "\nsize " +
                           std::to_string(static_cast<uint64_t>(st.st_size)) + "\n";
  ZV_RETURN_IF_ERROR(fu::WriteAtomic(PathOf(dir, kCleanCloseFile), [&](fu::File& f) {
    return fu::WriteWithChecksum(f, [&](fu::Writer& w) { return w.Write(text); });
  }));
  return fu::SyncDir(dir);
}

base::Result<std::optional<CleanClose>> CheckCleanClose(const std::string& dir) {
  const std::string record = PathOf(dir, kCleanCloseFile);
  struct stat st;
  // lstat does not follow links, so a dangling link counts as a record and fails on reading,
  // rather than passing for no record.
  if (::lstat(record.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<CleanClose>();
    return base::Error("the record of the B+tree store's clean close " + record +
                       " cannot be examined: " + std::strerror(errno));
  }
  auto text = fu::ReadFileWithChecksum(record);
  auto rec = text.ok() ? Parse(*text) : base::Result<CleanClose>(text.error());
  if (!rec.ok()) {
    return base::Error("the record of the B+tree store's clean close " + record +
                       " is damaged: " + rec.error().ToString());
  }
  const std::string file = PathOf(dir, kFileName);
  if (::stat(file.c_str(), &st) != 0) {
    return Refused(dir, errno == ENOENT
                            ? std::string("it is missing")
                            : "it cannot be examined: " + std::string(std::strerror(errno)));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Tested apart from the comparison below, which a record of size 0 would let an empty file pass.
  if (size == 0) return Refused(dir, "it is empty");
  // Growth is accepted: with 8192 recorded, 4096 is refused and 12288 passes.
  if (size < rec->size) {
    return Refused(dir, "it holds " + std::to_string(size) + " bytes, " +
                            std::to_string(rec->size) + " at the close");
  }
  return std::optional<CleanClose>(*rec);
}

base::Status CheckLastTxn(const std::string& dir, const CleanClose& rec, uint64_t last_txn) {
  // Catches an older copy that is large enough to pass the size check: with 42 recorded, 41 is
  // refused, 42 and 43 pass.
  if (last_txn >= rec.last_txn) return base::Ok();
  return Refused(dir, "its last transaction is " + std::to_string(last_txn) + ", " +
                          std::to_string(rec.last_txn) + " at the close");
}

base::Status RemoveCleanClose(const std::string& dir) {
  return fu::RemoveAndSyncDir(dir, kCleanCloseFile);
}

}  // namespace kv::disk::btree
