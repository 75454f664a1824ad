#include "lua/gc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lua/channel.h"
#include "lua/state.h"

namespace lua {

Heap::~Heap() {
  for (LString* s : free_strings_) delete s;
  free_strings_.clear();
  for (LString* s : free_medium_) delete s;
  free_medium_.clear();
  for (auto& list : free_large_) {
    for (LString* s : list) delete s;
    list.clear();
  }
  for (auto* list : {&free_tables_, &free_functions_, &free_upvalues_}) TrimFree(list, 0);
  for (GCObject* s : sealed_) delete s;
  sealed_.clear();
  std::vector<GCObject*> objects;
  objects.swap(objects_);
  DeleteThreads(&objects, [](GCObject*) { return true; });
  // The newest first.
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) delete *it;
}

template <typename Dead>
void Heap::DeleteThreads(std::vector<GCObject*>* objects, Dead dead) {
  if (threads_ == 0) return;
  // The newest first, each while every other object is still there: deleting a suspended
  // coroutine unwinds its native frames.
  for (auto it = objects->rbegin(); it != objects->rend(); ++it) {
    GCObject* o = *it;
    if (o != nullptr && o->gc_type == LValueType::kThread && dead(o)) {
      threads_--;
      *it = nullptr;
      delete o;
    }
  }
}

void Heap::TrimFree(std::vector<GCObject*>* list, size_t keep) {
  while (list->size() > keep) {
    delete list->back();
    list->pop_back();
  }
  if (keep == 0) list->shrink_to_fit();
}

// Inlined into the sweep, which calls it for every dead object: one switch on the kind, and
// a list that is full leaves the object to be deleted before anything of it is written.
inline bool Heap::Recycle(GCObject* o) {
#if defined(ZV_SANITIZER_ADDRESS)
  // Reuse would hide a use after free from the address sanitizer.
  (void)o;
  return false;
#else
  switch (o->gc_type) {
    case LValueType::kTable:
      if (free_tables_.size() >= kFreeObjects) return false;
      static_cast<LTable*>(o)->Recycle();
      free_tables_.push_back(o);
      return true;
    case LValueType::kFunction:
      if (free_functions_.size() >= kFreeObjects) return false;
      static_cast<LFunction*>(o)->Recycle();
      free_functions_.push_back(o);
      return true;
    default:
      if (o->gc_type != kUpvalueGCType || free_upvalues_.size() >= kFreeObjects) return false;
      static_cast<Upvalue*>(o)->Recycle();
      free_upvalues_.push_back(o);
      return true;
  }
#endif
}

bool Heap::RecycleString(LString* s) {
  const size_t cap = s->capacity();
  if (cap <= kShortString) {
    if (free_strings_.size() >= free_cap_) return false;
    free_strings_.push_back(s);
    return true;
  }
  if (cap <= kMediumString) {
    if (free_medium_.size() >= kFreeObjects) return false;
    free_medium_.push_back(s);
    return true;
  }
#if defined(ZV_SANITIZER_ADDRESS)
  // As for the other kinds: reuse would hide a use after free from the address sanitizer.
  return false;
#else
  if (cap < 2 * kMediumString || cap >= 2 * kLargeString) return false;
  // The largest class whose buffers it holds.
  size_t c = kLargeClasses - 1;
  while (((2 * kMediumString) << c) > cap) c--;
  std::vector<LString*>& list = free_large_[c];
  if (list.size() >= kLargeBytes / ((2 * kMediumString) << c)) return false;
  list.push_back(s);
  return true;
#endif
}

size_t Heap::SizeOf(GCObject* o) {
  switch (o->gc_type) {
    case LValueType::kString:
      return sizeof(LString) + static_cast<LString*>(o)->size();
    case LValueType::kTable: {
      auto* t = static_cast<LTable*>(o);
      return sizeof(LTable) +
             std::max<size_t>(static_cast<size_t>(std::max<int64_t>(t->alloc_bytes(), 0)),
                              16 * t->ArraySize());
    }
    case LValueType::kFunction:
      return sizeof(LFunction) + 8 * static_cast<LFunction*>(o)->upvalues.size();
    case LValueType::kThread:
      return sizeof(LState) + 16 * static_cast<size_t>(static_cast<LState*>(o)->capacity_);
    default:
      return 64;
  }
}

