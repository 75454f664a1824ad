/*
 * Turns a stream value into stored records and back, and keeps its in-memory state and accounted
 * size in step with them. Names starting with 'A' are metadata, whose second byte picks the head,
 * the entry counter, a group or a pending entry; other names are entry ids, whose field lists go
 * to the resident log when there is one and to the cache otherwise. applyFieldUpdate takes single
 * changes, setFieldValues a loaded set, and forEachFieldValue hands the metadata out. cost_ covers
 * groups, consumers and pending entries, apart from the cache's own total.
 */
#include "kv/store/stream_entry.h"

#include <charconv>
#include <cstring>
#include <mutex>

#include "kv/store/config.h"
#include "kv/store/redis_db.h"
#include "kv/store/stream_text.h"

namespace kv::store {

base::Error StreamFieldTooLong(uint64_t len) {
  return base::Error(streamtext::Cat("size of the fields or values can not be greater than ",
                                     kMaxStreamStringLen, ", requested ", len));
}

// Writes the list from offset at, keeps what comes before it and sizes out to end with the value.
// The length of every string must fit in 32 bits. Example: {"a", "bc"} takes 1 + 5 + 6 = 12 bytes:
// the tag, then a four-byte length ahead of each string.
void PutStreamValue(std::string& out, size_t at, const std::vector<std::string>& fields) {
  size_t n = 1;
  for (const std::string& s : fields) n += 4 + s.size();
  if (out.size() != at + n) out.resize(at + n);
  char* w = out.data() + at;
  *w++ = '\x04';
  for (const std::string& s : fields) {
    PutLE32(w, static_cast<uint32_t>(s.size()));
    std::memcpy(w + 4, s.data(), s.size());
    w += 4 + s.size();
  }
}

base::Status FieldsToStreamValue(std::string& buf, const std::vector<std::string>& fields) {
  // Every length is tested before the first byte is written, so a failure leaves buf as it was.
  for (const std::string& s : fields) {
    if (s.size() > kMaxStreamStringLen) return StreamFieldTooLong(s.size());
  }
  PutStreamValue(buf, buf.size(), fields);
  return base::Ok();
}

// Reads two layouts: tag 4 has four-byte lengths, tag 2 has two-byte ones, low byte first. An
// empty value is an error, but a lone tag is an empty list. Example: the bytes 2, 3, 0, 'a', 'b',
// 'c' give the one string "abc".
base::Result<std::vector<std::string>> StreamValueToFields(std::string_view value) {
  if (value.empty()) return base::Error(std::string(kStreamUnexpectedSize));
  const char tag = value[0];
  if (tag != 4 && tag != 2) return base::Error(std::string(kStreamUnexpectedSize));
  const size_t width = tag == 4 ? 4 : 2;
  std::vector<std::string> out;
  size_t i = 1;
  while (i < value.size()) {
    // Comparing with what is left, rather than adding to i, cannot wrap, because i stays at or
    // below value.size().
    if (value.size() - i < width) return base::Error(std::string(kStreamUnexpectedSize));
    uint64_t n = width == 4
                     ? GetLE32(value.data() + i)
                     : (static_cast<unsigned char>(value[i]) |
                        (static_cast<uint64_t>(static_cast<unsigned char>(value[i + 1])) << 8));
    i += width;
    if (value.size() - i < n) return base::Error(std::string(kStreamUnexpectedSize));
    out.emplace_back(value.substr(i, n));
    i += n;
  }
  return out;
}

namespace {
// The meta head value written at `at` in `out`, which is sized to end with it.
void putStreamMetaHeadValue(std::string& out, size_t at, std::string_view last_trimmed,
                            std::string_view top, int64_t len, std::string_view max_deleted) {
  // Written in place into room sized once: this runs under the stream's lock on every add.
  // A maximum deleted id that is still the zero id is left out: the three items read back as
  // the same head, and the record every add writes is 43 bytes shorter until the first deletion.
  const bool with_max_deleted = max_deleted != ZeroDiskStreamId();
  char digits[24];
  const size_t n =
      static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), len).ptr - digits);
  // The 2 is for the spaces after last_trimmed and top; the third space is counted with the
  // maximum deleted id. The views must not point into out, which is resized and overwritten here.
  const size_t total = at + last_trimmed.size() + top.size() + n + 2 +
                       (with_max_deleted ? max_deleted.size() + 1 : 0);
  if (out.size() != total) out.resize(total);
  char* p = out.data() + at;
  auto put = [&p](const char* s, size_t k) {
    std::memcpy(p, s, k);
    p += k;
  };
  put(last_trimmed.data(), last_trimmed.size());
  *p++ = ' ';
  put(top.data(), top.size());
  *p++ = ' ';
  put(digits, n);
  if (with_max_deleted) {
    *p++ = ' ';
    put(max_deleted.data(), max_deleted.size());
  }
}
}  // namespace

