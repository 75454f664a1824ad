// ListStore is the typed store of list values: every read and change of a list key by the list
// commands, RESTORE and the value reader goes through it. Each operation runs the common store
// steps (size limits before anything changes, lookup with WRONGTYPE for another kind, the
// change, the memory charge of the difference, one main value record through `modified`, one
// field record per touched item, deletion of an emptied key) and reports what it did to the key
// as KeyEvents.
//
// Records: each item is a field record named by its 8-byte score. A change writes or deletes
// only the records of the items it touches; the whole list is rewritten (key delete record,
// main value, every item) only when the scores are renumbered or when that writes less than
// item-by-item records would.
//
// A ListStore holds only its database and is cheap to make. It takes no locks: callers run
// reads under the key's read lock and every other operation under its write lock (which also
// covers the callbacks of popNInto and the reading of the deque that Get returns).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kv/store/list_entry.h"
#include "kv/store/redis_db.h"
#include "kv/store/store_frame.h"

namespace kv::store {

// The directions of Insert.
inline constexpr int kListInsertBefore = 0;
inline constexpr int kListInsertAfter = 1;

class ListStore {
 public:
  explicit ListStore(RedisDB& db) : db_(db) {}

  struct PushResult {
    int64_t length = 0;
    bool existed = false;  // whether the key held a list before the push
  };
  struct PopResult {
    std::string value;
    bool popped = false;
  };
  struct PopManyResult {
    int64_t count = 0;
    bool existed = false;
  };
  struct IndexResult {
    std::string value;
    bool found = false;
  };

  // The list's deque, read-only, or none (with kKeyMissed) when absent; WRONGTYPE for another
  // kind. The pointer stays valid while the caller holds the key's lock.
  StoreResult<const ListEntry::Items*> Get(const std::string& key);
  // The item at a position (a negative index counts from the tail).
  StoreResult<IndexResult> Index(const std::string& key, int64_t index);
  // Replaces the item at a position, keeping its score: "ERR no such key" when absent, "ERR
  // index out of range" outside the list.
  StoreResult<NoValue> Set(const std::string& key, std::string value, int64_t index);
  // Inserts before (kListInsertBefore) or after (kListInsertAfter) the first item equal to
  // the pivot. Returns the new length, 0 when absent, -1 when the pivot is missing.
  StoreResult<int64_t> Insert(const std::string& key, std::string value, int direction,
                              std::string_view pivot);

  // Pushes the values in order at the head or the tail; an absent key is created only with
  // `create` (otherwise length 0, kKeyMissed, existed false). Every value is size-checked
  // before the first push.
  StoreResult<PushResult> pushMulti(const std::string& key, bool at_head, bool create,
                                    std::span<const std::string> values);
  StoreResult<PushResult> Lpush(const std::string& key, std::span<const std::string> values) {
    return pushMulti(key, true, true, values);
  }
  StoreResult<PushResult> Push(const std::string& key, std::span<const std::string> values) {
    return pushMulti(key, false, true, values);
  }
  StoreResult<PushResult> LpushX(const std::string& key, std::span<const std::string> values) {
    return pushMulti(key, true, false, values);
  }
  StoreResult<PushResult> PushX(const std::string& key, std::span<const std::string> values) {
    return pushMulti(key, false, false, values);
  }

  // Removes one item at the head or the tail; popped false when the key is absent.
  StoreResult<PopResult> popOne(const std::string& key, bool at_head);
  StoreResult<PopResult> Lpop(const std::string& key) { return popOne(key, true); }
  StoreResult<PopResult> Pop(const std::string& key) { return popOne(key, false); }
  StoreResult<PopResult> LpopIfExists(const std::string& key) { return popOne(key, true); }
  StoreResult<PopResult> PopIfExists(const std::string& key) { return popOne(key, false); }

  // Pops up to `count` items from one end. On an existing key `on_count` is called once with
  // the number to come, then `on_item` with each item from the chosen end inward; on an absent
  // key neither is called.
  using CountFn = std::function<void(int64_t n)>;
  using ItemFn = std::function<void(std::string_view item)>;
  StoreResult<PopManyResult> popNInto(const std::string& key, int64_t count, bool at_head,
                                      const CountFn& on_count, const ItemFn& on_item);
  StoreResult<PopManyResult> LpopInto(const std::string& key, int64_t count,
                                      const CountFn& on_count, const ItemFn& on_item) {
    return popNInto(key, count, true, on_count, on_item);
  }
  StoreResult<PopManyResult> PopInto(const std::string& key, int64_t count, const CountFn& on_count,
                                     const ItemFn& on_item) {
    return popNInto(key, count, false, on_count, on_item);
  }

  // Removes up to `count` items equal to the value (0: every one), walking from the head or
  // the tail. Returns the number removed.
  StoreResult<int64_t> remove(const std::string& key, std::string_view value, int64_t count,
                              bool from_head);
  StoreResult<int64_t> RemoveFront(const std::string& key, std::string_view value, int64_t count) {
    return remove(key, value, count, true);
  }
  StoreResult<int64_t> RemoveBack(const std::string& key, std::string_view value, int64_t count) {
    return remove(key, value, count, false);
  }

  // Keeps the items from position drop_front up to (not including) `end`; a range that keeps
  // nothing deletes the key. An absent key or a negative argument changes nothing.
  StoreResult<NoValue> Trim(const std::string& key, int64_t drop_front, int64_t end);

 private:
  Lookup<ListEntry> entry(const std::string& key, bool write) {
    return LookupEntry<ListEntry>(db_, key, write);
  }
  // Erases every record of the key, then writes the main value and every item.
  void rewriteListEntry(const std::string& key, ListEntry& entry);

  RedisDB& db_;
};

}  // namespace kv::store
