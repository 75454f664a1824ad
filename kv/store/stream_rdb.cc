/*
 * Copies a stream's top id, length, groups and pending entries into payload records, and rebuilds
 * single pending entries from such records. Ids are parsed from disk text into two numbers going
 * out and formatted back coming in.
 */
#include "kv/store/stream_rdb.h"

#include <algorithm>

namespace kv::store {

namespace {
// Drops the leading "D" and parses the padded digits, so the disk id of 5-3 gives {5, 3}. An empty
// id or a lone "D" is an error, which fails the whole conversion.
base::Result<rdbrec::StreamID> idOf(const std::string& disk) {
  std::string_view rest(disk);
  if (!rest.empty()) rest.remove_prefix(1);
  ZV_ASSIGN_OR_RETURN(StreamId id, ParseStreamId(rest, 0));
  return rdbrec::StreamID{id.ms, id.seq};
}
}  // namespace

base::Result<rdbrec::Stream> ToRDBStream(const Stream& stream) {
  rdbrec::Stream out;
  out.LastID = {stream.lastWriteTime, stream.lastWriteSequence};
  // A negative length would wrap to a huge unsigned count.
  out.Length = static_cast<uint64_t>(std::max<int64_t>(stream.len, 0));
  for (const auto& [name, g] : stream.groups) {
    rdbrec::StreamConsumerGroup rg;
    rg.Name = name;
    ZV_ASSIGN_OR_RETURN(rg.LastID, idOf(g.lastDeliveredId));
    rg.EntriesRead = 0;
    for (const auto& [consumer, list] : g.consumers) {
      rdbrec::StreamConsumer rc;
      rc.Name = consumer;
      for (const PendingEntry& p : list) {
        rdbrec::StreamPendingEntry rp;
        ZV_ASSIGN_OR_RETURN(rp.Entry.ID, idOf(p.id));
        if (p.held()) rp.Entry.Value = *p.value;
        rp.DeliveryTime = p.lastDelivery;
        rp.DeliveryCount = static_cast<uint64_t>(p.deliveries);
        // The latest delivery among the pending entries: 100 and 250 give 250, none leaves 0.
        rc.SeenTime = std::max(rc.SeenTime, p.lastDelivery);
        rc.PendingEntries.push_back(std::move(rp));
      }
      rg.Consumers.push_back(std::move(rc));
    }
    out.Groups.push_back(std::move(rg));
  }
  return out;
}

PendingEntry ToPendingEntry(const rdbrec::StreamPendingEntry& p) {
  PendingEntry out;
  out.id = FormatDiskStreamId(p.Entry.ID.Millis, p.Entry.ID.Seq);
  out.deliveries = static_cast<int64_t>(p.DeliveryCount);
  out.lastDelivery = p.DeliveryTime;
  if (!p.Entry.Value.empty()) {
    // The fields are copied, so the entry can outlive the payload record.
    out.value = std::make_shared<const std::vector<std::string>>(p.Entry.Value);
  }
  return out;
}

}  // namespace kv::store
