/*
 * Decodes stream payloads into entry and group callbacks and encodes streams back into payloads.
 * Reading takes the entries, the stream's own numbers and then the groups; pending records carry
 * only ids, so the entries are decoded a second time to supply their fields. A handler therefore
 * sees all live entries first, then the groups, then the ending. For writing, ToRDBStream converts
 * the stored groups and WriteStreamValue emits one listpack node per entry, patching sizes in once
 * they are known.
 */
#include "kv/rdb/stream.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "kv/rdb/compact.h"
#include "kv/rdb/format.h"
#include "kv/rdb/reader.h"
#include "kv/store/stream_id.h"

namespace kv::rdb {

namespace {

base::Error err(std::string_view text) { return base::Error(std::string(text)); }

using IdKey = std::pair<uint64_t, uint64_t>;
// A pair compares by milliseconds and then by sequence, which is stream order, and it can be
// hashed for the lookup tables.
IdKey keyOf(const StreamID& id) { return {id.Millis, id.Seq}; }

// Two big-endian 64-bit numbers, unlike the little-endian times beside them. The cast to uint8_t
// matters: a negative char would be sign-extended and overwrite the higher bytes.
base::Result<StreamID> readRawId(MemoryBuffer& b) {
  ZV_ASSIGN_OR_RETURN(std::string_view v, b.Get(16));
  StreamID id;
  for (int i = 0; i < 8; ++i) id.Millis = (id.Millis << 8) | static_cast<uint8_t>(v[i]);
  for (int i = 8; i < 16; ++i) id.Seq = (id.Seq << 8) | static_cast<uint8_t>(v[i]);
  return id;
}

// The elements of one node's listpack, read one at a time.
class NodeElements {
 public:
  // Holds a view only; the node's string must outlive this object.
  explicit NodeElements(std::string_view bytes) : b_(bytes) {}
  base::Status Start() {
    // Skips the listpack's total size and element count. The walk relies on the counts inside the
    // node instead.
    ZV_RETURN_IF_ERROR(b_.Get(6));
    return base::Ok();
  }
  base::Result<Str> Next() {
    bool end = false;
    ZV_ASSIGN_OR_RETURN(Str s, ReadListpackEntry(b_, &end));
    // The callers know how many elements are due, so an end marker here means the node is shorter
    // than its own counts say.
    if (end) return err(kErrListpackEnd);
    return s;
  }
  base::Result<int64_t> NextInt() {
    // Goes through the element's text, so an integer is accepted whether it was stored as a number
    // or as a string of digits.
    ZV_ASSIGN_OR_RETURN(Str s, Next());
    return ParseIntText(s.view());
  }
  // A count: a negative one cannot describe a node.
  base::Result<uint64_t> NextCount() {
    ZV_ASSIGN_OR_RETURN(int64_t n, NextInt());
    if (n < 0) return err(kErrListpackEncoding);
    return static_cast<uint64_t>(n);
  }
  base::Status End() {
    ZV_ASSIGN_OR_RETURN(std::string_view last, b_.Get(1));
    // After the counted elements exactly the end byte must come; anything else means that counts
    // and contents disagree.
    if (static_cast<uint8_t>(last[0]) != 0xFF) return err(kErrListpackEnd);
    return base::Ok();
  }

