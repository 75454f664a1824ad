// The two interfaces through which the keyspace talks to the persistence layer: it sends every
// change as update records through PersistentStorage and reads stored keys back through
// PersistenceView. NopPersistence and NopPersistenceView serve a keyspace without persistence.
//
// Implementations must accept calls from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kv/disk/database.h"
#include "kv/record/record.h"
#include "kv/shared/record/field.h"

namespace kv::store {

class PersistentStorage {
 public:
  virtual ~PersistentStorage() = default;
  // Sequence of the last update accepted.
  virtual uint64_t EnqueueSequence() = 0;
  // Takes ownership of one update and returns its sequence number; may wait while the queue
  // behind it is full.
  virtual uint64_t Write(shared::record::Field update) = 0;
  // Write of an update the caller leaves moved from: a storage that keeps it takes it from the
  // caller's variable directly.
  virtual uint64_t WriteFrom(shared::record::Field& update) { return Write(std::move(update)); }
  // Sequence of the last update that reached the disk.
  virtual uint64_t WriteSequence() = 0;
  // Whether the updates' contents are read. A storage that only numbers them returns false;
  // the keyspace then hands it Count instead of building each record.
  virtual bool ReadsUpdates() const { return true; }
  // Numbers one update without its record, as Write would; returns its sequence number. Called
  // only when ReadsUpdates() is false.
  virtual uint64_t Count() { return EnqueueSequence(); }
  // Whether a resident key's value may stay behind its entry until the entry leaves memory,
  // where it is queued whole (RedisDB::dropResident, EvictAll): a string's main value
  // (Entry::header_behind), the entries of a stream created meanwhile, which it keeps in its
  // resident log (StreamEntry::resident), and the fields of a collection created meanwhile
  // (Entry::fields_behind). So for a storage whose disk nothing keeps beyond the
  // process (the store in memory), that serves a resident key only as the place to drop it to,
  // and where nothing reads the updates one by one. The disk's own readers of such a key read
  // its kind and expiry, which stay as stored (Entry::stored_expiring); an index fill reads its
  // value (a hash's fields, the stream's entries) from the keyspace.
  virtual bool KeepsValuesBehind() const { return false; }
  // Whether a resident key may hold values behind its entry now: what stayed behind before a
  // reader began taking every update stays behind until it is written again or leaves memory,
  // so this stays true for the store in memory while KeepsValuesBehind turns false.
  virtual bool MayHoldValuesBehind() const { return KeepsValuesBehind(); }
  // An update to fill and hand to Write. A storage may hand back one whose strings keep the
  // room of an update written before, so that a writer under its keys' locks allocates nothing
  // for it; assigning to its members keeps that room.
  virtual shared::record::Field Recycled() { return {}; }
  // Inside a group: the update the next Write would stage, to fill in place (key, field and
  // value; the rest starts cleared) and hand over with WriteStaged. Its strings keep the room of
  // an update written before. nullptr when the storage stages nothing for this thread now: fill
  // a Recycled update and Write it instead.
  virtual shared::record::Field* Staged() { return nullptr; }
  virtual void WriteStaged() {}
  // Groups the updates this thread writes until EndGroup into one step of the queue, numbered
  // together in the order written (one command), so that the disk store gets all of them or
  // none. Within a group Write returns 0: the sequences are assigned when the staged updates
  // join the queue, at EndGroup or earlier when the thread's own reads, tasks or waits need
  // them there first, or when the group has grown to a full batch. Whether a group began
  // (false: the updates go one by one, and EndGroup must not be called). Groups nest.
  virtual bool BeginGroup() { return false; }
  virtual void EndGroup() {}
  // Inside a group: what this thread staged so far joins the queue now as one step (its
  // WhenSequenced functions get that step's sequence); the group stays open for later writes.
  // For writes made while the keys' locks are released, which must be queued before another
  // thread may act on those keys. Nothing outside a group.
  virtual void SettleGroup() {}
  // The steps this thread has numbered and not yet queued (under deferred queueing, or left for
  // the end of its pipelined batch) join the queue now; what its open group staged stays
  // staged. For a thread about to wait for WriteSequence, which those steps would hold back.
  virtual void JoinNumbered() {}
  // After a Write that returned 0 inside a group: keeps fn and calls it on this thread with the
  // sequence of the last update of the step once the staged updates have joined the queue.
  // False outside a group (fn is dropped).
  virtual bool WhenSequenced(std::function<void(uint64_t seq)> fn) {
    (void)fn;
    return false;
  }
  // Inside a group, with the key's write lock held: the key's resident entry, whose place for
  // the queued sequence is `at` (Entry::queued_slot), is what this thread writes of the key.
  // The key's updates the group staged last (those after any other key's) are stamped there as
  // they are numbered (Field::queued_at). Once the entry holds a sequence (its first such
  // update marks the key as any other), the queue may keep no mark of the key for them:
  // whoever reads the key from the disk while it is resident waits for the entry's sequence too.
  // Nothing outside a group. A write whose records follow its entry's modification calls it
  // after them (RedisDB::stampWrites).
  virtual void StampKey(std::string_view key, std::atomic<uint32_t>* at) {
    (void)key;
    (void)at;
  }
  // An entry that leaves the keyspace with a stamped update unwritten hands its sequence here
  // (the key and the sequence RedisDB::QueuedSequence reads from it), so that whoever reads the
  // key back from the disk waits for that update. Under the key's lock.
  virtual void KeepMark(std::string_view key, uint64_t seq) {
    (void)key;
    (void)seq;
  }
  // The entry whose place is `at` leaves the keyspace: this thread's updates staged and not yet
  // numbered no longer stamp it. nullptr: every entry leaves (the keyspace is emptied).
  virtual void ForgetStamp(const std::atomic<uint32_t>* at) { (void)at; }
  // Inside a group: visits the updates this thread has staged and not yet numbered, in the
  // order written. A reader of the disk store inside the same command (a script or a
  // transaction) finds none of them there: they reach the disk only after the group ends.
  // Nothing outside a group.
  virtual void ForEachStaged(const std::function<void(const shared::record::Field&)>& fn) {
    (void)fn;
  }
};

// Writes the update `fill` fills in: in the slot the storage stages for this thread, or else in
// a Recycled update. Both keep the room of updates written before, so that a writer under its
// keys' locks neither allocates nor moves the update's strings.
template <typename Fill>
void WriteFilled(PersistentStorage& storage, Fill&& fill) {
  if (shared::record::Field* staged = storage.Staged()) {
    fill(*staged);
    storage.WriteStaged();
  } else {
    shared::record::Field f = storage.Recycled();
    fill(f);
    storage.WriteFrom(f);
  }
}

// The sequence a writer records for an update whose sequence is not known yet (staged in a
// group); it compares above every assigned sequence, so nothing waiting for it counts it as
// written.
inline constexpr uint64_t kPendingSequence = ~uint64_t{0};

// A group of updates (PersistentStorage::BeginGroup) for the scope's lifetime. The caller holds
// the write locks of every key the group updates until the scope ends.
class WriteGroup {
 public:
  explicit WriteGroup(PersistentStorage& s) : s_(s), began_(s.BeginGroup()) {}
  ~WriteGroup() {
    if (began_) s_.EndGroup();
  }
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;

