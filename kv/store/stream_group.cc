/*
 * Tracks how far a consumer group has read and which entries its consumers still owe, and turns
 * pending entries into stored records and back. Deliveries move the position and the read counter
 * together, deletions can make the counter unknown (-1), and the reports derive lag from it. The
 * pending-list helpers bisect, so each list must stay sorted by disk id. The key and value
 * encoders are mirrored by decoders that check lengths before reading. Nothing here locks: callers
 * hold the lock of the stream's key.
 */
#include "kv/store/stream_group.h"

#include <algorithm>
#include <chrono>

#include "kv/store/attributes.h"
#include "kv/store/stream_entry.h"
#include "kv/store/stream_id.h"
#include "kv/store/stream_text.h"

namespace kv::store {

// Wall-clock time, on the same Unix scale as lastDelivery, so the two can be subtracted.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StreamGroup StreamGroup::New(std::string last_delivered, std::string_view top, int64_t added) {
  StreamGroup g;
  // Tested before the zero id, so a group starting at 0-0 on a stream whose top is also 0-0 takes
  // the added count.
  if (last_delivered == top) {
    g.entriesRead = added;
  } else if (last_delivered == ZeroDiskStreamId()) {
    g.entriesRead = 0;
  } else {
    g.entriesRead = -1;
  }
  g.lastDeliveredId = std::move(last_delivered);
  return g;
}

// Ids arrive in reply form and are stored in disk form, the form top and onDelete compare with. A
// parse failure returns before the group changes.
base::Status StreamGroup::onDeliver(const std::vector<StreamReadEntry>& delivered,
                                    std::string_view top, int64_t added) {
  if (delivered.empty()) return base::Ok();
  const std::string& last = delivered.back().Id;
  auto id = ParseCompleteStreamId(last);
  if (!id.ok()) {
    return base::Error(streamtext::Cat("error parsing streamId on onDeliver id: ", last,
                                       ", err: ", id.error().ToString()));
  }
  lastDeliveredId = FormatDiskStreamId(*id);
  // A group cannot have read more than was ever added, so such a counter is dropped as unknown.
  // The next step may restore it at once if this delivery reached the top.
  if (added < entriesRead) entriesRead = -1;
  if (entriesRead == -1) {
    // At the top everything added counts as read, which makes an unknown counter exact again. With
    // added 10, a known counter of 4 and 3 delivered entries gives 7 instead, through the other
    // branch.
    if (lastDeliveredId == top) entriesRead = added;
  } else {
    entriesRead += static_cast<int64_t>(delivered.size());
  }
  return base::Ok();
}

bool StreamGroup::onDelete(const std::vector<std::string>& deleted_ids) {
  for (const std::string& id : deleted_ids) {
    // Entries at or below the position were already passed, so deleting them leaves the counter
    // alone. The first id beyond it settles the answer.
    if (id > lastDeliveredId) {
      entriesRead = -1;
      return true;
    }
  }
  return false;
}

ConsumerInfo StreamGroup::consumerInfo(const std::string& name, int64_t now_ms) const {
  ConsumerInfo ci;
  ci.Name = name;
  // Stays 0 for an unknown consumer or an empty list, and IdleMs then equals now_ms. Otherwise the
  // newest delivery among the pending entries sets all three times.
  int64_t latest = 0;
  auto it = consumers.find(name);
  if (it != consumers.end()) {
    ci.PelCount = static_cast<int64_t>(it->second.size());
    for (const PendingEntry& p : it->second) latest = std::max(latest, p.lastDelivery);
  }
  ci.IdleMs = now_ms - latest;
  ci.SeenTime = latest;
  ci.ActiveTime = latest;
  return ci;
}

int64_t StreamGroup::PelCount() const {
  int64_t n = 0;
  for (const auto& [name, list] : consumers) n += static_cast<int64_t>(list.size());
  return n;
}

base::Status StreamGroup::Info(const std::string& name, int64_t added, GroupInfo* out) const {
  // Converted first, so that a failure leaves the report untouched.
  auto last = DiskStreamIdToResponseStreamId(lastDeliveredId);
  if (!last.ok()) return last.error();
  // Read once, so all consumers' idle times are measured from the same moment.
  const int64_t now = NowMillis();
  out->Name = name;
  out->PelCount = PelCount();
  out->LastDeliveredId = std::move(*last);
  out->Consumers.clear();
  for (const auto& [cname, list] : consumers) out->Consumers.push_back(consumerInfo(cname, now));
  out->ConsumersCount = static_cast<int64_t>(out->Consumers.size());
  out->EntriesRead = entriesRead;
  // With 10 added and 7 read the lag is 3; an unknown counter makes the lag unknown too.
  out->Lag = entriesRead == -1 ? -1 : added - entriesRead;
  return base::Ok();
}

// Returns list.size() when every id is below the one sought, so callers check the bound before
// indexing.
size_t lowerBoundPEL(const PendingList& list, std::string_view id) {
  return static_cast<size_t>(
      std::lower_bound(list.begin(), list.end(), id,
                       [](const PendingEntry& p, std::string_view v) { return p.id < v; }) -
      list.begin());
}