 private:
  MemoryBuffer b_;
};

using EntryVisit = std::function<base::Status(const StreamID&, std::vector<std::string>&&)>;

// Walks the nodes; each live entry goes to `visit`.
base::Status readEntries(ValueReader& r, const EntryVisit& visit) {
  // A node is two strings, the master id and the listpack, each with at least one length byte:
  // hence 2.
  ZV_ASSIGN_OR_RETURN(uint64_t nodes, r.ReadCount(2));
  for (uint64_t n = 0; n < nodes; ++n) {
    ZV_ASSIGN_OR_RETURN(Str master_text, r.ReadString());
    MemoryBuffer mb(master_text.view());
    ZV_ASSIGN_OR_RETURN(StreamID master, readRawId(mb));
    ZV_ASSIGN_OR_RETURN(Str lp, r.ReadString());
    NodeElements el(lp.view());
    ZV_RETURN_IF_ERROR(el.Start());
    ZV_ASSIGN_OR_RETURN(uint64_t live, el.NextCount());
    ZV_ASSIGN_OR_RETURN(uint64_t deleted, el.NextCount());
    ZV_ASSIGN_OR_RETURN(uint64_t nfields, el.NextCount());
    // Field names kept once per node; entries with the same fields store only their values.
    std::vector<std::string> master_fields;
    for (uint64_t i = 0; i < nfields; ++i) {
      ZV_ASSIGN_OR_RETURN(Str f, el.Next());
      master_fields.emplace_back(f.view());
    }
    ZV_RETURN_IF_ERROR(el.Next());  // the master entry's terminator
    // Deleted entries still take up space in the node, so they have to be decoded to reach the
    // ones behind them.
    for (uint64_t i = 0; i < live + deleted; ++i) {
      ZV_ASSIGN_OR_RETURN(int64_t flags, el.NextInt());
      ZV_ASSIGN_OR_RETURN(int64_t dms, el.NextInt());
      ZV_ASSIGN_OR_RETURN(int64_t dseq, el.NextInt());
      // Deltas are signed but added as unsigned numbers, where wraparound gives the right result:
      // master 5 and delta -1 make 4.
      StreamID id{master.Millis + static_cast<uint64_t>(dms),
                  master.Seq + static_cast<uint64_t>(dseq)};
      std::vector<std::string> values;
      // Flag 2 means the entry has the master's fields, so only values follow and the names are
      // filled in from master_fields. Otherwise the entry brings its own count and its own names.
      if (flags & 2) {
        for (const std::string& f : master_fields) {
          ZV_ASSIGN_OR_RETURN(Str v, el.Next());
          values.push_back(f);
          values.emplace_back(v.view());
        }
      } else {
        ZV_ASSIGN_OR_RETURN(uint64_t pairs, el.NextCount());
        for (uint64_t p = 0; p < pairs; ++p) {
          ZV_ASSIGN_OR_RETURN(Str f, el.Next());
          ZV_ASSIGN_OR_RETURN(Str v, el.Next());
          values.emplace_back(f.view());
          values.emplace_back(v.view());
        }
      }
      ZV_RETURN_IF_ERROR(el.Next());  // the entry's element count
      // Flag 1 marks a deleted entry: fully read by now, but not handed on.
      if (!(flags & 1)) ZV_RETURN_IF_ERROR(visit(id, std::move(values)));
    }
    ZV_RETURN_IF_ERROR(el.End());
  }
  return base::Ok();
}

// A group as read, with the outcome of each PEL lookup kept beside it until ReadStreamObject
// judges it.
struct ReadGroup {
  StreamConsumerGroup group;
  // Per consumer, per pending entry: whether the group's PEL listed the id.
  std::vector<std::vector<bool>> listed;
};

base::Status readGroups(ValueReader& r, uint8_t type, std::vector<ReadGroup>* out) {
  // The least a group can take is five bytes: an empty name, two id parts and two zero counts.
  ZV_ASSIGN_OR_RETURN(uint64_t count, r.ReadCount(5));
  for (uint64_t g = 0; g < count; ++g) {
    ReadGroup rg;
    StreamConsumerGroup& group = rg.group;
    ZV_ASSIGN_OR_RETURN(Str name, r.ReadString());
    group.Name = std::string(name.view());
    ZV_ASSIGN_OR_RETURN(group.LastID.Millis, r.ReadLen());
    ZV_ASSIGN_OR_RETURN(group.LastID.Seq, r.ReadLen());
    // The oldest of the stream types does not carry this number, and reading it anyway would shift
    // everything after it.
    if (type != kTypeStreamListpacks) {
      ZV_ASSIGN_OR_RETURN(uint64_t read, r.ReadLen());
      group.EntriesRead = static_cast<int64_t>(read);
    }
    // 25 is the smallest record: a 16-byte id, an 8-byte time and a one-byte delivery count.
    ZV_ASSIGN_OR_RETURN(uint64_t pel_count, r.ReadCount(25));
    absl::flat_hash_map<IdKey, StreamPendingEntry> pel;
    for (uint64_t i = 0; i < pel_count; ++i) {
      StreamPendingEntry p;
      ZV_ASSIGN_OR_RETURN(p.Entry.ID, readRawId(r.buffer()));
      ZV_ASSIGN_OR_RETURN(uint64_t t, r.ReadUint64());
      p.DeliveryTime = static_cast<int64_t>(t);
      ZV_ASSIGN_OR_RETURN(p.DeliveryCount, r.ReadLen());
      // An id that occurs twice keeps its later record.
      pel[keyOf(p.Entry.ID)] = std::move(p);
    }
    ZV_ASSIGN_OR_RETURN(uint64_t consumers, r.ReadCount(10));
    for (uint64_t c = 0; c < consumers; ++c) {
      StreamConsumer consumer;
      ZV_ASSIGN_OR_RETURN(Str cname, r.ReadString());
      consumer.Name = std::string(cname.view());
      ZV_ASSIGN_OR_RETURN(uint64_t seen, r.ReadUint64());
      consumer.SeenTime = static_cast<int64_t>(seen);
      // Only the third stream type stores an active time; for the others the field keeps its
      // default.
      if (type == kTypeStreamListpacks3) {
        ZV_ASSIGN_OR_RETURN(uint64_t active, r.ReadUint64());
        consumer.ActiveTime = static_cast<int64_t>(active);
      }
      ZV_ASSIGN_OR_RETURN(uint64_t k, r.ReadCount(16));
      std::vector<bool> listed;
      for (uint64_t i = 0; i < k; ++i) {
        ZV_ASSIGN_OR_RETURN(StreamID id, readRawId(r.buffer()));
        auto it = pel.find(keyOf(id));
        listed.push_back(it != pel.end());
        // A consumer lists bare ids, so time and delivery count come from the group's PEL. An
        // unknown id gets an empty placeholder, which keeps `listed` and PendingEntries aligned by
        // index until the refusal later.
        consumer.PendingEntries.push_back(it != pel.end() ? it->second : StreamPendingEntry{});
      }
      group.Consumers.push_back(std::move(consumer));
      rg.listed.push_back(std::move(listed));
    }
    out->push_back(std::move(rg));
  }
  return base::Ok();
}

}  // namespace

base::Status ReadStreamObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h) {
  ValueHandler::StreamEntryFn on_entry = h.StreamEntryHandler(key);
  ValueHandler::StreamGroupFn on_group = h.StreamGroupHandler(key);
  // Remembered before the first entry is read, because the second pass starts here.
  const size_t entries_at = r.buffer().Pos();
  uint64_t live = 0;
  ZV_RETURN_IF_ERROR(readEntries(r, [&](const StreamID& id, std::vector<std::string>&& values) {
    ++live;
    StreamEntry e{id, std::move(values)};
    return on_entry(e);
  }));
  // Read only to get past them. The oldest type has the length and the two parts of the last id;
  // the later ones add the first id, the greatest deleted id and the number of entries ever added,
  // 3 + 2 + 2 + 1 = 8.
  for (int i = 0; i < (type == kTypeStreamListpacks ? 3 : 8); ++i) ZV_RETURN_IF_ERROR(r.ReadLen());
  std::vector<ReadGroup> groups;
  // All groups are parsed before one is handed on, so a malformed group means no group callback at
  // all.
  ZV_RETURN_IF_ERROR(readGroups(r, type, &groups));

  // The pending entries' fields live in the entries, which come first: a second pass over
  // them (a view of the same bytes) picks up the values of the ids some consumer needs.
  absl::flat_hash_set<IdKey> needed;
  for (const ReadGroup& g : groups) {
    for (const StreamConsumer& c : g.group.Consumers) {
      for (const StreamPendingEntry& p : c.PendingEntries) needed.insert(keyOf(p.Entry.ID));
    }
  }
  absl::flat_hash_map<IdKey, std::vector<std::string>> values;
  // Without pending entries the second decoding is skipped.
  if (!needed.empty()) {
    ValueReader again(r.buffer().View(entries_at), r.limit());
    ZV_RETURN_IF_ERROR(
        readEntries(again, [&](const StreamID& id, std::vector<std::string>&& v) -> base::Status {
          // Only the needed ids keep their fields, so memory follows the pending entries and not
          // the whole stream.
          if (needed.contains(keyOf(id))) values[keyOf(id)] = std::move(v);
          return base::Ok();
        }));
  }
  for (ReadGroup& g : groups) {
    for (size_t c = 0; c < g.group.Consumers.size(); ++c) {
      auto& pending = g.group.Consumers[c].PendingEntries;
      for (size_t i = 0; i < pending.size(); ++i) {
        // Must come before the sort below, which reorders `pending` but not `listed`. Groups ahead
        // of this one have already been handed on when the error is returned.
        if (!g.listed[c][i]) return err(kErrStreamPELState);
        auto it = values.find(keyOf(pending[i].Entry.ID));
        // No live entry: it was deleted while pending and travels without fields.
        if (it != values.end()) pending[i].Entry.Value = it->second;
      }
      std::sort(pending.begin(), pending.end(),
                [](const StreamPendingEntry& a, const StreamPendingEntry& b) {
                  return keyOf(a.Entry.ID) < keyOf(b.Entry.ID);
                });
    }
    ZV_RETURN_IF_ERROR(on_group(g.group));
    // Each group's copies of the pending entries' fields go once it is handed on, so a payload
    // whose groups list the same large entries many times never holds them all at once.
    g = ReadGroup{};
  }
  // The number of live entries actually seen, not the length stored in the payload.
  h.HandleStreamEnding(key, live);
  return base::Ok();
}