void Heap::MarkThread(LState* L) {
  MarkObject(L->env_);
  if (L->parent_) MarkObject(L->parent_);
  // Every slot that a frame may still read: the top, and each Lua frame's registers.
  int extent = L->top_;
  for (int i = 0; i < L->sp_; i++) {
    const CallFrame& f = L->frames_[i];
    MarkObject(f.fn);
    int e = f.local_base + (f.fn->is_g ? f.nargs : f.fn->proto->num_used_registers);
    extent = std::max(extent, std::max(e, f.base + 1));
  }
  extent = std::min(extent, L->capacity_);
  for (int i = 0; i < extent; i++) Mark(L->stack_[i]);
  // Slots above the extent hold nothing live: clear them, so that none keeps an object about
  // to be freed. Only those below the reach can hold anything (a whole stack is 80 KB, most of
  // a collection's fixed cost when cleared every time).
  for (int i = extent; i < L->reach_; i++) L->stack_[i] = kNil;
#if defined(ZV_SANITIZER_ADDRESS)
  // A write above the reach that did not raise it would leave a value here.
  for (int i = std::max(L->reach_, extent), n = PhysicalStackSlots(L->options_); i < n; i++) {
    if (!L->stack_[i].IsNil()) {
      std::fprintf(stderr, "lua: value stack slot %d written above the reach %d\n", i, L->reach_);
      std::abort();
    }
  }
#endif
  L->reach_ = extent;
  for (Upvalue* u = L->open_upvalues_; u != nullptr; u = u->next) MarkObject(u);
  if (L->xfer_err_) Mark(L->xfer_err_->object);
  for (auto* pins : L->pins_) {
    for (const LValue& v : *pins) Mark(v);
  }
}

void Heap::Propagate() {
  while (!gray_.empty()) {
    GCObject* o = gray_.back();
    gray_.pop_back();
    switch (o->gc_type) {
      case LValueType::kTable:
        static_cast<LTable*>(o)->VisitRefs([this](const LValue& v) { Mark(v); });
        break;
      case LValueType::kFunction: {
        auto* f = static_cast<LFunction*>(o);
        MarkObject(f->env);
        for (Upvalue* u : f->upvalues) MarkObject(u);
        NoteRoot(f);
        break;
      }
      case LValueType::kUserData: {
        auto* u = static_cast<LUserData*>(o);
        MarkObject(u->env);
        Mark(u->metatable);
        break;
      }
      case LValueType::kThread:
        MarkThread(static_cast<LState*>(o));
        break;
      case LValueType::kChannel:
        break;
      default:
        if (o->gc_type == kUpvalueGCType) Mark(*static_cast<Upvalue*>(o)->v);
        break;
    }
  }
}

void Heap::PinReachableFixedStrings() {
  // Let go of the strings no longer reachable, then hold the newly reachable ones.
  absl::erase_if(pinned_, [this](const auto& e) { return !fixed_seen_.contains(e.first); });
  for (LString* s : fixed_seen_) {
    if (pinned_.contains(s)) continue;
    if (std::shared_ptr<LString> sp = ShareFixedString(s)) pinned_.emplace(s, std::move(sp));
  }
  fixed_seen_.clear();
}

void Heap::MarkTouchedSealed() {
  auto young = [](const LValue& v) { return v.IsObject() && !v.AsObject()->sealed; };
  for (GCObject* o : sealed_) {
    switch (o->gc_type) {
      case LValueType::kTable: {
        auto* t = static_cast<LTable*>(o);
        if (!o->touched) {
          if (!young(t->metatable)) break;
          o->touched = true;
        }
        t->VisitRefs([this](const LValue& v) { Mark(v); });
        break;
      }
      case LValueType::kFunction: {
        // Its upvalues are sealed ones, fixed when the function was made.
        auto* f = static_cast<LFunction*>(o);
        if (f->env != nullptr && !f->env->sealed) MarkObject(f->env);
        break;
      }
      case LValueType::kUserData: {
        auto* u = static_cast<LUserData*>(o);
        if (u->env != nullptr && !u->env->sealed) MarkObject(u->env);
        if (young(u->metatable)) Mark(u->metatable);
        break;
      }
      default:
        if (o->gc_type == kUpvalueGCType) {
          // Closed when sealed, so its value is its own.
          const LValue& v = *static_cast<Upvalue*>(o)->v;
          if (young(v)) Mark(v);
        }
        break;
    }
  }
}

