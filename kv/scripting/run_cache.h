// RunCache keeps, with one pooled state, what the runs of scripts in it would otherwise look up
// or make anew on every run: copies of the registry's bookkeeping entries that every run reads
// (the sandbox writes each entry and its copy together, and nothing else writes them: scripts
// cannot reach the registry), and the KEYS and ARGV tables, renewed and refilled for each run, and
// the closures of the compiled scripts it ran last. No run can tell the difference: the tables are
// read-only while a run sees them and nothing a script makes outlives its run, so when the next
// run starts nothing that a script can reach refers to them; and a script has no way to reach
// its own closure (the introspection functions are disabled). Each run is still charged for the
// tables and the closure as if they were new, so that memory limits and the per-script
// allocation figures stay as they were.
//
// A cache belongs to its state (it lives in the state's Global, its objects among the host
// roots that every collection marks) and is used by the thread that holds the state; nothing
// here is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "lua/function.h"
#include "lua/state.h"

namespace kv::scripting {

class RunCache {
 public:
  // The cache of L's state, made on first use.
  static RunCache& Of(lua::LState* L);

  // The run's KEYS table (`args` false) or ARGV table (`args` true): `items` at 1 .. n as
  // strings, read-only. A string equal to the one at the same place in the table's run before
  // is kept. At the memory limit the memory-limit error of a new table, with nothing charged.
  // `set` tells apart the runs whose tables are in use at once: 0 for a run alone, 1 + i for
  // the run at place i of a group staged together (a new table past kGroupSets). REQUIRES:
  // nothing a script can still reach refers to the set's tables (the runs that used them have
  // ended).
  //
  // A run alone takes, of kSizes tables of its kind, the one with as many items (refilled in
  // place), else the one used least recently (renewed to the new count): the scripts a pooled
  // state serves in turn have a few different counts of keys and arguments, and each count
  // keeps a table of its own shape (and the strings of the last run with that count).
  base::Result<lua::LTable*> Table(lua::LState* L, size_t set, bool args,
                                   const std::vector<std::string>& items);
  static constexpr size_t kGroupSets = 32;
  static constexpr size_t kSizes = 4;
  // Lets go of the tables when the strings they hold pass kMaxHeldBytes (a run with large
  // keys or arguments, or a large group), so that a pooled state keeps no large values alive
  // between runs: they are garbage again, as every run's tables were before the cache.
  // True when it let go.
  bool LetGoIfLarge();
  static constexpr size_t kMaxHeldBytes = 64 << 10;

  // A closure of the main function `proto` with the globals as its environment, as
  // newLFunctionL(proto, globals, 0) makes it.
  lua::LFunction* Closure(lua::LState* L, const std::shared_ptr<lua::FunctionProto>& proto);

  // How many closures a state keeps (the scripts it ran last).
  static constexpr size_t kClosures = 8;

  // Copies of registry entries (see above): the run environment's table (null until it is
  // stored), the key of the environment installed ("" until one is), the library version the
  // state was built at (absent until stored).
  lua::LTable* run_env = nullptr;
  std::string mode;
  // The key `mode` was last installed under (its text's address): the usual check, which needs
  // no comparison of bytes.
  const char* mode_key = nullptr;
  std::optional<int64_t> version;
  // The run environment's KEYS and ARGV may still name tables of this cache (set by a run that
  // took the state ahead, SetFrozenRunTables): a state is given back with them left in place,
  // since the next run taken ahead sets its own at once, and any other user of the state has
  // them cleared first (LuaRegistry::GetState). Tables of the cache only: nothing else a run
  // made is kept alive by a pooled state.
  bool run_tables_left = false;
  // Where the registry counted the state out (LuaRegistry::countOut).
  size_t out_shard = 0;

 private:
  RunCache(size_t base, std::vector<lua::LValue>* roots) : base_(base), roots_(roots) {}
  static constexpr size_t kTables = 2 * (kSizes + kGroupSets);
  // Where the cache's values start among the state's host roots: the KEYS tables of a run
  // alone (kSizes of them), its ARGV tables, the KEYS and ARGV tables of each group set, then
  // the closures.
  size_t base_;
  size_t next_closure_ = 0;
  // The bytes of the strings each table holds, and their sum.
  size_t table_bytes_[kTables] = {};
  size_t held_bytes_ = 0;
  // When each table of a run alone was last taken (a count of those takings).
  uint64_t used_[2 * kSizes] = {};
  uint64_t uses_ = 0;
  // The table of a run alone for `items`: the index of one with as many items, else of the
  // one used least recently.
  size_t aloneTable(bool args, size_t n);
  std::vector<lua::LValue>* roots_ = nullptr;
  void held(size_t table, const std::vector<std::string>& items);
};

}  // namespace kv::scripting