// ---- writing ----

namespace {

base::Status writeRawId(Writer& w, const StreamID& id) {
  ZV_RETURN_IF_ERROR(w.writeUint64BE(id.Millis));
  return w.writeUint64BE(id.Seq);
}

// One node per entry, its master id the entry's id, every field a master field.
base::Status writeEntries(Writer& w, const std::vector<StreamEntry>& entries) {
  ZV_RETURN_IF_ERROR(w.writeLen(entries.size()));
  for (const StreamEntry& e : entries) {
    if (e.Value.size() % 2 != 0) return err(kErrOddStreamEntry);
    ZV_RETURN_IF_ERROR(w.writeLen(16));
    ZV_RETURN_IF_ERROR(writeRawId(w, e.ID));
    // Positions are offsets, so they stay valid if the buffer moves while it grows.
    const size_t len_at = w.pos();
    ZV_RETURN_IF_ERROR(w.writeLenUint64(0));
    const size_t lp_at = w.pos();
    ZV_RETURN_IF_ERROR(w.writeUint32(0));
    ZV_RETURN_IF_ERROR(w.writeUint16(0));
    const int64_t f = static_cast<int64_t>(e.Value.size() / 2);
    // Six header bytes and the end byte; `add` counts the elements in between as they are written.
    uint64_t total = 7;
    auto add = [&total](base::Result<size_t> n) -> base::Status {
      if (!n.ok()) return n.error();
      total += *n;
      return base::Ok();
    };
    // The master entry begins with one live entry, none deleted, and the number of fields.
    for (int64_t v : {int64_t{1}, int64_t{0}, f})
      ZV_RETURN_IF_ERROR(add(w.writeListpackIntEntry(v)));
    for (size_t i = 0; i < e.Value.size(); i += 2) {
      ZV_RETURN_IF_ERROR(add(w.writeListpackEntry(e.Value[i])));
    }
    // The 0 ends the master entry. Then the real entry starts: flag 2 for the master's fields, and
    // two zero deltas, as the master id is the entry's own.
    for (int64_t v : {0, 2, 0, 0}) ZV_RETURN_IF_ERROR(add(w.writeListpackIntEntry(v)));
    for (size_t i = 1; i < e.Value.size(); i += 2) {
      ZV_RETURN_IF_ERROR(add(w.writeListpackEntry(e.Value[i])));
    }
    // The entry's element count: flags, two deltas and f values.
    ZV_RETURN_IF_ERROR(add(w.writeListpackIntEntry(f + 3)));
    ZV_RETURN_IF_ERROR(w.writeUint8(0xFF));
    // Master part 3 + f + 1, entry part 3 + f + 1. One field makes 10 elements.
    const uint64_t count = static_cast<uint64_t>(2 * f + 8);
    char head[6];
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((total >> (8 * i)) & 0xFF);
    // The header has 16 bits for the count, and 0xFFFF means "count the elements yourself", so
    // 65535 and above all store that value.
    const uint64_t c = count > 0xFFFE ? 0xFFFF : count;
    head[4] = static_cast<char>(c & 0xFF);
    head[5] = static_cast<char>(c >> 8);
    w.patch(lp_at, std::string_view(head, 6));
    char len[8];
    // Big-endian, as the length form demands, unlike the listpack header above. The + 1 steps over
    // the marker byte in front of the eight length bytes.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((total >> (8 * (7 - i))) & 0xFF);
    w.patch(len_at + 1, std::string_view(len, 8));
  }
  return base::Ok();
}

base::Status writeGroups(Writer& w, const std::vector<StreamConsumerGroup>& groups) {
  ZV_RETURN_IF_ERROR(w.writeLen(groups.size()));
  for (const StreamConsumerGroup& g : groups) {
    ZV_RETURN_IF_ERROR(w.WriteString(g.Name));
    ZV_RETURN_IF_ERROR(w.writeLen(g.LastID.Millis));
    ZV_RETURN_IF_ERROR(w.writeLen(g.LastID.Seq));
    // One PEL record per id; an id two consumers list keeps the later consumer's record.
    std::map<IdKey, const StreamPendingEntry*> pel;
    for (const StreamConsumer& c : g.Consumers) {
      for (const StreamPendingEntry& p : c.PendingEntries) pel[keyOf(p.Entry.ID)] = &p;
    }
    ZV_RETURN_IF_ERROR(w.writeLen(pel.size()));
    for (const auto& [id, p] : pel) {
      ZV_RETURN_IF_ERROR(writeRawId(w, p->Entry.ID));
      ZV_RETURN_IF_ERROR(w.writeUint64(static_cast<uint64_t>(p->DeliveryTime)));
      ZV_RETURN_IF_ERROR(w.writeLen(p->DeliveryCount));
    }
    ZV_RETURN_IF_ERROR(w.writeLen(g.Consumers.size()));
    for (const StreamConsumer& c : g.Consumers) {
      ZV_RETURN_IF_ERROR(w.WriteString(c.Name));
      // No active time follows, because the type written here has no place for one.
      ZV_RETURN_IF_ERROR(w.writeUint64(static_cast<uint64_t>(c.SeenTime)));
      ZV_RETURN_IF_ERROR(w.writeLen(c.PendingEntries.size()));
      for (const StreamPendingEntry& p : c.PendingEntries) {
        ZV_RETURN_IF_ERROR(writeRawId(w, p.Entry.ID));
      }
    }
  }
  return base::Ok();
}

// The disk form has one extra leading character, which is dropped before the rest is parsed.
base::Result<StreamID> idOf(const std::string& disk) {
  std::string_view rest(disk);
  if (!rest.empty()) rest.remove_prefix(1);
  ZV_ASSIGN_OR_RETURN(store::StreamId id, store::ParseStreamId(rest, 0));
  return StreamID{id.ms, id.seq};
}

}  // namespace