 private:
  PersistentStorage& s_;
  bool began_;
};

class PersistenceView {
 public:
  virtual ~PersistenceView() = default;
  // The whole stored key; nullopt when it is not stored.
  virtual base::Result<std::optional<record::Record>> Load(std::string_view key) = 0;
  // Whether the key is stored, without reading it; an update not yet written counts (a queued
  // deletion makes the key absent).
  virtual base::Result<bool> Exists(std::string_view key) = 0;
  virtual base::Result<std::optional<std::string>> LoadField(std::string_view key,
                                                             std::string_view field) = 0;
  // Calls the visitor with one stored field value; whether the field was found.
  virtual base::Result<bool> ViewField(
      std::string_view key, std::string_view field,
      const std::function<base::Status(std::string_view value)>& visitor) = 0;
  virtual base::Status ViewFields(
      std::string_view key, const std::vector<std::string>& fields,
      const std::function<base::Status(int index, std::string_view value)>& visitor) = 0;
  // A range of a key's stored fields (kv/disk/database.h): the disk reads of value kinds that
  // keep their entries on disk, such as stream entries between two identifiers.
  virtual base::Result<disk::LoadedFields> LoadFields(std::string_view key,
                                                      const disk::FieldLoadOptions& opts) = 0;
};

class NopPersistence final : public PersistentStorage {
 public:
  uint64_t EnqueueSequence() override { return 0; }
  uint64_t Write(shared::record::Field) override { return 0; }
  uint64_t WriteFrom(shared::record::Field&) override { return 0; }
  uint64_t WriteSequence() override { return 0; }
  bool ReadsUpdates() const override { return false; }
  uint64_t Count() override { return 0; }
};

class NopPersistenceView final : public PersistenceView {
 public:
  base::Result<std::optional<record::Record>> Load(std::string_view) override {
    return std::optional<record::Record>();
  }
  base::Result<bool> Exists(std::string_view) override { return false; }
  base::Result<std::optional<std::string>> LoadField(std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  base::Result<bool> ViewField(std::string_view, std::string_view,
                               const std::function<base::Status(std::string_view)>&) override {
    return false;
  }
  base::Status ViewFields(std::string_view, const std::vector<std::string>&,
                          const std::function<base::Status(int, std::string_view)>&) override {
    return base::Ok();
  }
  base::Result<disk::LoadedFields> LoadFields(std::string_view,
                                              const disk::FieldLoadOptions& o) override {
    if (o.Reverse && o.Start.empty()) return disk::ErrReverseFromEnd();
    return disk::LoadedFields{};
  }
};

}  // namespace kv::store