void appendStreamMetaHeadValue(std::string& out, std::string_view last_trimmed,
                               std::string_view top, int64_t len, std::string_view max_deleted) {
  putStreamMetaHeadValue(out, out.size(), last_trimmed, top, len, max_deleted);
}

void assignStreamMetaHeadValue(std::string& out, std::string_view last_trimmed,
                               std::string_view top, int64_t len, std::string_view max_deleted) {
  putStreamMetaHeadValue(out, 0, last_trimmed, top, len, max_deleted);
}

std::string toStreamMetaHeadValue(std::string_view last_trimmed, std::string_view top, int64_t len,
                                  std::string_view max_deleted) {
  std::string out;
  appendStreamMetaHeadValue(out, last_trimmed, top, len, max_deleted);
  return out;
}

// Accepts three items as well as four, since the writer leaves out a zero maximum deleted id,
// which is put back here. Of the items only the length is parsed; the ids are kept as text, and
// setMetaFieldValueImpl parses top.
base::Result<StreamMetaHead> fromStreamMetaHeadValue(std::string_view value) {
  std::vector<std::string_view> parts = streamtext::Split(value, ' ');
  if (parts.size() != 3 && parts.size() != 4) {
    return base::Error(std::string(kStreamMetaHeadError));
  }
  StreamMetaHead h;
  h.lastTrimmed = std::string(parts[0]);
  h.top = std::string(parts[1]);
  if (!streamtext::ParseI64(parts[2], &h.len)) {
    return base::Error(streamtext::Cat("parsing \"", parts[2], "\": invalid syntax"));
  }
  h.maxDeleted = parts.size() == 4 ? std::string(parts[3]) : ZeroDiskStreamId();
  return h;
}

std::string toStreamEntriesAddedValue(int64_t n) { return streamtext::Cat(n); }
std::string toStreamGroupEntriesReadValue(int64_t n) { return streamtext::Cat(n); }

std::string StreamEntriesKey(std::string_view key) {
  return streamtext::Cat(ReservedKeyPrefix(), key);
}

// try_emplace is given a copy of f, so for a known id the argument is still whole and can be moved
// in below. The old list's cost comes off before the list is replaced, since it is computed from
// that list.
void StreamResidentLog::Put(StreamId id, StreamFields f) {
  auto [it, inserted] = entries_.try_emplace(id, f);
  if (!inserted) {
    cost_ -= itemCost(it->second);
    it->second = std::move(f);
  }
  cost_ += itemCost(it->second);
}

bool StreamResidentLog::Erase(std::string_view disk_id) {
  StreamId id;
  if (!DecodeDiskStreamId(disk_id, &id)) return false;
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  cost_ -= itemCost(it->second);
  entries_.erase(it);
  return true;
}