// Writes the oldest stream type, so just three numbers stand between entries and groups, matching
// the 3 in ReadStreamObject.
base::Status WriteStreamValue(Writer& w, const Stream& stream) {
  ZV_RETURN_IF_ERROR(w.WriteType(kTypeStreamListpacks));
  ZV_RETURN_IF_ERROR(writeEntries(w, stream.Entries));
  ZV_RETURN_IF_ERROR(w.writeLen(stream.Length));
  ZV_RETURN_IF_ERROR(w.writeLen(stream.LastID.Millis));
  ZV_RETURN_IF_ERROR(w.writeLen(stream.LastID.Seq));
  return writeGroups(w, stream.Groups);
}

// Fills the ids, the length and the groups. Entries stays empty here, so the result written as it
// stands would have no nodes whatever its Length says.
base::Result<Stream> ToRDBStream(const store::Stream& stream) {
  Stream out;
  out.LastID = {stream.lastWriteTime, stream.lastWriteSequence};
  // A negative length becomes 0 instead of a huge unsigned number.
  out.Length = static_cast<uint64_t>(std::max<int64_t>(stream.len, 0));
  for (const auto& [name, g] : stream.groups) {
    StreamConsumerGroup rg;
    rg.Name = name;
    ZV_ASSIGN_OR_RETURN(rg.LastID, idOf(g.lastDeliveredId));
    for (const auto& [consumer, list] : g.consumers) {
      StreamConsumer rc;
      rc.Name = consumer;
      for (const store::PendingEntry& p : list) {
        StreamPendingEntry rp;
        // The payload carries no pending entry's fields (a reader takes them from the
        // entries), so they are not copied here.
        ZV_ASSIGN_OR_RETURN(rp.Entry.ID, idOf(p.id));
        rp.DeliveryTime = p.lastDelivery;
        rp.DeliveryCount = static_cast<uint64_t>(p.deliveries);
        // The consumer's seen time is derived as the latest delivery among its pending entries;
        // with none it keeps its default.
        rc.SeenTime = std::max(rc.SeenTime, p.lastDelivery);
        rc.PendingEntries.push_back(std::move(rp));
      }
      rg.Consumers.push_back(std::move(rc));
    }
    out.Groups.push_back(std::move(rg));
  }
  return out;
}

// The way back for one record: the id returns to its disk form, and `value` stays null if the
// entry had been deleted while pending and so came without fields.
store::PendingEntry ToPendingEntry(const StreamPendingEntry& p) {
  store::PendingEntry out;
  out.id = store::FormatDiskStreamId(p.Entry.ID.Millis, p.Entry.ID.Seq);
  out.deliveries = static_cast<int64_t>(p.DeliveryCount);
  out.lastDelivery = p.DeliveryTime;
  if (!p.Entry.Value.empty()) {
    out.value = std::make_shared<const std::vector<std::string>>(p.Entry.Value);
  }
  return out;
}

}  // namespace kv::rdb