void Heap::Seal(Global* g) {
  DoCollect(g);
  // Candidates: every survivor of a kind whose references the heap can follow when they change.
  for (GCObject* o : objects_) {
    switch (o->gc_type) {
      case LValueType::kString:
      case LValueType::kTable:
      case LValueType::kFunction:
      case LValueType::kUserData:
        o->sealed = true;
        break;
      default:
        // An open upvalue is a slot of a thread's stack.
        o->sealed = o->gc_type == kUpvalueGCType && static_cast<Upvalue*>(o)->IsClosed();
        break;
    }
  }
  // A candidate referring to anything but candidates and holdable constants is not sealed, until
  // nothing changes.
  absl::flat_hash_map<LString*, std::shared_ptr<LString>> pins;
  auto sealable = [&](const LValue& v) {
    if (!v.IsObject()) return true;
    GCObject* r = v.AsObject();
    if (!r->fixed) return r->sealed;
    if (r->gc_type != LValueType::kString) return true;  // never collected nor marked through
    auto* s = static_cast<LString*>(r);
    auto it = pins.find(s);
    if (it == pins.end()) it = pins.emplace(s, ShareFixedString(s)).first;
    return it->second != nullptr;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (GCObject* o : objects_) {
      if (!o->sealed) continue;
      bool ok = true;
      auto table = [&](LTable* t) { return t == nullptr || sealable(LValue::Object(t)); };
      switch (o->gc_type) {
        case LValueType::kTable:
          static_cast<LTable*>(o)->VisitRefs([&](const LValue& v) { ok = ok && sealable(v); });
          break;
        case LValueType::kFunction: {
          auto* f = static_cast<LFunction*>(o);
          ok = table(f->env);
          for (Upvalue* u : f->upvalues) ok = ok && u->sealed;
          break;
        }
        case LValueType::kUserData: {
          auto* u = static_cast<LUserData*>(o);
          ok = table(u->env) && sealable(u->metatable);
          break;
        }
        default:
          if (o->gc_type == kUpvalueGCType) ok = sealable(*static_cast<Upvalue*>(o)->v);
          break;
      }
      if (!ok) {
        o->sealed = false;
        changed = true;
      }
    }
  }
  size_t kept = 0;
  for (GCObject* o : objects_) {
    if (!o->sealed) {
      objects_[kept++] = o;
      continue;
    }
    o->marked = true;
    o->touched = false;
    // A sealed closure is never marked again: its root is held for the heap's life.
    if (o->gc_type == LValueType::kFunction) {
      if (RootHold* h = HoldOf(static_cast<LFunction*>(o))) h->pinned = true;
    }
    const size_t bytes = SizeOf(o);
    sealed_bytes_ += bytes;
    live_bytes_ -= std::min(live_bytes_, bytes);
    sealed_.push_back(o);
    auto hold = [&](const LValue& v) {
      if (!v.IsString() || !v.AsObject()->fixed) return;
      auto it = pins.find(v.AsString());
      if (it != pins.end() && it->second != nullptr) {
        sealed_pins_.push_back(std::move(it->second));
        pins.erase(it);
      }
    };
    if (o->gc_type == LValueType::kTable) static_cast<LTable*>(o)->VisitRefs(hold);
    if (o->gc_type == kUpvalueGCType) hold(*static_cast<Upvalue*>(o)->v);
  }
  objects_.resize(kept);
}

bool Heap::HoldsRootSlow(const FunctionProto* root, const LFunction* encloser) {
  if (root == nullptr) return false;
  for (const RootHold& h : root_holds_) {
    if (h.root == root) {
      last_root_ = root;
      return true;
    }
  }
  if (encloser->proto != root || encloser->proto_ref == nullptr) return false;
  root_holds_.push_back(RootHold{root, encloser->proto_ref});
  last_root_ = root;
  return true;
}

Heap::RootHold* Heap::HoldOf(const LFunction* f) {
  if (f->is_g || f->proto == nullptr || f->proto_ref != nullptr) return nullptr;
  for (RootHold& h : root_holds_) {
    if (h.root == f->proto->root) return &h;
  }
  return nullptr;
}