StreamResidentLog::Map::const_iterator StreamResidentLog::from(std::string_view start) const {
  StreamId id;
  if (DecodeDiskStreamId(start, &id)) return entries_.lower_bound(id);
  // "D" and shorter texts order before every id, "E" after every one.
  return start <= kNoStreamId ? entries_.begin() : entries_.end();
}

// Gives the place one step after the last entry at or below end, which serves as the stop of a
// forward walk and as the start of a backward one. An empty end sets no bound.
StreamResidentLog::Map::const_iterator StreamResidentLog::past(std::string_view end) const {
  if (end.empty()) return entries_.end();
  StreamId id;
  if (DecodeDiskStreamId(end, &id)) return entries_.upper_bound(id);
  return end <= kNoStreamId ? entries_.begin() : entries_.end();
}

std::pair<StreamResidentLog::Map::const_iterator, StreamResidentLog::Map::const_iterator>
StreamResidentLog::span(std::string_view start, std::string_view end) const {
  const auto first = from(start);
  auto stop = past(end);
  // With end below start, stop would lie before first and a walk would miss it and leave the map.
  // With ids 1, 5 and 9, start 6 and end 2, first is 9 and stop is 5, so stop is set to first and
  // the range is empty.
  if (stop != entries_.end() && (first == entries_.end() || stop->first < first->first)) {
    stop = first;
  }
  return {first, stop};
}

namespace {
int64_t readSize(const StreamReadEntry& e) {
  int64_t n = static_cast<int64_t>(e.Id.size());
  if (e.Value) {
    for (const std::string& s : *e.Value) n += static_cast<int64_t>(s.size());
  }
  return n;
}
}  // namespace

std::vector<std::string> StreamResidentLog::Ids(std::string_view start, std::string_view end,
                                                int64_t count) const {
  std::vector<std::string> out;
  const auto [first, stop] = span(start, end);
  for (auto it = first; it != stop; ++it) {
    if (count > 0 && static_cast<int64_t>(out.size()) >= count) break;
    out.push_back(FormatDiskStreamId(it->first));
  }
  return out;
}

std::vector<StreamReadEntry> StreamResidentLog::Entries(std::string_view start,
                                                        std::string_view end, int64_t count,
                                                        int64_t budget) const {
  std::vector<StreamReadEntry> out;
  if (count < 0) return out;
  if (budget <= 0) budget = StreamCache::kDefaultSizeLimit;
  int64_t used = 0;
  const auto [first, stop] = span(start, end);
  for (auto it = first; it != stop; ++it) {
    if (count > 0 && static_cast<int64_t>(out.size()) >= count) break;
    if (used >= budget) break;
    out.push_back(StreamReadEntry{FormatStreamId(it->first), it->second});
    used += readSize(out.back());
  }
  return out;
}

std::vector<StreamReadEntry> StreamResidentLog::EntriesRev(std::string_view start,
                                                           std::string_view end, int64_t count,
                                                           int64_t budget) const {
  std::vector<StreamReadEntry> out;
  if (count < 0) return out;
  if (budget <= 0) budget = StreamCache::kDefaultSizeLimit;
  int64_t used = 0;
  const auto first = from(start);
  if (first == entries_.end()) return out;
  // lo is the lowest entry the walk may return. If end is below start, a first step back already
  // lands under lo and the result is empty.
  const StreamId lo = first->first;
  auto it = past(end);
  while (it != entries_.begin()) {
    --it;
    if (it->first < lo) break;
    if (count > 0 && static_cast<int64_t>(out.size()) >= count) break;
    if (used >= budget) break;
    out.push_back(StreamReadEntry{FormatStreamId(it->first), it->second});
    used += readSize(out.back());
  }
  return out;
}

