// GlobalCache remembers, for one state, where the globals its functions read were found: the
// slot of the value in the function's environment table, or in the table behind it (the
// __index table of the environment's metatable, as a sandbox installs its modules and a
// script's KEYS and ARGV). A hit reads the value in the slot as it is now; it is taken only
// while the tables it went through are as they were when it was filled (their stamps, see
// LTable::Watch), so that any store that could change where the name resolves (a global
// assigned or created, a metatable or its __index replaced, a key added that moves the
// slots) sends the next read the long way again. A slot whose value became nil is no hit
// either: the long way then gives the missing-global behaviour as before.
//
// A cache belongs to its state's Global and is used by the thread that runs the state; it has
// no locking. Its keys are the fixed strings of function constants, compared by address: an
// entry counts only while no fixed string has been freed since it was filled, so that a key's
// address cannot have become another string's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lua/function.h"
#include "lua/table.h"
#include "lua/value.h"

namespace lua {

class GlobalCache {
 public:
  // The non-nil value of global `key` read through `env`, or nullptr (a miss: look it up).
  const LValue* Find(const LTable* env, const LString* key) const {
    const Entry& e = entries_[SlotOf(key)];
    if (e.key != key) return nullptr;
    if (e.index == nullptr) {
      if (env->shape() != e.env_stamp) return nullptr;
    } else {
      if (env->stamp() != e.env_stamp) return nullptr;
      const LValue& mt = env->metatable;
      if (!mt.IsTable() || mt.AsTable()->stamp() != e.meta_stamp) return nullptr;
      if (e.index->shape() != e.index_shape) return nullptr;
    }
    if (e.strings_freed != FixedStringsFreed()) return nullptr;
    return e.slot->IsNil() ? nullptr : e.slot;
  }

  // Notes that `key` was found at `slot` of `env` itself.
  void FillOwn(LTable* env, const LString* key, const LValue* slot) {
    if (!key->fixed) return;
    env->WatchShape();
    entries_[SlotOf(key)] = Entry{key, FixedStringsFreed(), env->shape(), 0, nullptr, 0, slot};
  }

  // Notes that `key`, absent from `env`, was found at `slot` of `index`, the __index table of
  // env's metatable `meta`.
  void FillBehind(LTable* env, LTable* meta, LTable* index, const LString* key,
                  const LValue* slot) {
    if (!key->fixed) return;
    env->Watch();
    meta->Watch();
    index->WatchShape();
    entries_[SlotOf(key)] =
        Entry{key, FixedStringsFreed(), env->stamp(), meta->stamp(), index, index->shape(), slot};
  }

 private:
  struct Entry {
    const LString* key = nullptr;
    uint64_t strings_freed = 0;
    uint64_t env_stamp = 0;
    uint64_t meta_stamp = 0;
    const LTable* index = nullptr;
    uint64_t index_shape = 0;
    const LValue* slot = nullptr;
  };
  static constexpr size_t kEntries = 64;
  static size_t SlotOf(const LString* key) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(key);
    return ((p >> 4) ^ (p >> 10)) & (kEntries - 1);
  }
  Entry entries_[kEntries];
};

}  // namespace lua