void Heap::NoteRoot(const LFunction* f) {
  if (f->is_g || f->proto == nullptr || f->proto_ref != nullptr) return;
  if (f->proto->root == last_noted_) return;
  if (RootHold* h = HoldOf(f)) {
    h->seen = true;
    last_noted_ = h->root;
  }
}

void Heap::ReleaseUnseenRoots() {
  if (!root_holds_.empty()) {
    std::erase_if(root_holds_, [](const RootHold& h) { return !h.seen && !h.pinned; });
    for (RootHold& h : root_holds_) h.seen = false;
  }
  last_root_ = nullptr;
  last_noted_ = nullptr;
}

void Heap::DoCollect(Global* g) {
  // Closures of nested prototypes note their roots as they are marked.
  last_noted_ = nullptr;
  // The main thread is no collected object: marked here so that reaching it again (as the
  // running thread, or a coroutine's parent) does not walk its stack a second time.
  if (g->main_thread) g->main_thread->marked = true;
  MarkTouchedSealed();
  MarkObject(g->registry);
  MarkObject(g->global);
  for (const LValue& v : g->builtin_mts) Mark(v);
  for (const LValue& v : g->host_roots) Mark(v);
  MarkObject(g->tm_index);
  MarkObject(g->tm_newindex);
  MarkObject(g->tm_call);
  MarkObject(g->tm_metatable);
  MarkObject(g->tm_tostring);
  MarkObject(g->tm_name);
  if (g->main_thread) MarkThread(g->main_thread);
  if (g->current_thread) MarkObject(g->current_thread);
  Propagate();
  // Before the sweep frees functions (and with them, maybe, their prototypes).
  PinReachableFixedStrings();
  // Threads about to be freed: close their open upvalues that survive, and unwind their
  // suspended fibers, before anything is freed.
  if (threads_ > 0) {
    for (GCObject* o : objects_) {
      if (!o->marked && o->gc_type == LValueType::kThread) {
        auto* th = static_cast<LState*>(o);
        th->closeAllUpvalues();
      }
    }
  }
  size_t live = 0;
  // The sweep walks the objects in the order they were made, looking a few ahead so that the
  // headers of cold objects are on their way while it frees or keeps this one. It works on a
  // list of its own: nothing it frees makes objects, but should anything, they stay linked.
  std::vector<GCObject*> objects;
  objects.swap(objects_);
  DeleteThreads(&objects, [](GCObject* o) { return !o->marked; });
  const size_t n = objects.size();
  GCObject** objs = objects.data();
  size_t kept = 0;
  for (size_t i = 0; i < n; i++) {
    if (i + kSweepAhead < n) __builtin_prefetch(objs[i + kSweepAhead]);
    GCObject* o = objs[i];
    if (o == nullptr) continue;  // a dead thread, deleted above
    if (o->marked) {
      o->marked = false;
      live += SizeOf(o);
      objs[kept++] = o;
    } else {
      if (o->gc_type == LValueType::kString) {
        if (!RecycleString(static_cast<LString*>(o))) delete o;
      } else if (!Recycle(o)) {
        delete o;
      }
    }
  }
  objects.resize(kept);
  objects.insert(objects.end(), objects_.begin(), objects_.end());
  objects_.swap(objects);
  // The closures that needed the others are freed: their prototypes may go with their roots.
  ReleaseUnseenRoots();
  if (g->main_thread) g->main_thread->marked = false;
  if (trim_) {
    if (objects_.capacity() > 2 * objects_.size() + 4096) objects_.shrink_to_fit();
    while (free_strings_.size() > 4096) {
      delete free_strings_.back();
      free_strings_.pop_back();
    }
    free_strings_.shrink_to_fit();
    while (free_medium_.size() > 1024) {
      delete free_medium_.back();
      free_medium_.pop_back();
    }
    for (auto* list : {&free_tables_, &free_functions_, &free_upvalues_}) TrimFree(list, 1024);
    for (size_t c = 0; c < kLargeClasses; c++) {
      std::vector<LString*>& list = free_large_[c];
      const size_t keep = kLargeBytes / ((2 * kMediumString) << c) / 4;
      while (list.size() > keep) {
        delete list.back();
        list.pop_back();
      }
    }
  }
  live_bytes_ = live;
  debt_ = 0;
  threshold_ = std::max<size_t>(live + live / 2, kMinThreshold);
}

}  // namespace lua
