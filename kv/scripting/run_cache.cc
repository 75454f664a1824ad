#include "kv/scripting/run_cache.h"

#include <algorithm>
#include <string_view>

namespace kv::scripting {

namespace {
// Strings of the run before are looked at for this many first items (the keys and arguments
// of the scripts measured are a handful); later ones are always made anew.
constexpr size_t kKeptStrings = 16;

// A new read-only table of `items` at 1 .. n, refused at the memory limit.
base::Result<lua::LTable*> newStringTable(lua::LState* L, const std::vector<std::string>& items) {
  ZV_ASSIGN_OR_RETURN(lua::LTable * t, L->TryCreateTable(static_cast<int>(items.size()), 0));
  for (size_t i = 0; i < items.size(); ++i) {
    t->rawSetInt(static_cast<int64_t>(i + 1), L->Str(items[i]));
  }
  L->SetTableReadOnly(t, true);
  return t;
}
}  // namespace

RunCache& RunCache::Of(lua::LState* L) {
  lua::Global* g = L->G;
  if (auto* c = static_cast<RunCache*>(g->host_data.get())) return *c;
  const size_t base = g->host_roots.size();
  g->host_roots.resize(base + kTables + kClosures, lua::kNil);
  std::shared_ptr<RunCache> made(new RunCache(base, &g->host_roots));
  RunCache* c = made.get();
  g->host_data = std::move(made);
  return *c;
}

base::Result<lua::LTable*> RunCache::Table(lua::LState* L, size_t set, bool args,
                                           const std::vector<std::string>& items) {
  // No table of its own: a new one (as every run made before the cache).
  if (set > kGroupSets) return newStringTable(L, items);
  const size_t table = set == 0 ? aloneTable(args, items.size())
                                : 2 * kSizes + 2 * (set - 1) + (args ? 1 : 0);
  lua::LValue& slot = L->G->host_roots[base_ + table];
  const int n = static_cast<int>(items.size());
  held(table, items);
  if (!slot.IsTable()) {
    ZV_ASSIGN_OR_RETURN(lua::LTable * t, newStringTable(L, items));
    slot = lua::LValue::Object(t);
    return t;
  }
  lua::LTable* t = slot.AsTable();
  if (t->ArraySize() == items.size() && t->IsPlainArray()) {
    // The shape a new table of n strings has (the run before had as many): refilled in place.
    ZV_RETURN_IF_ERROR(L->TryChargeTable(n, 0));
    lua::LValue* a = t->ArrayData();
    for (size_t i = 0; i < items.size(); ++i) {
      if (a[i].IsString() && a[i].AsString()->view() == std::string_view(items[i])) continue;
      a[i] = L->Str(items[i]);
    }
    return t;
  }
  lua::LValue kept[kKeptStrings];
  const size_t look = std::min({t->ArraySize(), items.size(), kKeptStrings});
  for (size_t i = 0; i < look; ++i) {
    const lua::LValue& v = t->ArraySlot(i);
    if (v.IsString() && v.AsString()->view() == std::string_view(items[i])) kept[i] = v;
  }
  ZV_RETURN_IF_ERROR(L->TryRenewTable(t, n, 0));
  for (int i = 0; i < n; ++i) {
    const size_t at = static_cast<size_t>(i);
    t->rawSetInt(i + 1, at < look && !kept[at].IsNil() ? kept[at] : L->Str(items[at]));
  }
  L->SetTableReadOnly(t, true);
  return t;
}

size_t RunCache::aloneTable(bool args, size_t n) {
  const size_t first = args ? kSizes : 0;
  const lua::LValue* slots = &(*roots_)[base_ + first];
  size_t pick = first;
  for (size_t i = 0; i < kSizes; ++i) {
    const lua::LValue& v = slots[i];
    if (v.IsTable() && v.AsTable()->ArraySize() == n) {
      pick = first + i;
      break;
    }
    if (!v.IsTable()) {
      // Never used (the ones after it neither): taken when no table has n items.
      pick = first + i;
      break;
    }
    if (used_[first + i] < used_[pick]) pick = first + i;
  }
  used_[pick] = ++uses_;
  return pick;
}

void RunCache::held(size_t table, const std::vector<std::string>& items) {
  size_t bytes = 0;
  for (const std::string& s : items) bytes += s.size();
  held_bytes_ += bytes - table_bytes_[table];
  table_bytes_[table] = bytes;
}

bool RunCache::LetGoIfLarge() {
  if (held_bytes_ <= kMaxHeldBytes) return false;
  for (size_t i = 0; i < kTables; ++i) {
    (*roots_)[base_ + i] = lua::kNil;
    table_bytes_[i] = 0;
  }
  held_bytes_ = 0;
  return true;
}

lua::LFunction* RunCache::Closure(lua::LState* L,
                                  const std::shared_ptr<lua::FunctionProto>& proto) {
  lua::LValue* fns = &L->G->host_roots[base_ + kTables];
  for (size_t i = 0; i < kClosures; ++i) {
    if (!fns[i].IsFunction()) continue;
    lua::LFunction* f = fns[i].AsFunction();
    if (f->proto == proto.get() && f->env == L->G->global) {
      L->ChargeRenewedFunction(0);
      return f;
    }
  }
  lua::LFunction* f = L->newLFunctionL(proto, L->G->global, 0);
  fns[next_closure_] = lua::LValue::Object(f);
  next_closure_ = (next_closure_ + 1) % kClosures;
  return f;
}

}  // namespace kv::scripting
