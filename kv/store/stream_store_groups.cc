// The consumer-group half of StreamStore.
#include <algorithm>

#include "kv/errors/errors.h"
#include "kv/store/stream_store.h"
#include "kv/store/stream_text.h"

namespace kv::store {

namespace {

base::Error err(std::string_view text) { return base::Error(std::string(text)); }
base::Error nameTooLong(std::string_view what, uint64_t len) {
  return base::Error(streamtext::Cat("the ", what, " name cannot have size greater than ",
                                     kMaxStreamStringLen, ", requested ", len));
}
// Turns a stored id into the text a reply shows. The decoder is tried first, then the text
// conversion, and an id that neither accepts shows as 0-0, so one odd id does not make the whole
// reply fail.
std::string replyId(std::string_view disk) {
  StreamId id;
  if (DecodeDiskStreamId(disk, &id)) return FormatStreamId(id);
  auto r = DiskStreamIdToResponseStreamId(disk);
  return r.ok() ? *r : std::string("0-0");
}

}  // namespace

// Checks run in a fixed order: missing stream, group already present, then name length. Nothing in
// the group map changes until all three pass, so an error return adds no group and no cost.
StoreResult<NoValue> StreamStore::CreateGroup(const std::string& key, const std::string& name,
                                              std::string id, bool mkstream) {
  StoreResult<NoValue> r;
  Lookup<StreamEntry> l = mkstream ? ensureEntry(key) : entry(key, true);
  // Copied before the status is looked at, so error returns also carry the events of the lookup.
  r.events = l.events;
  if (!l.status.ok()) {
    r.status = l.status;
    return r;
  }
  if (!l.entry) {
    r.status = err(kXGroupNoKeyCreate);
    return r;
  }
  StreamEntry& e = *l.entry;
  Stream& s = e.Value();
  if (s.groups.contains(name)) {
    r.status = err(kBusyGroup);
    return r;
  }
  if (name.size() > kMaxStreamStringLen) {
    r.status = nameTooLong("group", name.size());
    return r;
  }
  // Taken before addCost, because syncEntryMemoryUsage is given the cost from before the change.
  // The methods below keep the same order: read the old cost, change it, then settle.
  const int64_t previous = e.MemoryCost();
  StreamGroup& g =
      s.groups.emplace(name, StreamGroup::New(std::move(id), s.TopId(), s.entriesAdded))
          .first->second;
  e.addCost(GroupCost(name));
  syncEntryMemoryUsage(e, previous);
  db_.modifiedHeaderOnly(key, e);
  emitGroup(key, name, g);
  return r;
}

// Moves the group's position by hand. An id of "$" stands for the stream's current top id, and any
// other id is stored as given. Consumers and their pending entries are left alone.
StoreResult<NoValue> StreamStore::GroupSetId(const std::string& key, const std::string& name,
                                             std::string id) {
  StoreResult<NoValue> r;
  GroupLookup gl = group(key, name);
  r.events = gl.events;
  if (!gl.status.ok()) {
    r.status = gl.status;
    return r;
  }
  gl.group->lastDeliveredId = id == "$" ? gl.entry->Value().TopId() : std::move(id);
  // The old count belonged to the old position, so it is reset to -1 and not carried over to the
  // new one.
  gl.group->entriesRead = -1;
  db_.modifiedHeaderOnly(key, *gl.entry);
  emitGroup(key, name, *gl.group);
  return r;
}

// Removes the group with its consumers and pending entries. A missing stream is an error, while a
// missing group just returns early. The value becomes 1 only after every pending key and both
// group records have been dealt with.
StoreResult<int64_t> StreamStore::DestroyGroup(const std::string& key, const std::string& name) {
  StoreResult<int64_t> r;
  Lookup<StreamEntry> l = entry(key, true);
  r.events = l.events;
  if (!l.status.ok()) {
    r.status = l.status;
    return r;
  }
  if (!l.entry) {
    r.status = err(kXGroupNoKey);
    return r;
  }
  StreamEntry& e = *l.entry;
  auto it = e.Value().groups.find(name);
  if (it == e.Value().groups.end()) return r;
  const int64_t previous = e.MemoryCost();
  // The group is moved out before the erase because the loop below still needs its consumers and
  // lists to find the disk keys and the costs to give back.
  StreamGroup g = std::move(it->second);
  e.Value().groups.erase(it);
  e.addCost(-GroupCost(name));
  for (const auto& [consumer, list] : g.consumers) {
    e.addCost(-ConsumerCost(consumer));
    for (const PendingEntry& p : list) {
      // Each pending entry has its own key on disk, named by stream, group, consumer and id, so
      // they are deleted one at a time. A group whose two consumers hold 3 and 0 entries gives
      // back two consumer costs and makes three deletes.
      if (base::Status st = deletePelKeyOnDisk(key, name, consumer, p.id); !st.ok()) {
        reduceTo(e, previous);
        r.status = st;
        return r;
      }
      e.addCost(-PendingEntryCost(p));
    }
  }
  // A group has two records under the stream, one per prefix, and both must go or part of the
  // group would remain stored.
  emitDelete(key, streamtext::Cat(kStreamGroupId, name));
  emitDelete(key, streamtext::Cat(kStreamGroupRead, name));
  db_.modifiedHeaderOnly(key, e);
  reduceTo(e, previous);
  r.value = 1;
  return r;
}

// The result pairs the number of pending entries the consumer held with whether it existed. An
// unknown group or consumer gives {0, false} and no error; an existing consumer with nothing
// pending gives {0, true}.
StoreResult<std::pair<int64_t, bool>> StreamStore::DelConsumer(const std::string& key,
                                                               const std::string& name,
                                                               const std::string& consumer) {
  StoreResult<std::pair<int64_t, bool>> r;
  Lookup<StreamEntry> l = entry(key, true);
  r.events = l.events;
  if (!l.status.ok()) {
    r.status = l.status;
    return r;
  }
  if (!l.entry) {
    r.status = err(kXGroupNoKey);
    return r;
  }
  StreamEntry& e = *l.entry;
  auto git = e.Value().groups.find(name);
  if (git == e.Value().groups.end()) return r;
  auto cit = git->second.consumers.find(consumer);
  if (cit == git->second.consumers.end()) return r;
  const int64_t previous = e.MemoryCost();
  // Moved out first, since erasing the consumer destroys its list and the loop needs each id and
  // cost.
  PendingList list = std::move(cit->second);
  git->second.consumers.erase(cit);
  e.addCost(-ConsumerCost(consumer));
  r.value = {static_cast<int64_t>(list.size()), true};
  for (const PendingEntry& p : list) {
    e.addCost(-PendingEntryCost(p));
    if (base::Status st = deletePelKeyOnDisk(key, name, consumer, p.id); !st.ok()) {
      reduceTo(e, previous);
      r.status = st;
      return r;
    }
  }
  db_.modifiedHeaderOnly(key, e);
  reduceTo(e, previous);
  return r;
}

StoreResult<std::string> StreamStore::LastDeliveredId(const std::string& key,
                                                      const std::string& name) {
  StoreResult<std::string> r;
  GroupLookup gl = group(key, name);
  r.events = gl.events;
  r.status = gl.status;
  if (gl.group) r.value = gl.group->lastDeliveredId;
  return r;
}

// Answers in the order of the keys and stops at the first one that fails. The ids found before it
// stay in the value, so the status has to be checked before the value is used.
StoreResult<std::vector<std::string>> StreamStore::LastDeliveredIds(
    const std::vector<std::string>& keys, const std::string& name) {
  StoreResult<std::vector<std::string>> r;
  for (const std::string& k : keys) {
    auto one = LastDeliveredId(k, name);
    if (!one.ok()) {
      r.status = one.status;
      return r;
    }
    r.value.push_back(std::move(one.value));
  }
  return r;
}

// Reads back what a consumer already has pending and changes nothing: no delivery count or time is
// touched. A consumer the group does not know yields an empty list, not an error.
StoreResult<std::vector<StreamReadEntry>> StreamStore::ReadPendingEntriesList(
    const std::string& key, const std::string& name, const std::string& consumer,
    std::string_view start, int64_t count) {
  StoreResult<std::vector<StreamReadEntry>> r;
  GroupLookup gl = group(key, name);
  r.events = gl.events;
  if (!gl.status.ok()) {
    r.status = gl.status;
    return r;
  }
  auto cit = gl.group->consumers.find(consumer);
  if (cit == gl.group->consumers.end()) return r;
  const PendingList& list = cit->second;
  for (size_t i = lowerBoundPEL(list, start); i < list.size(); ++i) {
    // At most `count` entries: COUNT 0 reads none (a negative count reads all).
    if (count >= 0 && static_cast<int64_t>(r.value.size()) >= count) break;
    // An entry that is no longer held is still listed, with a null value, so the caller sees its
    // id without fields.
    r.value.push_back(
        StreamReadEntry{replyId(list[i].id), list[i].held() ? list[i].value : nullptr});
  }
  return r;
}

// Keeps the rule that an id is pending with one consumer at a time: before new entries go to this
// consumer, they are taken from whichever other consumer has them. The vector is_new runs parallel
// to changes, and entries this consumer already holds are skipped.
base::Status StreamStore::takeFromOtherConsumers(const std::string& key, const std::string& name,
                                                 const std::string& consumer, StreamGroup& g,
                                                 StreamEntry& e,
                                                 const std::vector<PendingEntry>& changes,
                                                 const std::vector<bool>& is_new) {
  // Ids above every id the other consumers hold cannot be pending there: the usual delivery,
  // past the group's position, looks nothing up.
  const std::string* highest = nullptr;
  // Lists are sorted by id, so the last element is each list's highest and no list has to be
  // scanned.
  for (const auto& [owner, list] : g.consumers) {
    if (owner != consumer && !list.empty() && (!highest || list.back().id > *highest)) {
      highest = &list.back().id;
    }
  }
  if (!highest) return base::Ok();
  // A copy is needed because dropPending may erase the very element or list that highest points
  // into. It stays a valid upper bound, as the loop only removes ids from the other consumers.
  const std::string top = *highest;
  for (size_t i = 0; i < changes.size(); ++i) {
    // If the others hold ids up to 5-0 and 4-0 and 6-0 are new, only 4-0 is searched for.
    if (!is_new[i] || changes[i].id > top) continue;
    // There is no increment in the loop header because dropPending moves the iterator itself, and
    // it may erase the consumer the iterator stands on.
    for (auto cit = g.consumers.begin(); cit != g.consumers.end();) {
      if (cit->first == consumer) {
        ++cit;
        continue;
      }
      bool taken = false;
      ZV_RETURN_IF_ERROR(dropPending(key, name, g, e, cit, changes[i].id, &taken));
      if (taken) break;
    }
  }
  return base::Ok();
}

// Takes one id from the consumer at the iterator, in memory, in the cost and on disk. On success
// the iterator stands on the next consumer, whether or not the id was found, so callers must not
// advance it again. On a disk error it is not advanced, and callers stop walking.
base::Status StreamStore::dropPending(const std::string& key, const std::string& name,
                                      StreamGroup& g, StreamEntry& e,
                                      std::map<std::string, PendingList>::iterator& at,
                                      const std::string& id, bool* taken) {
  PendingEntry removed;
  *taken = removeFromPEL(at->second, id, &removed);
  if (!*taken) {
    ++at;
    return base::Ok();
  }
  e.addCost(-PendingEntryCost(removed));
  // Has to come before the erase below, because the consumer's name is part of the disk key and is
  // read through the iterator.
  ZV_RETURN_IF_ERROR(deletePelKeyOnDisk(key, name, at->first, id));
  // A consumer that loses its last entry is removed along with its cost. One that was already
  // empty never gets here, since the id is not found in it.
  if (at->second.empty()) {
    e.addCost(-ConsumerCost(at->first));
    at = g.consumers.erase(at);
  } else {
    ++at;
  }
  return base::Ok();
}

// Works in two steps for each stream: first it gathers the changes without touching the group,
// then it applies them. A bad id or a reached limit therefore leaves that stream's lists as they
// were, though streams handled earlier in the same call keep their updates.
base::Status StreamStore::updatePendingEntriesList(const StreamDeliveries& delivered,
                                                   const std::string& name,
                                                   const std::string& consumer, bool record_pending,
                                                   uint64_t limit) {
  const int64_t now = NowMillis();
  for (const auto& [key, entries] : delivered) {
    GroupLookup gl = group(key, name);
    if (!gl.status.ok()) return gl.status.error();
    StreamGroup& g = *gl.group;
    auto cit = g.consumers.find(consumer);
    // Null while the consumer is unknown. The consumer is created only further down, once there is
    // something to record, so a delivery that records nothing adds no consumer.
    PendingList* list = cit == g.consumers.end() ? nullptr : &cit->second;
    std::vector<PendingEntry> changes;
    std::vector<bool> is_new;
    int64_t fresh = 0;
    for (const StreamReadEntry& d : entries) {
      auto id = ParseCompleteStreamId(d.Id);
      if (!id.ok()) {
        return base::Error(
            streamtext::Cat("error on updatePendingEntriesList: ", id.error().ToString()));
      }
      std::string disk = FormatDiskStreamId(*id);
      // An entry the consumer already holds counts as a redelivery: its time and count are updated
      // even when record_pending is false. The work is done on a copy so that the limit check can
      // still refuse the whole batch.
      if (PendingEntry* held = list ? findInPEL(*list, disk) : nullptr) {
        PendingEntry copy = *held;
        copy.lastDelivery = now;
        ++copy.deliveries;
        changes.push_back(std::move(copy));
        is_new.push_back(false);
      } else if (record_pending) {
        changes.push_back(PendingEntry{std::move(disk), 1, now, d.Value});
        is_new.push_back(true);
        ++fresh;
      }
    }
    const int64_t current = list ? static_cast<int64_t>(list->size()) : 0;
    // Only new entries count towards the limit, so pure redeliveries are not refused. With a limit
    // of 100 and 98 pending, one new entry makes 99 and passes, while two make 100 and are
    // refused.
    if (fresh > 0 && static_cast<uint64_t>(current + fresh) >= limit) {
      return errors::StreamPELLimitReached(key, name, consumer, limit, current, fresh);
    }
    if (changes.empty()) continue;
    StreamEntry& e = *gl.entry;
    const int64_t previous = e.MemoryCost();
    // Other consumers give up these ids before this one gains them. The pointer to this consumer's
    // own list stays valid, because erasing other nodes of a std::map does not move it.
    if (fresh > 0) {
      if (base::Status st = takeFromOtherConsumers(key, name, consumer, g, e, changes, is_new);
          !st.ok()) {
        syncEntryMemoryUsage(e, previous);
        return st;
      }
    }
    if (!list) {
      list = &g.consumers.emplace(consumer, PendingList{}).first->second;
      e.addCost(ConsumerCost(consumer));
    }
    for (size_t i = 0; i < changes.size(); ++i) {
      // Redelivered entries are overwritten in place. Their id and value are unchanged, so neither
      // the order nor the cost needs adjusting.
      if (!is_new[i]) {
        *findInPEL(*list, changes[i].id) = changes[i];
        continue;
      }
      e.addCost(PendingEntryCost(changes[i]));
      // The list must stay sorted by id. Deliveries usually arrive in rising order and can be
      // appended; an id at or below the last one goes through the sorted insert.
      if (list->empty() || list->back().id < changes[i].id) {
        list->push_back(changes[i]);
      } else {
        insertSortedIntoPEL(*list, changes[i]);
      }
    }
    for (const PendingEntry& p : changes) {
      if (base::Status st = emitPending(key, name, consumer, p); !st.ok()) {
        syncEntryMemoryUsage(e, previous);
        return st;
      }
    }
    syncEntryMemoryUsage(e, previous);
  }
  return base::Ok();
}

// Pending lists are updated for all streams before any group position moves. If the limit or a bad
// id stops the first step, no position has advanced past entries that were not recorded.
StoreResult<NoValue> StreamStore::UpdateGroup(const std::string& name, const std::string& consumer,
                                              bool record_pending,
                                              const StreamDeliveries& delivered,
                                              const std::set<std::string>& history,
                                              uint64_t limit) {
  StoreResult<NoValue> r;
  if (consumer.size() > kMaxStreamStringLen) {
    r.status = nameTooLong("consumer", consumer.size());
    return r;
  }
  if (base::Status st = updatePendingEntriesList(delivered, name, consumer, record_pending, limit);
      !st.ok()) {
    r.status = st;
    return r;
  }
  for (const auto& [key, entries] : delivered) {
    GroupLookup gl = group(key, name);
    if (!gl.status.ok()) {
      r.status = gl.status;
      return r;
    }
    // Streams listed in history were read from the consumer's own pending entries, not past the
    // group's position, so that position must stay where it is.
    if (entries.empty() || history.contains(key)) continue;
    const Stream& s = gl.entry->Value();
    if (base::Status st = gl.group->onDeliver(entries, s.TopId(), s.entriesAdded); !st.ok()) {
      r.status = st;
      return r;
    }
    db_.modifiedHeaderOnly(key, *gl.entry);
    emitGroup(key, name, *gl.group);
  }
  return r;
}

// Returns the ids that were really removed, so its size is the number acknowledged. A missing
// stream or group acknowledges nothing and is no error. An id given twice is found only the first
// time and is returned once.
StoreResult<std::vector<std::string>> StreamStore::Ack(const std::string& key,
                                                       const std::string& name,
                                                       const std::vector<std::string>& ids) {
  StoreResult<std::vector<std::string>> r;
  Lookup<StreamEntry> l = entry(key, true);
  r.events = l.events;
  if (!l.status.ok()) {
    r.status = l.status;
    return r;
  }
  if (!l.entry) return r;
  StreamEntry& e = *l.entry;
  auto git = e.Value().groups.find(name);
  if (git == e.Value().groups.end()) return r;
  StreamGroup& g = git->second;
  const int64_t previous = e.MemoryCost();
  for (const std::string& id : ids) {
    // As in takeFromOtherConsumers, dropPending advances the iterator, so the loop must not.
    for (auto cit = g.consumers.begin(); cit != g.consumers.end();) {
      bool taken = false;
      if (base::Status st = dropPending(key, name, g, e, cit, id, &taken); !st.ok()) {
        reduceTo(e, previous);
        r.status = st;
        return r;
      }
      if (taken) r.value.push_back(id);
    }
  }
  // When no id matched, nothing changed, so the stream is not marked as modified.
  if (!r.value.empty()) {
    db_.modifiedHeaderOnly(key, e);
    reduceTo(e, previous);
  }
  return r;
}

// Moves each id from its present owner to the consumer if it has been idle for at least min_idle.
// Ids pending nowhere are skipped silently. Entries whose value is gone are not handed over but
// dropped and reported as deleted.
StoreResult<ClaimResult> StreamStore::Claim(const std::string& key, const std::string& name,
                                            const std::string& consumer, int64_t min_idle,
                                            bool just_ids, const std::vector<std::string>& ids) {
  StoreResult<ClaimResult> r;
  GroupLookup gl = group(key, name);
  r.events = gl.events;
  if (!gl.status.ok()) {
    r.status = gl.status;
    return r;
  }
  StreamEntry& e = *gl.entry;
  StreamGroup& g = *gl.group;
  const int64_t now = NowMillis();
  const int64_t previous = e.MemoryCost();
  for (const std::string& id : ids) {
    for (auto cit = g.consumers.begin(); cit != g.consumers.end(); ++cit) {
      PendingEntry* held = findInPEL(cit->second, id);
      if (!held) continue;
      // An id has one owner, so a too recent delivery ends the search for it. With min_idle 5000
      // and a delivery 3000 ms ago, the entry stays with its owner.
      if (now - held->lastDelivery < min_idle) break;
      PendingEntry p;
      removeFromPEL(cit->second, id, &p);
      // Copied because the erase below destroys the key it comes from, and the disk delete still
      // needs the name.
      const std::string owner = cit->first;
      // If the consumer claims its own last entry, it is erased here and created again below, and
      // the two cost changes cancel out. The iterator is dead after the erase, which is why every
      // path from here leaves the inner loop.
      if (cit->second.empty()) {
        e.addCost(-ConsumerCost(owner));
        g.consumers.erase(cit);
      }
      p.lastDelivery = now;
      if (!just_ids) ++p.deliveries;
      // The old key goes before the new one is written. When owner and claimer are the same
      // consumer both are the same key, and the reverse order would delete the fresh record.
      if (base::Status st = deletePelKeyOnDisk(key, name, owner, id); !st.ok()) {
        syncEntryMemoryUsage(e, previous);
        r.status = st;
        return r;
      }
      if (p.held()) {
        auto [mine, created] = g.consumers.try_emplace(consumer);
        if (created) e.addCost(ConsumerCost(consumer));
        if (base::Status st = emitPending(key, name, consumer, p); !st.ok()) {
          syncEntryMemoryUsage(e, previous);
          r.status = st;
          return r;
        }
        // The reply copies the value before the next line moves the entry away. The entry's own
        // cost stays charged, since it only changes lists.
        r.value.claimed.push_back(StreamReadEntry{replyId(id), p.value});
        insertSortedIntoPEL(mine->second, std::move(p));
      } else {
        e.addCost(-PendingEntryCost(p));
        r.value.deleted.push_back(StreamReadEntry{replyId(id), nullptr});
      }
      break;
    }
  }
  syncEntryMemoryUsage(e, previous);
  return r;
}

// Finds idle entries of all consumers from start onwards and passes their ids to Claim. The cursor
// is the id where the next call should go on, or 0-0 when no further row was found.
StoreResult<ClaimResult> StreamStore::AutoClaim(const std::string& key, const std::string& name,
                                                const std::string& consumer, int64_t min_idle,
                                                int64_t count, const std::string& start,
                                                bool just_ids) {
  StoreResult<ClaimResult> r;
  if (count < 0) count = 0;
  // Asks for one row more than wanted to learn whether anything follows. With count 2 and three
  // matches, want is 3, the third id becomes the cursor and two are claimed. INT64_MAX is kept as
  // it is, since adding one would overflow.
  const int64_t want = count == INT64_MAX ? count : count + 1;
  auto pending = PendingExtended(key, name, "", start, "+", want, min_idle);
  r.events = pending.events;
  if (!pending.ok()) {
    r.status = pending.status;
    return r;
  }
  std::vector<StreamPendingExtendedEntry>& rows = pending.value;
  std::string cursor = "0-0";
  if (static_cast<int64_t>(rows.size()) == want && want > count) {
    cursor = rows.back().Id;
    rows.pop_back();
  }
  std::vector<std::string> ids;
  for (const StreamPendingExtendedEntry& row : rows) {
    // PendingExtended returns ids in reply form, while Claim looks them up in disk form.
    auto disk = StreamIdToDiskStreamId(row.Id);
    if (!disk.ok()) {
      r.status = disk.error();
      return r;
    }
    ids.push_back(std::move(*disk));
  }
  r = Claim(key, name, consumer, min_idle, just_ids, ids);
  // Set after the call because the assignment from Claim replaces the whole result.
  r.value.cursor = std::move(cursor);
  return r;
}

namespace {
// Points into the group's map and lists without copying, so rows are valid only while no consumer
// or pending entry is added or removed.
struct Row {
  const PendingEntry* p;
  const std::string* consumer;
};
std::vector<Row> joinedRows(const StreamGroup& g) {
  std::vector<Row> rows;
  for (const auto& [name, list] : g.consumers) {
    for (const PendingEntry& p : list) rows.push_back(Row{&p, &name});
  }
  // Each list is sorted but their concatenation is not: 1-0, 4-0 followed by 2-0 must become 1-0,
  // 2-0, 4-0, because PendingExtended does a binary search over the rows.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.p->id < b.p->id; });
  return rows;
}
}  // namespace

// Needs only the ends and sizes of the sorted lists. Consumers holding {1-0, 4-0} and {2-0, 9-0}
// give a total of 4, first 1-0 and last 9-0. Consumers with nothing pending are left out.
StoreResult<PendingSummaryResult> StreamStore::PendingSummary(const std::string& key,
                                                              const std::string& name) {
  StoreResult<PendingSummaryResult> r;
  GroupLookup gl = group(key, name);
  r.events = gl.events;
  if (!gl.status.ok()) {
    r.status = gl.status;
    return r;
  }
  const std::string* first = nullptr;
  const std::string* last = nullptr;
  for (const auto& [consumer, list] : gl.group->consumers) {
    if (list.empty()) continue;
    r.value.total += static_cast<int64_t>(list.size());
    if (!first || list.front().id < *first) first = &list.front().id;
    if (!last || list.back().id > *last) last = &list.back().id;
    r.value.consumers.emplace_back(consumer, static_cast<int64_t>(list.size()));
  }
  // Also guards the lines below, as first and last are still null when every list is empty.
  if (r.value.total == 0) {
    r.value.consumers.clear();
    return r;
  }
  r.value.first = replyId(*first);
  r.value.last = replyId(*last);
  return r;
}

// Lists pending entries in id order between start and end, both included, for one consumer or,
// with an empty name, for the whole group. Start and end are compared with stored ids, so they
// must be in disk form unless they are "-" and "+". A negative count means no limit.
StoreResult<std::vector<StreamPendingExtendedEntry>> StreamStore::PendingExtended(
    const std::string& key, const std::string& name, const std::string& consumer,
    const std::string& start, const std::string& end, int64_t count, int64_t min_idle) {
  StoreResult<std::vector<StreamPendingExtendedEntry>> r;
  GroupLookup gl = group(key, name);
  r.events = gl.events;
  if (!gl.status.ok()) {
    r.status = gl.status;
    return r;
  }
  const int64_t now = NowMillis();
  std::vector<Row> rows;
  if (!consumer.empty()) {
    auto cit = gl.group->consumers.find(consumer);
    if (cit != gl.group->consumers.end()) {
      for (const PendingEntry& p : cit->second) rows.push_back(Row{&p, &cit->first});
    }
  } else {
    rows = joinedRows(*gl.group);
  }
  // Must come before the bounds are set, since front and back need at least one row.
  if (rows.empty()) return r;
  const std::string& lo = start == "-" ? rows.front().p->id : start;
  const std::string& hi = end == "+" ? rows.back().p->id : end;
  // Rows are in id order: the walk starts at the first row not below the start and ends at
  // the first row past the end.
  auto it = std::lower_bound(rows.begin(), rows.end(), lo,
                             [](const Row& row, const std::string& v) { return row.p->id < v; });
  for (; it != rows.end(); ++it) {
    if (count >= 0 && static_cast<int64_t>(r.value.size()) >= count) break;
    if (it->p->id > hi) break;
    // If the clock has gone back since the delivery, the difference is negative and is shown as 0.
    int64_t idle = now - it->p->lastDelivery;
    if (idle < 0) idle = 0;
    // Rows that are not idle enough do not use up the count. With count 2, min_idle 500 and idle
    // times 10, 900 and 800, the second and third rows are returned.
    if (idle < min_idle) continue;
    r.value.push_back(StreamPendingExtendedEntry{replyId(it->p->id), *it->consumer,
                                                 it->p->deliveries, idle, it->p->lastDelivery});
  }
  return r;
}

StoreResult<std::vector<ConsumerInfo>> StreamStore::InfoConsumers(const std::string& key,
                                                                  const std::string& name) {
  StoreResult<std::vector<ConsumerInfo>> r;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  if (!l.status.ok()) {
    r.status = l.status;
    return r;
  }
  if (!l.entry) {
    r.status = err(kXGroupNoKey);
    return r;
  }
  auto git = l.entry->Value().groups.find(name);
  if (git == l.entry->Value().groups.end()) return r;
  // Read once so that the idle times of all consumers refer to the same moment.
  const int64_t now = NowMillis();
  for (const auto& [consumer, list] : git->second.consumers) {
    r.value.push_back(git->second.consumerInfo(consumer, now));
  }
  return r;
}

StoreResult<std::vector<GroupInfo>> StreamStore::InfoGroups(const std::string& key) {
  StoreResult<std::vector<GroupInfo>> r;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  if (!l.status.ok()) {
    r.status = l.status;
    return r;
  }
  if (!l.entry) {
    r.status = err(kXInfoGroupsNoKey);
    return r;
  }
  for (const auto& [name, g] : l.entry->Value().groups) {
    GroupInfo gi;
    // The group's figures are worked out against the stream's total of added entries. The first
    // group that fails ends the call, with the earlier ones still in the value.
    if (base::Status st = g.Info(name, l.entry->Value().entriesAdded, &gi); !st.ok()) {
      r.status = st;
      return r;
    }
    r.value.push_back(std::move(gi));
  }
  return r;
}

StoreResult<StreamInfo> StreamStore::InfoStream(const std::string& key) {
  StoreResult<StreamInfo> r;
  Lookup<StreamEntry> l = entry(key);
  r.events = l.events;
  if (!l.status.ok()) {
    r.status = l.status;
    return r;
  }
  if (!l.entry) {
    r.status = err(kXInfoNoKey);
    return r;
  }
  const Stream& s = l.entry->Value();
  r.value.Length = s.len;
  r.value.EntriesAdded = s.entriesAdded;
  r.value.LastGeneratedId = FormatStreamId(s.lastWriteTime, s.lastWriteSequence);
  auto md = DiskStreamIdToResponseStreamId(s.maxDeletedStreamId);
  if (!md.ok()) {
    r.status = md.error();
    r.events = 0;
    return r;
  }
  r.value.MaxDeletedEntryId = std::move(*md);
  for (const auto& [name, g] : s.groups) {
    GroupInfo gi;
    if (base::Status st = g.Info(name, s.entriesAdded, &gi); !st.ok()) {
      r.status = st;
      return r;
    }
    r.value.Groups.push_back(std::move(gi));
  }
  return r;
}

// Installs a whole pending list for a consumer the group does not have yet. Name, consumer and
// field lengths and the duplicate check all come before the first change, so a refused call leaves
// the group as it was.
StoreResult<NoValue> StreamStore::SetPendingEntriesList(const std::string& key,
                                                        const std::string& name,
                                                        const std::string& consumer,
                                                        std::vector<PendingEntry> entries) {
  StoreResult<NoValue> r;
  if (name.size() > kMaxStreamStringLen) {
    r.status = nameTooLong("group", name.size());
    return r;
  }
  if (consumer.size() > kMaxStreamStringLen) {
    r.status = nameTooLong("consumer", consumer.size());
    return r;
  }
  for (const PendingEntry& p : entries) {
    if (!p.value) continue;
    for (const std::string& s : *p.value) {
      if (s.size() > kMaxStreamStringLen) {
        r.status = StreamFieldTooLong(s.size());
        return r;
      }
    }
  }
  GroupLookup gl = group(key, name);
  r.events = gl.events;
  if (!gl.status.ok()) {
    r.status = gl.status;
    return r;
  }
  if (gl.group->consumers.contains(consumer)) {
    r.status =
        base::Error(streamtext::Cat("duplicate consumer '", consumer, "' for group '", name, "'"));
    return r;
  }
  StreamEntry& e = *gl.entry;
  const int64_t previous = e.MemoryCost();
  // The caller may pass entries in any order, but the other methods search these lists by id and
  // take front and back as lowest and highest.
  std::sort(entries.begin(), entries.end(),
            [](const PendingEntry& a, const PendingEntry& b) { return a.id < b.id; });
  e.addCost(ConsumerCost(consumer));
  for (PendingEntry& p : entries) {
    // An empty value is stored as no value at all. This happens before the cost is added, so the
    // charge matches what is kept.
    if (p.value && p.value->empty()) p.value.reset();
    e.addCost(PendingEntryCost(p));
  }
  PendingList& list = gl.group->consumers.emplace(consumer, std::move(entries)).first->second;
  // Walks the stored list because entries was moved from just above.
  for (const PendingEntry& p : list) {
    if (base::Status st = emitPending(key, name, consumer, p); !st.ok()) {
      syncEntryMemoryUsage(e, previous);
      r.status = st;
      return r;
    }
  }
  syncEntryMemoryUsage(e, previous);
  return r;
}

}  // namespace kv::store
