/*
 * Runs the set operations over the keyspace: look the key up, act on the SetEntry, then settle
 * memory and disk records. A lookup ends in an error status, a null entry for an absent key, or an
 * entry, and the methods test for these in that order. Changing methods take MemoryCost before and
 * after the change and charge the difference, then mark the header modified and queue member
 * records unless the database says the fields stay behind. The algebra works on copies or on
 * shared references, leaving the stored sets unchanged.
 */
#include "kv/store/set_store.h"

#include <algorithm>
#include <utility>

#include "kv/store/encoding.h"
#include "kv/store/hyperloglog.h"

namespace kv::store {

StoreResult<std::shared_ptr<SetEntry>> SetStore::Get(const std::string& key) {
  auto l = entry(key);
  return {std::move(l.entry), l.events, std::move(l.status)};
}

StoreResult<int64_t> SetStore::Add(const std::string& key, std::span<const std::string> members) {
  // Checking every size before the lookup means that one oversized member fails the whole call
  // with nothing created or added. It also puts the size error ahead of the wrong-kind error.
  for (const std::string& m : members) {
    if (auto st = db_.checkFieldValueSize(m, 0); !st.ok()) return {0, 0, st};
  }
  auto l = EnsureEntry<SetEntry>(db_, key);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  SetEntry& e = *l.entry;
  const bool behind = db_.fieldsStayBehind(key, e, IsKeyCreated(l.events));
  // Taken before the loop because the hash table estimate grows along with the members. Adding "a"
  // to an empty set goes from 32 + 48 = 80 to 32 + 48 + 8 + 17 = 105, so 25 is charged.
  const int64_t before = e.MemoryCost();
  int64_t added = 0;
  for (const std::string& m : members) {
    // A member the set holds already has its record on disk or queued (or kept behind).
    if (!e.add(m)) continue;
    ++added;
    if (!behind) writeCollectionField(key, m, {}, db_.persistence());
  }
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modifiedHeaderOnly(key, e);
  return {added, l.events, {}};
}

StoreResult<int64_t> SetStore::Cardinality(const std::string& key) {
  auto l = entry(key);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry) return {0, l.events, {}};
  return {static_cast<int64_t>(l.entry->Value().size()), 0, {}};
}

StoreResult<bool> SetStore::IsMember(const std::string& key, std::string_view member) {
  auto l = entry(key);
  if (!l.status.ok()) return {false, 0, std::move(l.status)};
  if (!l.entry) return {false, l.events, {}};
  return {l.entry->contains(member), 0, {}};
}

StoreResult<std::vector<bool>> SetStore::AreMembers(const std::string& key,
                                                    std::span<const std::string> members) {
  auto l = entry(key);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  // One answer per position, so repeated names are answered repeatedly and an absent key still
  // gives a full-length vector of false.
  std::vector<bool> out(members.size(), false);
  if (!l.entry) return {std::move(out), l.events, {}};
  for (size_t i = 0; i < members.size(); ++i) out[i] = l.entry->Value().contains(members[i]);
  return {std::move(out), 0, {}};
}

StoreResult<std::vector<std::string>> SetStore::Members(const std::string& key) {
  auto l = entry(key);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{}, l.events, {}};
  const SetMembers& s = l.entry->Value();
  return {std::vector<std::string>(s.begin(), s.end()), 0, {}};
}

StoreResult<int64_t> SetStore::Remove(const std::string& key,
                                      std::span<const std::string> members) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry || l.entry->Value().empty()) return {0, l.events, {}};
  SetEntry& e = *l.entry;
  const int64_t before = e.MemoryCost();
  int64_t removed = 0;
  for (const std::string& m : members) {
    if (e.remove(m)) ++removed;
  }
  // Settled before the emptiness test, so the account already matches the shrunken entry if
  // deleteEntry runs next.
  ChargeDifference(db_, before, e.MemoryCost());
  if (e.Value().empty()) {
    db_.deleteEntry(key, l.entry);
    return {removed, kKeyDeleted, {}};
  }
  db_.modifiedHeaderOnly(key, e);
  if (db_.fieldsStayBehind(key, e)) return {removed, 0, {}};
  // Goes by the names given, not by what was removed: removing "a" and "zz" from {"a", "b"}
  // returns 1 but queues deletes for both.
  for (const std::string& m : members) deleteCollectionValue(key, m, db_.persistence());
  return {removed, 0, {}};
}

StoreResult<std::vector<std::string>> SetStore::PopRandomMembers(const std::string& key,
                                                                 int64_t count) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry || count <= 0) return {{}, l.events, {}};
  SetEntry& e = *l.entry;
  // The count <= 0 return above keeps a negative count out of this cast, which would turn it into
  // a huge size. A count of 10 on two members gives n = 2, so the walk below stays within the set.
  const size_t n = static_cast<size_t>(std::min<int64_t>(count, e.Value().size()));
  std::vector<std::string> taken;
  taken.reserve(n);
  // Copies the members first and removes them later, so nothing is erased under the iterator and
  // the returned strings outlive the entry.
  for (auto it = e.Value().begin(); taken.size() < n; ++it) taken.push_back(*it);
  if (n == e.Value().size()) {
    // Everything goes: the key delete record alone erases every member record.
    db_.deleteEntry(key, l.entry);
    return {std::move(taken), kKeyDeleted, {}};
  }
  const int64_t before = e.MemoryCost();
  for (const std::string& m : taken) e.remove(m);
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modifiedHeaderOnly(key, e);
  if (!db_.fieldsStayBehind(key, e)) {
    for (const std::string& m : taken) deleteCollectionValue(key, m, db_.persistence());
  }
  return {std::move(taken), 0, {}};
}

