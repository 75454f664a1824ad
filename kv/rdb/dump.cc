/*
 * Builds a complete payload from a stored entry. DumpEntry creates a size-limited writer,
 * writeBody picks the conversion by the entry's kind, and the checksum trailer goes on last. The
 * helpers gather a container's contents into the form its writer takes, partly as views into the
 * entry, so the entry must stay unchanged while they run. Any failure returns before the bytes are
 * taken, so a partial payload never reaches the caller.
 */
#include "kv/rdb/dump.h"

#include <string_view>
#include <vector>

#include "kv/errors/errors.h"
#include "kv/rdb/array.h"
#include "kv/rdb/format.h"
#include "kv/rdb/hash.h"
#include "kv/rdb/list.h"
#include "kv/rdb/module.h"
#include "kv/rdb/set.h"
#include "kv/rdb/stream.h"
#include "kv/rdb/string.h"
#include "kv/rdb/writer.h"
#include "kv/rdb/zset.h"
#include "kv/store/array_entry.h"
#include "kv/store/attributes.h"
#include "kv/store/hash_entry.h"
#include "kv/store/json_entry.h"
#include "kv/store/list_entry.h"
#include "kv/store/set_entry.h"
#include "kv/store/stream_entry.h"
#include "kv/store/string_entry.h"
#include "kv/store/zset_entry.h"
#include "kv/util/json/writer.h"

namespace kv::rdb {

namespace {

constexpr int64_t kNanosPerMilli = 1000000;

base::Status writeSet(Writer& w, const store::SetEntry& set) {
  // The writer asks for members by position, so views are collected first; the texts still belong
  // to the set.
  std::vector<std::string_view> members(set.Value().begin(), set.Value().end());
  return WriteSetValue(w, members.size(), [&members](size_t i) { return members[i]; });
}

base::Status writeZset(Writer& w, const store::SortedSetEntry& zset) {
  std::vector<std::string_view> members;
  std::vector<double> scores;
  members.reserve(static_cast<size_t>(zset.Value().GetCount()));
  scores.reserve(members.capacity());
  // Members and scores are pushed together, so equal positions belong to the same node.
  zset.Value().ForEach([&](const store::SortedSetNode& n) {
    members.push_back(n.Key());
    scores.push_back(n.Score());
    return true;
  });
  return WriteZsetValue(w, members, scores);
}

// The live fields; a field with an expiry of its own makes the payload type 24, and an expiry
// travels in whole milliseconds (the store keeps nanoseconds).
base::Status writeHash(Writer& w, const store::HashEntry& hash) {
  // Read once, so all fields are judged against the same instant.
  const int64_t now = store::NowNanos();
  std::vector<HashField> fields;
  fields.reserve(hash.Value().size());
  bool with_expiry = false;
  for (const auto& [name, f] : hash.Value()) {
    if (f.isExpired(now)) continue;
    HashField out{name, f.value, 0};
    if (f.hasExpiry()) {
      // Rounded up: a restored field never expires before the original.
      out.ExpireMillis = f.expireTime / kNanosPerMilli + (f.expireTime % kNanosPerMilli > 0);
      with_expiry = true;
    }
    fields.push_back(out);
  }
  // A single live field with an expiry switches the whole hash to the metadata form, in which the
  // others carry 0.
  return with_expiry ? WriteHashWithMetadata(w, fields) : WriteHashValue(w, fields);
}

base::Status writeStream(Writer& w, const store::StreamEntry& stream,
                         const StreamEntriesFn& entries) {
  // Groups and counters must be taken before entries() runs: that call may release the key's lock,
  // after which the stream value may have changed. Nothing below reads it again.
  ZV_ASSIGN_OR_RETURN(Stream rec, ToRDBStream(stream.Value()));
  // The callback defaults to an empty function, so dumping a stream without one yields the
  // not-supported error.
  if (!entries) return errors::RDBTypeNotSupported("stream");
  ZV_ASSIGN_OR_RETURN(rec.Entries, entries());
  return WriteStreamValue(w, rec);
}

base::Status writeBody(Writer& w, const store::Entry& entry, const StreamEntriesFn& entries) {
  // The casts below are unchecked: Kind() must agree with the entry's real class.
  switch (entry.Kind()) {
    case store::EntryKind::kString:
      return WriteStringValue(w, static_cast<const store::StringEntry&>(entry).Value());
    case store::EntryKind::kList: {
      const auto& items = static_cast<const store::ListEntry&>(entry).Value();
      return WriteListValue(w, items.Len(),
                            [&items](size_t i) -> std::string_view { return items.At(i).Value; });
    }
    case store::EntryKind::kSet:
      return writeSet(w, static_cast<const store::SetEntry&>(entry));
    case store::EntryKind::kSortedSet:
      return writeZset(w, static_cast<const store::SortedSetEntry&>(entry));
    case store::EntryKind::kHash:
      return writeHash(w, static_cast<const store::HashEntry&>(entry));
    case store::EntryKind::kStream:
      return writeStream(w, static_cast<const store::StreamEntry&>(entry), entries);
    case store::EntryKind::kArray: {
      const auto& a = static_cast<const store::ArrayEntry&>(entry);
      std::vector<uint64_t> indexes;
      std::vector<std::string> values;
      // Builds the parallel lists WriteArrayValue requires. Values are copied because it takes
      // strings, not views; returning true continues the iteration.
      a.Value().Each([&](uint64_t i, std::string_view v) {
        indexes.push_back(i);
        values.emplace_back(v);
        return true;
      });
      return WriteArrayValue(w, indexes, values, a.cursor());
    }
    case store::EntryKind::kJson: {
      const auto* doc = static_cast<const store::JsonEntry&>(entry).Value();
      // An entry without a document has nothing to serialise, and dereferencing it would be
      // undefined.
      if (doc == nullptr) return errors::RDBTypeNotSupported("json");
      return WriteJSONValue(w, util::json::WriteCompact(*doc));
    }
    default:
      return errors::RDBTypeNotSupported(store::EntryTypeName(&entry));
  }
}

}  // namespace

base::Result<std::string> DumpEntry(const store::Entry& entry,
                                    const StreamEntriesFn& stream_entries) {
  Writer w(kDumpInitialBuffer, kDumpBufferLimit);
  ZV_RETURN_IF_ERROR(writeBody(w, entry, stream_entries));
  // Must follow the whole body, since the checksum covers the bytes before it.
  ZV_RETURN_IF_ERROR(w.WriteChecksum(kVersion));
  return w.Take();
}

}  // namespace kv::rdb