// Stream is copied member by member, so a member added to it must be added here too if copies need
// it. cost_ can be taken over as it stands, because the cache keeps its total outside it.
std::shared_ptr<Entry> StreamEntry::Duplicate() const {
  auto d = std::make_shared<StreamEntry>();
  d->attributes() = attributes();
  d->cost_ = cost_;
  Stream& v = d->value_;
  v.lastWriteTime = value_.lastWriteTime;
  v.lastWriteSequence = value_.lastWriteSequence;
  v.lastTrimmed = value_.lastTrimmed;
  v.maxDeletedStreamId = value_.maxDeletedStreamId;
  v.len = value_.len;
  v.entriesAdded = value_.entriesAdded;
  // Pending entries are copied; the field lists inside them are immutable and shared.
  v.groups = value_.groups;
  if (resident_) d->resident_ = std::make_unique<StreamResidentLog>(*resident_);
  return d;
}

int64_t StreamEntry::MemoryCost() const {
  return kStreamRecordSize + cost_ + value_.cache.cost() + (resident_ ? resident_->cost() : 0) +
         static_cast<int64_t>(value_.storedAhead.capacity() * sizeof(StreamId));
}

// The cache is the one part that can give memory back here: when the rest alone exceeds the limit,
// the cache is emptied and the entry stays over. The difference is signed, so a cost of 900 under
// a limit of 1000 gives -100 and drops nothing.
void StreamEntry::trimCacheToFit(uint64_t limit) {
  const int64_t over = MemoryCost() - static_cast<int64_t>(limit);
  if (over > 0) value_.cache.ReclaimMemory(over);
}

// Many of the texts handed to fn are temporaries, so fn must copy what it keeps beyond the call.
// The stream's entries are not passed, and a consumer with nothing pending gives no record.
void StreamEntry::forEachFieldValue(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  fn(kStreamMetaHead, toStreamMetaHeadValue(value_.lastTrimmed, value_.TopId(), value_.len,
                                            value_.maxDeletedStreamId));
  fn(kStreamEntriesAdded, toStreamEntriesAddedValue(value_.entriesAdded));
  for (const auto& [name, g] : value_.groups) {
    fn(streamtext::Cat(kStreamGroupId, name), g.lastDeliveredId);
    fn(streamtext::Cat(kStreamGroupRead, name), toStreamGroupEntriesReadValue(g.entriesRead));
    for (const auto& [consumer, list] : g.consumers) {
      for (const PendingEntry& p : list) {
        auto k = toStreamGroupPELKeyV2(name, consumer, p.id);
        auto val = toStreamGroupPELValueV2(p.deliveries, p.lastDelivery,
                                           p.held() ? p.value.get() : nullptr);
        if (k.ok() && val.ok()) fn(*k, *val);
      }
    }
  }
}

// Stops at the first bad record, and those before it stay applied. The records of one group may
// come in any order, because groupForRecord makes the group on first sight.
base::Status StreamEntry::setFieldValues(std::vector<record::RecordField>& fields) {
  for (record::RecordField& f : fields) {
    if (f.k.empty() || f.k[0] != 'A') {
      return base::Error(streamtext::Cat(kStreamDataOnLoad, "{K:", f.k, " V:", f.v, "}"));
    }
    ZV_RETURN_IF_ERROR(setMetaFieldValueImpl(f.k, f.v));
  }
  return base::Ok();
}

StreamGroup& StreamEntry::groupForRecord(const std::string& name) {
  auto it = value_.groups.find(name);
  if (it != value_.groups.end()) return it->second;
  cost_ += GroupCost(name);
  StreamGroup g;
  g.entriesRead = 0;
  return value_.groups.emplace(name, std::move(g)).first->second;
}