StoreResult<SetStore::MoveEvents> SetStore::Move(const std::string& source,
                                                 const std::string& destination,
                                                 const std::string& member) {
  auto src = entry(source, true);
  if (!src.status.ok()) return {{}, 0, std::move(src.status)};
  // Both lookups finish before anything changes, so an error on either key leaves both sets as
  // they were.
  auto dst = entry(destination, true);
  MoveEvents out;
  out.source = src.events;
  if (!dst.status.ok()) return {out, 0, std::move(dst.status)};
  out.destination = dst.events;
  if (!src.entry || !src.entry->Value().contains(member)) return {out, 0, {}};
  out.moved = true;
  // Without this case, moving the only member of a set onto its own key would empty the source
  // below and delete the key.
  if (source == destination) {
    // Taken out and put back: the set keeps every member and stays in place.
    db_.modifiedHeaderOnly(source, *src.entry);
    return {out, 0, {}};
  }
  std::shared_ptr<SetEntry> d = dst.entry;
  if (!d) {
    d = std::make_shared<SetEntry>();
    db_.setNewEntryTransient(destination, d);
    db_.keepFieldsBehind(*d);
    // Or-ed in, so the events of the lookup are kept beside the creation.
    out.destination |= kKeyCreated;
  }
  SetEntry& s = *src.entry;
  const int64_t before = s.MemoryCost();
  s.remove(member);
  ChargeDifference(db_, before, s.MemoryCost());
  if (s.Value().empty()) {
    db_.deleteEntry(source, src.entry);
    out.source |= kKeyDeleted;
  } else {
    db_.modifiedHeaderOnly(source, s);
    if (!db_.fieldsStayBehind(source, s)) deleteCollectionValue(source, member, db_.persistence());
  }
  const bool behind = db_.fieldsStayBehind(destination, *d);
  const int64_t dbefore = d->MemoryCost();
  // The destination may already hold the member. Then it gets no charge and no field record, yet
  // the member has left the source and moved stays true.
  if (d->add(member)) {
    ChargeDifference(db_, dbefore, d->MemoryCost());
    if (!behind) writeCollectionField(destination, member, {}, db_.persistence());
  }
  db_.modifiedHeaderOnly(destination, *d);
  return {out, 0, {}};
}

KeyEvents SetStore::Overwrite(const std::string& key, SetMembers members) {
  auto e = std::make_shared<SetEntry>(std::move(members));
  auto [old, ev] = db_.setOrOverwriteEntry(key, e);
  // Passes on only the created bit; any other event of the overwrite is dropped here.
  return ev & kKeyCreated;
}

// Stops at the first failing lookup, when out may be partly filled, so callers use it only on
// success. The shared pointers keep the sets alive while they are counted, and a key named twice
// appears twice.
OpStatus SetStore::existing(std::span<const std::string> keys,
                            std::vector<std::shared_ptr<SetEntry>>* out) {
  out->reserve(keys.size());
  for (const std::string& k : keys) {
    auto l = entry(k);
    if (!l.status.ok()) return std::move(l.status);
    if (l.entry) out->push_back(std::move(l.entry));
  }
  return {};
}

StoreResult<SetMembers> SetStore::Intersection(const std::string& first,
                                               std::span<const std::string> others) {
  auto f = entry(first);
  if (!f.status.ok()) return {{}, 0, std::move(f.status)};
  if (!f.entry || f.entry->Value().empty()) return {};
  // A copy that only shrinks: {a, b, c} against {a, b} leaves {a, b}, then against {b, c} leaves
  // {b}. Once the result is empty the remaining keys are not looked up, so their kinds go
  // unchecked.
  SetMembers result = f.entry->Value();
  for (const std::string& k : others) {
    auto l = entry(k);
    if (!l.status.ok()) return {{}, 0, std::move(l.status)};
    if (!l.entry || l.entry->Value().empty()) return {};
    const SetMembers& s = l.entry->Value();
    absl::erase_if(result, [&s](const std::string& m) { return !s.contains(m); });
    if (result.empty()) return {};
  }
  return {std::move(result), 0, {}};
}

StoreResult<SetMembers> SetStore::Union(std::span<const std::string> keys) {
  SetMembers result;
  for (const std::string& k : keys) {
    auto l = entry(k);
    if (!l.status.ok()) return {{}, 0, std::move(l.status)};
    if (l.entry) result.insert(l.entry->Value().begin(), l.entry->Value().end());
  }
  return {std::move(result), 0, {}};
}