bool removeFromPEL(PendingList& list, std::string_view id, PendingEntry* removed) {
  size_t i = lowerBoundPEL(list, id);
  if (i >= list.size() || list[i].id != id) return false;
  // Moved out before the erase destroys the slot; when no id matches, the output is left as it
  // was.
  if (removed) *removed = std::move(list[i]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

void insertSortedIntoPEL(PendingList& list, PendingEntry entry) {
  // An equal id would land after the existing one, since duplicates are not refused here. The
  // search reads entry.id, so it must finish before the entry is moved.
  auto it = std::upper_bound(list.begin(), list.end(), entry.id,
                             [](const std::string& v, const PendingEntry& p) { return v < p.id; });
  list.insert(it, std::move(entry));
}

// The pointer refers into the vector: any later insert or erase on the list can invalidate it.
PendingEntry* findInPEL(PendingList& list, std::string_view id) {
  size_t i = lowerBoundPEL(list, id);
  return i < list.size() && list[i].id == id ? &list[i] : nullptr;
}

namespace {

void putLen(std::string& out, uint32_t n) {
  char b[4];
  PutLE32(b, n);
  out.append(b, 4);
}

// Reads a 4-byte little-endian length and that many bytes; false when they run past the end.
bool readLenPrefixed(std::string_view& in, std::string* out) {
  if (in.size() < 4) return false;
  const uint32_t n = GetLE32(in.data());
  in.remove_prefix(4);
  // The length comes from stored data, so it is checked against what remains. On failure the view
  // may already be past the length, so callers give up on the whole record.
  if (in.size() < n) return false;
  out->assign(in.data(), n);
  in.remove_prefix(n);
  return true;
}

const base::Error& corruptPEL() {
  static const base::Error e("malformed pending entry record");
  return e;
}

}  // namespace

base::Result<std::string> toStreamGroupPELKeyV2(std::string_view group, std::string_view consumer,
                                                std::string_view id) {
  // The limit is the largest 32-bit value, so the casts below cannot cut these two lengths short.
  if (group.size() > kMaxStreamStringLen) {
    return base::Error(streamtext::Cat("size of the group name can not be greater than ",
                                       kMaxStreamStringLen, ", requested ", group.size()));
  }
  if (consumer.size() > kMaxStreamStringLen) {
    return base::Error(streamtext::Cat("size of the consumer name can not be greater than ",
                                       kMaxStreamStringLen, ", requested ", consumer.size()));
  }
  std::string out;
  // Three bytes of prefix and three 4-byte lengths: group "g1" and consumer "c1" take 19 bytes
  // plus the id.
  out.reserve(3 + 12 + group.size() + consumer.size() + id.size());
  out.append("AR");
  out.push_back('\x04');
  putLen(out, static_cast<uint32_t>(group.size()));
  out.append(group);
  putLen(out, static_cast<uint32_t>(consumer.size()));
  out.append(consumer);
  putLen(out, static_cast<uint32_t>(id.size()));
  out.append(id);
  return out;
}

base::Result<std::string> toStreamGroupPELValueV2(int64_t deliveries, int64_t last_delivery,
                                                  const std::vector<std::string>* fields) {
  // Bytes 0 to 3 hold the deliveries and 4 to 11 the time; the field list follows from 12, where
  // the decoder looks for it. Null fields are written as an empty list.
  std::string out(12, '\0');
  PutLE32(out.data(), static_cast<uint32_t>(static_cast<uint64_t>(deliveries)));
  PutLE64(out.data() + 4, static_cast<uint64_t>(last_delivery));
  static const std::vector<std::string> kNone;
  ZV_RETURN_IF_ERROR(FieldsToStreamValue(out, fields ? *fields : kNone));
  return out;
}

base::Result<PELKey> fromStreamGroupPELKeyV2(std::string_view name) {
  // name: "R", width, then the three strings.
  if (name.size() < 2) return corruptPEL();
  // The width byte must be 4 because readLenPrefixed understands only 4-byte lengths.
  if (name[1] != '\x04') return base::Error(std::string(kStreamUnexpectedSize));
  std::string_view in = name.substr(2);
  PELKey k;
  if (!readLenPrefixed(in, &k.group) || !readLenPrefixed(in, &k.consumer) ||
      !readLenPrefixed(in, &k.id)) {
    return corruptPEL();
  }
  return k;
}

base::Result<PELKey> fromStreamGroupPELKeyV1(std::string_view name) {
  if (name.empty()) return corruptPEL();
  // Skips the "P" that remains of the "AP" prefix once the leading "A" is gone.
  std::vector<std::string_view> parts = streamtext::Split(name.substr(1), ' ');
  if (parts.size() < 3) return corruptPEL();
  return PELKey{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

base::Result<PELValue> fromStreamGroupPELValueV2(std::string_view value) {
  // Twelve header bytes plus at least the tag byte of the field list.
  if (value.size() < 13) return corruptPEL();
  PELValue v;
  v.deliveries = static_cast<int64_t>(GetLE32(value.data()));
  v.lastDelivery = static_cast<int64_t>(GetLE64(value.data() + 4));
  ZV_ASSIGN_OR_RETURN(v.fields, StreamValueToFields(value.substr(12)));
  return v;
}

// Cannot fail: a missing or unreadable number stays 0. For example, "3 1700 a b" gives 3
// deliveries, time 1700 and fields a and b.
PELValue fromStreamGroupPELValueV1(std::string_view value) {
  PELValue v;
  std::vector<std::string_view> parts = streamtext::Split(value, ' ');
  if (!parts.empty()) {
    int64_t d = 0;
    if (streamtext::ParseI64(parts[0], &d)) v.deliveries = d;
  }
  if (parts.size() > 1) {
    int64_t t = 0;
    if (streamtext::ParseI64(parts[1], &t)) v.lastDelivery = t;
  }
  for (size_t i = 2; i < parts.size(); ++i) v.fields.emplace_back(parts[i]);
  return v;
}

std::string toStreamGroupPELKeyV1(std::string_view group, std::string_view consumer,
                                  std::string_view id) {
  return streamtext::Cat("AP", group, " ", consumer, " ", id);
}

}  // namespace kv::store