base::Status StreamEntry::setMetaFieldValueImpl(std::string_view name, std::string_view value) {
  if (name.size() < 2) return base::Ok();
  switch (name[1]) {
    case 'H': {
      ZV_ASSIGN_OR_RETURN(StreamMetaHead h, fromStreamMetaHeadValue(value));
      // Checked first because substr(1) throws on an empty view. Nothing is assigned until top has
      // parsed too, so a malformed head leaves the stream as it was.
      if (h.top.empty()) return base::Error(std::string(kEmptyDiskStreamIdText));
      ZV_ASSIGN_OR_RETURN(StreamId top, ParseCompleteStreamId(std::string_view(h.top).substr(1)));
      value_.lastTrimmed = h.lastTrimmed;
      value_.len = h.len;
      value_.lastWriteTime = top.ms;
      value_.lastWriteSequence = top.seq;
      value_.maxDeletedStreamId = h.maxDeleted;
      return base::Ok();
    }
    case 'I': {
      int64_t n = 0;
      if (!streamtext::ParseI64(value, &n)) {
        return base::Error(streamtext::Cat("parsing \"", value, "\": invalid syntax"));
      }
      value_.entriesAdded = n;
      return base::Ok();
    }
    case 'G':
      // The group's name starts at the third byte: "AGjobs" sets the last delivered id of group
      // "jobs".
      groupForRecord(std::string(name.substr(2))).lastDeliveredId = std::string(value);
      return base::Ok();
    case 'F': {
      int64_t n = 0;
      if (!streamtext::ParseI64(value, &n)) {
        return base::Error(streamtext::Cat("parsing \"", value, "\": invalid syntax"));
      }
      groupForRecord(std::string(name.substr(2))).entriesRead = n;
      return base::Ok();
    }
    case 'P': {
      // Pending records come in two layouts, told apart by this letter, which is left on for the
      // key parser. Both end in setPendingEntry.
      ZV_ASSIGN_OR_RETURN(PELKey k, fromStreamGroupPELKeyV1(name.substr(1)));
      PELValue v = fromStreamGroupPELValueV1(value);
      setPendingEntry(k.group, k.consumer, k.id, v.deliveries, v.lastDelivery, std::move(v.fields));
      return base::Ok();
    }
    case 'R': {
      ZV_ASSIGN_OR_RETURN(PELKey k, fromStreamGroupPELKeyV2(name.substr(1)));
      ZV_ASSIGN_OR_RETURN(PELValue v, fromStreamGroupPELValueV2(value));
      setPendingEntry(k.group, k.consumer, k.id, v.deliveries, v.lastDelivery, std::move(v.fields));
      return base::Ok();
    }
    // A metadata record of an unknown kind is accepted and ignored, so loading does not fail on
    // it.
    default:
      return base::Ok();
  }
}

void StreamEntry::deleteMetaFieldValueImpl(std::string_view name) {
  if (name.size() < 2) return;
  switch (name[1]) {
    case 'F':
    case 'G': {
      // Either of the group's two records takes the whole group away; deleting the other one then
      // finds nothing and returns.
      auto it = value_.groups.find(std::string(name.substr(2)));
      if (it == value_.groups.end()) return;
      cost_ -= GroupCost(it->first);
      value_.groups.erase(it);
      return;
    }
    case 'P': {
      auto k = fromStreamGroupPELKeyV1(name.substr(1));
      if (k.ok()) deletePendingEntry(k->group, k->consumer, k->id);
      return;
    }
    case 'R': {
      auto k = fromStreamGroupPELKeyV2(name.substr(1));
      if (k.ok()) deletePendingEntry(k->group, k->consumer, k->id);
      return;
    }
    default:
      return;
  }
}

void StreamEntry::setPendingEntry(const std::string& group, const std::string& consumer,
                                  const std::string& id, int64_t deliveries, int64_t last_delivery,
                                  std::vector<std::string> fields) {
  StreamGroup& g = groupForRecord(group);
  auto cit = g.consumers.find(consumer);
  if (cit == g.consumers.end()) {
    cost_ += ConsumerCost(consumer);
    cit = g.consumers.emplace(consumer, PendingList{}).first;
  }
  PendingList& list = cit->second;
  PendingEntry p{id, deliveries, last_delivery,
                 fields.empty()
                     ? nullptr
                     : std::make_shared<const std::vector<std::string>>(std::move(fields))};
  if (PendingEntry* held = findInPEL(list, id)) {
    if (!p.held()) {
      // The old entry's charge is swapped for the new one's, and has to be read before the
      // assignment below overwrites that entry.
      cost_ += PendingEntryCost(p) - PendingEntryCost(*held);
      *held = std::move(p);
    } else if (held->held()) {
      *held = std::move(p);
    }
    // A held entry whose fields were dropped never gets them back from a record.
    return;
  }
  cost_ += PendingEntryCost(p);
  insertSortedIntoPEL(list, std::move(p));
}