StoreResult<SetMembers> SetStore::Diff(const std::string& first,
                                       std::span<const std::string> others) {
  auto f = entry(first);
  if (!f.status.ok()) return {{}, 0, std::move(f.status)};
  if (!f.entry || f.entry->Value().empty()) return {};
  // Being a copy, it can be erased from while a stored set is walked, even when first is also
  // named among others.
  SetMembers result = f.entry->Value();
  for (const std::string& k : others) {
    auto l = entry(k);
    if (!l.status.ok()) return {{}, 0, std::move(l.status)};
    if (!l.entry) continue;
    for (const std::string& m : l.entry->Value()) result.erase(m);
  }
  return {std::move(result), 0, {}};
}

StoreResult<int64_t> SetStore::DiffCardinality(const std::string& first,
                                               std::span<const std::string> others, int64_t limit) {
  auto f = entry(first);
  if (!f.status.ok()) return {0, 0, std::move(f.status)};
  std::vector<std::shared_ptr<SetEntry>> rest;
  // Done before the test for an absent first key, so a wrong kind among the others is reported
  // even when the answer would be 0.
  if (auto st = existing(others, &rest); !st.ok()) return {0, 0, std::move(st)};
  if (!f.entry) return {};
  // Members of the others, overlaps counted repeatedly. With 100 members in first, no tighter
  // limit and two others of 10 each, 20 * 8 = 160 is below 100 * 2 = 200 and the scratch union is
  // built. A limit of 50 lowers the right side to 100, and members are probed one by one. With no
  // others both sides are 0, so the probing branch counts the members of first up to the limit.
  int64_t total = 0;
  for (const auto& s : rest) total += static_cast<int64_t>(s->Value().size());
  const SetMembers& a = f.entry->Value();
  const int64_t first_size = static_cast<int64_t>(a.size());
  int64_t count = 0;
  // One scratch union when the others are small next to the members to probe; otherwise each
  // member is probed against the others in turn.
  if (static_cast<__int128>(total) * 8 <
      static_cast<__int128>(std::min(limit, first_size)) * static_cast<int64_t>(rest.size())) {
    // Holds views into the strings of the stored sets, which rest keeps alive; those sets must not
    // change while it is in use.
    absl::flat_hash_set<absl::string_view> scratch;
    scratch.reserve(static_cast<size_t>(total));
    for (const auto& s : rest) {
      for (const std::string& m : s->Value()) scratch.insert(m);
    }
    for (const std::string& m : a) {
      if (count >= limit) break;
      if (!scratch.contains(m)) ++count;
    }
  } else {
    for (const std::string& m : a) {
      if (count >= limit) break;
      bool held = false;
      for (const auto& s : rest) {
        if (s->Value().contains(m)) {
          held = true;
          break;
        }
      }
      if (!held) ++count;
    }
  }
  return {count, 0, {}};
}

StoreResult<int64_t> SetStore::UnionCardinality(std::span<const std::string> keys, int64_t limit) {
  std::vector<std::shared_ptr<SetEntry>> sets;
  if (auto st = existing(keys, &sets); !st.ok()) return {0, 0, std::move(st)};
  absl::flat_hash_set<absl::string_view> scratch;
  for (const auto& s : sets) {
    for (const std::string& m : s->Value()) scratch.insert(m);
    // Tested after each whole set, so scratch may pass the limit; returning limit itself hides the
    // excess. For {a, b} and {b, c} with limit 2, the first set already settles it.
    if (static_cast<int64_t>(scratch.size()) >= limit) return {limit, 0, {}};
  }
  return {static_cast<int64_t>(scratch.size()), 0, {}};
}

StoreResult<int64_t> SetStore::ApproxUnionCardinality(std::span<const std::string> keys,
                                                      int64_t limit) {
  std::vector<std::shared_ptr<SetEntry>> sets;
  if (auto st = existing(keys, &sets); !st.ok()) return {0, 0, std::move(st)};
  HllHdr hll;
  // The first estimate waits for limit additions, since fewer additions cannot hold that many
  // distinct members. Repeats across sets count as additions too.
  int64_t check_at = limit, additions = 0;
  for (const auto& s : sets) {
    for (const std::string& m : s->Value()) {
      if (auto r = hll.Add(m); !r.ok()) return {0, 0, r.error()};
      if (++additions < check_at) continue;
      auto est = hll.Count();
      if (!est.ok()) return {0, 0, est.error()};
      if (*est >= limit) return {limit, 0, {}};
      // Spaces the estimates out: by the distance still missing, but at least 1024 additions. With
      // limit 5000 and an estimate of 4200 after 5000 additions, 800 are missing, so the next
      // check comes at 6024.
      check_at = additions + std::max<int64_t>(limit - *est, 1024);
    }
  }
  auto est = hll.Count();
  if (!est.ok()) return {0, 0, est.error()};
  // The last estimate can exceed the limit, since members added after the last check were not
  // compared with it.
  return {std::min(*est, limit), 0, {}};
}

}  // namespace kv::store