void StreamEntry::deletePendingEntry(const std::string& group, const std::string& consumer,
                                     std::string_view id) {
  auto git = value_.groups.find(group);
  if (git == value_.groups.end()) return;
  auto cit = git->second.consumers.find(consumer);
  if (cit == git->second.consumers.end()) return;
  PendingEntry removed;
  if (!removeFromPEL(cit->second, id, &removed)) return;
  // A consumer goes with its last pending entry and gives back its charge, so setPendingEntry
  // charges it afresh if it returns.
  if (cit->second.empty()) {
    cost_ -= ConsumerCost(consumer);
    git->second.consumers.erase(cit);
  }
  cost_ -= PendingEntryCost(removed);
}

void StreamEntry::addFieldToCache(const std::string& name, std::string_view value,
                                  const Config& config) {
  auto fields = StreamValueToFields(value);
  // A value that does not decode is kept as an entry with no fields. Skipping it would leave a gap
  // in the ring, and reads would call themselves complete without it.
  StreamFields f = fields.ok()
                       ? std::make_shared<const std::vector<std::string>>(std::move(*fields))
                       : std::make_shared<const std::vector<std::string>>();
  if (resident_) {
    StreamId id;
    if (DecodeDiskStreamId(name, &id)) resident_->Put(id, std::move(f));
    return;
  }
  if (config.StreamCacheCap <= 0) {
    value_.cache.reset();
    return;
  }
  // The cache gets what the record and the groups leave over; its own cost is not taken off, as
  // Add counts that itself. With 1500 of 4096 bytes taken the budget is 2596. At 0, Add empties
  // the cache, since an item costs at least 80.
  int64_t budget = static_cast<int64_t>(config.MaxEntrySize) - (kStreamRecordSize + cost_);
  if (budget < 0) budget = 0;
  value_.cache.Add(name, std::move(f), config.StreamCacheCap, budget);
}

base::Status StreamEntry::applyFieldUpdate(const shared::record::Field& update,
                                           const Config& config) {
  if (!update.field) return base::Ok();
  const std::string& name = *update.field;
  if (!name.empty() && name[0] == 'A') {
    if (update.value) {
      base::Status st = setMetaFieldValueImpl(name, *update.value);
      // New metadata may have made the entry larger, so the cache yields the excess, even when the
      // record failed to apply.
      trimCacheToFit(config.MaxEntrySize);
      return st;
    }
    deleteMetaFieldValueImpl(name);
    return base::Ok();
  }
  if (update.value) {
    addFieldToCache(name, *update.value, config);
  } else {
    // The cache and the log are told whether or not they hold the id, and deletions counts the
    // update either way. value_.len is not touched here: it comes with the head record.
    value_.cache.Delete(name);
    if (resident_) resident_->Erase(name);
    value_.forgetStoredAhead();
    ++value_.deletions;
  }
  return base::Ok();
}

// Repeated calls do nothing, so code may call this directly as well as rely on kRegistered, whose
// initializer calls it during static initialization. RegisterEntryFactory therefore has to work
// before main runs.
void RegisterStreamEntryKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEntryFactory(EntryKind::kStream, [] { return std::make_shared<StreamEntry>(); });
  });
}

namespace {
const bool kRegistered = (RegisterStreamEntryKind(), true);
}  // namespace

}  // namespace kv::store
