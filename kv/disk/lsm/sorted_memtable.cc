#include "kv/disk/lsm/sorted_memtable.h"

#include <pthread.h>
#include <rocksdb/memtablerep.h>
#include <rocksdb/slice.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kv::disk::lsm {

namespace {

using rocksdb::Slice;

constexpr int kMaxHeight = 12;
constexpr uint32_t kBranching = 4;

// A memtable entry: varint32 length of the internal key, the internal key (user key, then the
// 8-byte little-endian sequence and type), varint32 length of the value, the value.
inline const char* DecodeLength(const char* p, uint32_t* n) {
  uint32_t v = static_cast<uint8_t>(*p);
  if (v < 128) {
    *n = v;
    return p + 1;
  }
  v &= 0x7f;
  for (int shift = 7; shift <= 28; shift += 7) {
    uint32_t b = static_cast<uint8_t>(*++p);
    v |= (b & 0x7f) << shift;
    if (b < 128) break;
  }
  *n = v;
  return p + 1;
}

// An internal key split into its user key and its tag (sequence << 8 | type).
struct Decoded {
  const char* user;
  size_t size;
  uint64_t tag;
};
inline Decoded FromInternal(const char* p, size_t n) {
  uint64_t tag;
  std::memcpy(&tag, p + n - 8, 8);
  return Decoded{p, n - 8, tag};
}
inline Decoded FromEntry(const char* entry) {
  uint32_t n;
  const char* p = DecodeLength(entry, &n);
  return FromInternal(p, n);
}

inline uint64_t BigEndianWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return __builtin_bswap64(w);
}

// Bytewise order of the user keys, then the tags descending: InternalKeyComparator over the
// bytewise comparator.
inline int Compare(const Decoded& a, const Decoded& b) {
  const size_t n = std::min(a.size, b.size);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = BigEndianWord(a.user + i), y = BigEndianWord(b.user + i);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < n; ++i) {
    uint8_t x = static_cast<uint8_t>(a.user[i]), y = static_cast<uint8_t>(b.user[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size != b.size) return a.size < b.size ? -1 : 1;
  if (a.tag != b.tag) return a.tag > b.tag ? -1 : 1;
  return 0;
}

// A node: its links, level 0 at the node's address and level i i words below, then one byte of
// height, then the entry.
struct Node {
  std::atomic<Node*> link0;

  std::atomic<Node*>* Link(int level) { return &link0 - level; }
  Node* Next(int level) { return Link(level)->load(std::memory_order_acquire); }
  void SetNext(int level, Node* x) { Link(level)->store(x, std::memory_order_release); }
  void SetNextRelaxed(int level, Node* x) { Link(level)->store(x, std::memory_order_relaxed); }
  uint8_t& Height() { return *reinterpret_cast<uint8_t*>(reinterpret_cast<char*>(this) + 8); }
  const char* Entry() { return reinterpret_cast<const char*>(this) + 9; }
  static Node* Of(const char* entry) {
    return reinterpret_cast<Node*>(const_cast<char*>(entry) - 9);
  }
};

// Rooms for iterators placed in an arena, kept per thread: a room given back by a destructor
// is taken again only by the same thread, once that destructor has returned. They are freed
// when the thread ends (a room given back after that is freed at once).
constexpr size_t kIterRoom = 64;
struct SpareRooms {
  std::vector<void*> rooms;
  ~SpareRooms();
};
thread_local SpareRooms* tl_rooms = nullptr;
thread_local bool tl_rooms_gone = false;
struct SpareRoomsOwner {
  ~SpareRoomsOwner() {
    delete tl_rooms;
    tl_rooms = nullptr;
    tl_rooms_gone = true;
  }
};
thread_local SpareRoomsOwner tl_rooms_owner;
SpareRooms::~SpareRooms() {
  for (void* p : rooms) ::operator delete(p);
}
void* TakeRoom() {
  if (tl_rooms != nullptr && !tl_rooms->rooms.empty()) {
    void* p = tl_rooms->rooms.back();
    tl_rooms->rooms.pop_back();
    return p;
  }
  return ::operator new(kIterRoom);
}
void GiveBackRoom(void* p) {
  if (tl_rooms == nullptr) {
    if (tl_rooms_gone) {  // the thread is ending: nothing will take the room again
      ::operator delete(p);
      return;
    }
    (void)&tl_rooms_owner;  // registers the thread's owner
    tl_rooms = new SpareRooms();
  }
  tl_rooms->rooms.push_back(p);
}

// Where an insert goes at every level below `height`: prev[i] is the last node before the key
// at level i and next[i] the first after it (null: the end). A splice kept between inserts
// starts the next one from where the last one ended.
struct Splice {
  Node* prev[kMaxHeight + 1];
  Node* next[kMaxHeight + 1];
  int height = 0;
};

// A thread's splice for its inserts without a hint into the memtable `rep` (an id, as
// NodePiece's). A splice left by an earlier batch is climbed as far as the next key needs.
struct ThreadSplice {
  uint64_t rep = 0;
  Splice splice;
};
thread_local ThreadSplice tl_splice;

// The height of a new node. Each thread draws its own (the store in memory allocates nodes on
// several threads at once).
thread_local uint64_t tl_random = 0x9E3779B97F4A7C15ull;
int RandomHeight() {
  int h = 1;
  for (;;) {
    tl_random ^= tl_random << 13;
    tl_random ^= tl_random >> 7;
    tl_random ^= tl_random << 17;
    if (h >= kMaxHeight || (static_cast<uint32_t>(tl_random >> 32) % kBranching) != 0) return h;
    ++h;
  }
}

// Memtable ids (each thread's splice names the memtable it belongs to): never reused, so that a
// memtable made where a freed one was is never given the freed one's splice.
std::atomic<uint64_t> next_rep_id{1};

class SortedInsertRep;

// The inserts a BatchInsertScope holds back on its thread: the nodes added so far, into `rep`,
// and how many more the scope's batch has. The list of nodes keeps its room for the thread's
// next batch (a pointer a node: under half a megabyte for the largest batches). With linkers,
// the nodes before `handed` are theirs to link, a chunk at a time: the list's room is made for
// the whole batch when the scope starts, so that the chunks handed over never move.
struct HeldBatch {
  bool active = false;
  size_t remaining = 0;
  SortedInsertRep* rep = nullptr;
  std::vector<Node*> nodes;
  BatchLinkers::Impl* linkers = nullptr;
  size_t handed = 0;
};
thread_local HeldBatch tl_held;

// Inserters of a held batch under way at a time (each waits on one cache miss while the others
// step), and the fewest nodes each one takes: a batch of fewer than twice that is inserted one
// by one.
constexpr size_t kLanes = 12;
constexpr size_t kLaneNodes = 64;

// The room the one writer's nodes are cut from (SortedInsertRep::Allocate), taken from the
// memtable's arena this much at a time.
constexpr size_t kPieceBytes = 65536;

class SortedInsertRep final : public rocksdb::MemTableRep {
 public:
  SortedInsertRep(rocksdb::Allocator* allocator, bool one_writer)
      : MemTableRep(allocator), one_writer_(one_writer) {
    head_ = newNode(kMaxHeight, 0);
    for (int i = 0; i < kMaxHeight; ++i) head_->SetNextRelaxed(i, nullptr);
  }

  // The one writer's nodes (the store on disk) are cut one after another from pieces of the
  // arena: the arena's own allocation (a core's shard found and locked for each one) was over a
  // tenth of the commit thread's time, once the links were made beside it.
  rocksdb::KeyHandle Allocate(const size_t len, char** buf) override {
    const int height = RandomHeight();
    Node* x = one_writer_ ? cutNode(height, len) : newNode(height, len);
    *buf = const_cast<char*>(x->Entry());
    return *buf;
  }

  // The one writer's inserts (the store on disk) start from the last one's splice, unless its
  // thread holds them back for a batch (BatchInsertScope).
  void Insert(rocksdb::KeyHandle handle) override {
    HeldBatch& held = tl_held;
    if (held.remaining > 0 && (held.rep == nullptr || held.rep == this)) {
      held.rep = this;
      held.nodes.push_back(Node::Of(static_cast<const char*>(handle)));
      if (--held.remaining == 0) {
        LinkHeld(held);
      } else if (held.linkers != nullptr) {
        handChunk(held);
      }
      return;
    }
    insert<false>(handle, splice_);
  }
  // Links the nodes held back for a batch, and forgets them: on this thread alone, or, once
  // chunks of them were handed to linkers, the rest beside those.
  static void LinkHeld(HeldBatch& held);
  // Hands the nodes added since the last chunk to the linkers once they make a chunk.
  static void handChunk(HeldBatch& held);
  // Links `n` nodes of one batch while other threads link the batch's other nodes.
  void linkChunk(Node** nodes, size_t n) { insertBatch<true>(nodes, n); }
  // Inserts of several writers at once (the store in memory) link each level with a
  // compare-and-swap. A batch's inserts share the splice RocksDB keeps for that batch (its
  // hint, freed by RocksDB with delete[] as a char array); an insert without one starts from
  // the splice its thread's last insert into this memtable left. (RocksDB looks a batch's hint
  // up by memtable on every insert, in a hash map it makes for the batch: a twentieth of the
  // in-memory store's run writers' time. The store writes without hints.)
  void InsertConcurrently(rocksdb::KeyHandle handle) override {
    ThreadSplice& t = tl_splice;
    if (t.rep != id_) {
      t.rep = id_;
      t.splice.height = 0;
    }
    insert<true>(handle, t.splice);
  }
  void InsertWithHintConcurrently(rocksdb::KeyHandle handle, void** hint) override {
    if (*hint == nullptr) *hint = new (new char[sizeof(Splice)]) Splice();
    insert<true>(handle, *static_cast<Splice*>(*hint));
  }

  bool Contains(const char* entry) const override {
    const Decoded key = FromEntry(entry);
    Node* x = seek(key);
    return x != nullptr && Compare(FromEntry(x->Entry()), key) == 0;
  }

  size_t ApproximateMemoryUsage() override { return 0; }

  class Iter final : public MemTableRep::Iterator {
   public:
    Iter(const SortedInsertRep* rep, bool in_arena) : rep_(rep), in_arena_(in_arena) {}
    ~Iter() override {
      if (in_arena_) GiveBackRoom(this);
    }
    bool Valid() const override { return node_ != nullptr; }
    const char* key() const override { return node_->Entry(); }
    // A flush walks the whole memtable this way, and each node it reaches is a cache miss (the
    // nodes lie in the arena in the order inserted, not in key order): the node after the one
    // reached is fetched ahead, while the caller works on this one.
    void Next() override {
      node_ = node_->Next(0);
      if (node_ != nullptr) {
        const char* ahead = reinterpret_cast<const char*>(node_->Next(0));
        if (ahead != nullptr) {
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + 64);
        }
      }
    }
    void Prev() override {
      node_ = rep_->before(FromEntry(node_->Entry()));
      if (node_ == rep_->head_) node_ = nullptr;
    }
    void Seek(const Slice& internal_key, const char* memtable_key) override {
      node_ = rep_->seek(target(internal_key, memtable_key));
    }
    void SeekForPrev(const Slice& internal_key, const char* memtable_key) override {
      const Decoded t = target(internal_key, memtable_key);
      node_ = rep_->seek(t);
      if (node_ == nullptr) SeekToLast();
      while (node_ != nullptr && Compare(t, FromEntry(node_->Entry())) < 0) Prev();
    }
    void SeekToFirst() override { node_ = rep_->head_->Next(0); }
    void SeekToLast() override {
      node_ = rep_->last();
      if (node_ == rep_->head_) node_ = nullptr;
    }

   private:
    static Decoded target(const Slice& internal_key, const char* memtable_key) {
      if (memtable_key != nullptr) return FromEntry(memtable_key);
      return FromInternal(internal_key.data(), internal_key.size());
    }
    const SortedInsertRep* rep_;
    Node* node_ = nullptr;
    bool in_arena_;
  };

  static_assert(sizeof(Iter) <= kIterRoom);
  // The library's point read (MemTableRep::Get, which this list does not override: its key type
  // is not public) asks for this iterator without an arena and never destroys or frees it. So
  // that each read does not leak one, the iterator it gets is the thread's own, placed anew for
  // every read (reads of one thread do not nest, and the iterator holds nothing to free).
  MemTableRep::Iterator* GetDynamicPrefixIterator(rocksdb::Arena* arena) override {
    if (arena != nullptr) return GetIterator(arena);
    alignas(Iter) static thread_local unsigned char point_read[sizeof(Iter)];
    return new (point_read) Iter(this, false);
  }
  MemTableRep::Iterator* GetIterator(rocksdb::Arena* arena) override {
    if (arena == nullptr) return new Iter(this, false);
    // The caller destroys an iterator it placed in its arena but never frees it (and the
    // arena's type is not public): the iterator's room comes from the thread's spares, and its
    // destructor gives it back to the spares of the thread that destroys it.
    void* room = TakeRoom();
    return new (room) Iter(this, true);
  }

 private:
  Node* newNode(int height, size_t entry) {
    const size_t links = sizeof(std::atomic<Node*>) * static_cast<size_t>(height - 1);
    char* raw = nullptr;
    // Room for the links to start 8-aligned (the allocator's plain allocations are not).
    MemTableRep::Allocate(links + sizeof(Node) + 1 + entry + 7, &raw);
    char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + 7) & ~uintptr_t{7});
    Node* x = reinterpret_cast<Node*>(aligned + links);
    for (int i = 0; i < height; ++i) new (x->Link(i)) std::atomic<Node*>(nullptr);
    x->Height() = static_cast<uint8_t>(height);
    return x;
  }
  // A node cut from the current piece (a node of more than a quarter of a piece is allocated on
  // its own). The room a piece has left when the memtable ends is not used.
  Node* cutNode(int height, size_t entry) {
    const size_t links = sizeof(std::atomic<Node*>) * static_cast<size_t>(height - 1);
    const size_t bytes = links + sizeof(Node) + 1 + entry;
    char* at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(piece_) + 7) & ~uintptr_t{7});
    if (piece_ == nullptr || at + bytes > piece_end_) {
      if (bytes > kPieceBytes / 4) return newNode(height, entry);
      char* raw = nullptr;
      MemTableRep::Allocate(kPieceBytes, &raw);
      piece_end_ = raw + kPieceBytes;
      at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + 7) & ~uintptr_t{7});
    }
    piece_ = at + bytes;
    Node* x = reinterpret_cast<Node*>(at + links);
    for (int i = 0; i < height; ++i) new (x->Link(i)) std::atomic<Node*>(nullptr);
    x->Height() = static_cast<uint8_t>(height);
    return x;
  }
  template <bool kConcurrent>
  void insert(rocksdb::KeyHandle handle, Splice& s) {
    Node* x = Node::Of(static_cast<const char*>(handle));
    const int height = x->Height();
    const Decoded key = FromEntry(x->Entry());
    int max_height = max_height_.load(std::memory_order_relaxed);
    while (height > max_height) {
      // Readers that see the new height before the links read null from the head there and
      // go down a level.
      if (max_height_.compare_exchange_weak(max_height, height, std::memory_order_relaxed)) {
        max_height = height;
      }
    }
    int recompute = 0;
    if (s.height < max_height) {
      s.prev[max_height] = head_;
      s.next[max_height] = nullptr;
      s.height = max_height;
      recompute = max_height;
    } else {
      // Climb the last insert's splice until a level brackets the key (each level the same
      // node bounds is skipped at once).
      while (recompute < max_height) {
        if (s.prev[recompute]->Next(recompute) != s.next[recompute]) {
          ++recompute;
        } else if (s.prev[recompute] != head_ && !after(key, s.prev[recompute])) {
          Node* bad = s.prev[recompute];
          while (recompute < max_height && s.prev[recompute] == bad) ++recompute;
        } else if (after(key, s.next[recompute])) {
          Node* bad = s.next[recompute];
          while (recompute < max_height && s.next[recompute] == bad) ++recompute;
        } else {
          break;
        }
      }
    }
    for (int i = recompute - 1; i >= 0; --i) {
      findSplice(key, s.prev[i + 1], s.next[i + 1], i, &s.prev[i], &s.next[i]);
    }
    bool kept = true;  // whether the splice still holds for the next insert
    for (int i = 0; i < height; ++i) {
      if constexpr (kConcurrent) {
        // The levels above the climb bracket the key (the splice's levels nest) but other
        // writers may have linked nodes between: a failed swap searches that level again from
        // its node before the key. A level searched again may now end before the level below
        // it does, so the splice is dropped after this insert.
        for (;;) {
          x->SetNextRelaxed(i, s.next[i]);
          Node* expected = s.next[i];
          if (s.prev[i]->Link(i)->compare_exchange_strong(expected, x, std::memory_order_release,
                                                          std::memory_order_relaxed)) {
            break;
          }
          findSplice(key, s.prev[i], nullptr, i, &s.prev[i], &s.next[i]);
          if (i > 0) kept = false;
        }
      } else {
        // The levels above the climb were left by earlier inserts; one that is no longer tight
        // is searched again from its start.
        if (i >= recompute && s.prev[i]->Next(i) != s.next[i]) {
          findSplice(key, s.prev[i], nullptr, i, &s.prev[i], &s.next[i]);
        }
        x->SetNextRelaxed(i, s.next[i]);
        s.prev[i]->SetNext(i, x);
      }
    }
    if (kept) {
      for (int i = 0; i < height; ++i) s.prev[i] = x;
    } else {
      s.height = 0;
    }
  }
  // Whether the key sorts after node n's (a null node is the end: nothing sorts after it).
  static bool after(const Decoded& key, Node* n) {
    return n != nullptr && Compare(FromEntry(n->Entry()), key) < 0;
  }
  static void findSplice(const Decoded& key, Node* before, Node* end, int level, Node** out_prev,
                         Node** out_next) {
    for (;;) {
      Node* next = before->Next(level);
      if (next != nullptr) __builtin_prefetch(next->Next(level));
      if (next == end || !after(key, next)) {
        *out_prev = before;
        *out_next = next;
        return;
      }
      before = next;
    }
  }
  // The first node whose key is at or after key.
  Node* seek(const Decoded& key) const {
    Node* x = head_;
    int level = max_height_.load(std::memory_order_relaxed) - 1;
    Node* last_bigger = nullptr;
    for (;;) {
      Node* next = x->Next(level);
      if (next != nullptr) __builtin_prefetch(next->Next(level));
      const int cmp =
          (next == nullptr || next == last_bigger) ? 1 : Compare(FromEntry(next->Entry()), key);
      if (cmp < 0) {
        x = next;
      } else if (cmp == 0 || level == 0) {
        return next;
      } else {
        last_bigger = next;
        --level;
      }
    }
  }
  // The last node whose key is before key (the head if none is).
  Node* before(const Decoded& key) const {
    Node* x = head_;
    int level = max_height_.load(std::memory_order_relaxed) - 1;
    Node* last_not_after = nullptr;
    for (;;) {
      Node* next = x->Next(level);
      if (next != nullptr && next != last_not_after && Compare(FromEntry(next->Entry()), key) < 0) {
        x = next;
        continue;
      }
      if (level == 0) return x;
      last_not_after = next;
      --level;
    }
  }
  Node* last() const {
    Node* x = head_;
    int level = max_height_.load(std::memory_order_relaxed) - 1;
    for (;;) {
      Node* next = x->Next(level);
      if (next != nullptr) {
        x = next;
      } else if (level == 0) {
        return x;
      } else {
        --level;
      }
    }
  }
  // One of the inserters of a held batch: it inserts the nodes [at, end) of the batch in key
  // order, each from the splice the last one left (as the one writer's inserts do), and steps
  // onto a node of the list only once it has asked the processor for it on an earlier turn.
  // `cand` is the node it compares the key with next: the next node at `level` after `p`.
  struct Lane {
    size_t at;
    size_t end;
    Node* node;
    Decoded key;
    int level;
    Node* p;
    Node* cand;
    Node* prev[kMaxHeight];
    Node* next[kMaxHeight];
  };
  static void prefetchNode(Node* n, int level) {
    if (n == nullptr) return;
    __builtin_prefetch(n->Link(level));
    __builtin_prefetch(n->Entry() + 16);
  }
  // Links the lane's node where its walk found its place. Other lanes may have linked nodes
  // since, between a level's prev and the key: the level is walked forward over them. Lanes of
  // other threads (kConcurrent) may link at the same place at once: each level is linked by a
  // compare-and-swap, walked forward again from the same node when it fails.
  template <bool kConcurrent>
  static void linkFound(Lane& l) {
    Node* x = l.node;
    for (int i = 0; i < x->Height(); ++i) {
      Node* p = l.prev[i];
      Node* n;
      for (;;) {
        n = p->Next(i);
        while (n != nullptr && after(l.key, n)) {
          p = n;
          n = p->Next(i);
        }
        x->SetNextRelaxed(i, n);
        if constexpr (kConcurrent) {
          if (p->Link(i)->compare_exchange_strong(n, x, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
            break;
          }
        } else {
          p->SetNext(i, x);
          break;
        }
      }
      l.prev[i] = x;
      l.next[i] = n;
    }
  }
  // Raises the list's height to at least `height` (other threads may raise it at once).
  void raiseHeight(int height) {
    int h = max_height_.load(std::memory_order_relaxed);
    while (height > h && !max_height_.compare_exchange_weak(h, height, std::memory_order_relaxed)) {
    }
  }
  // Inserts a batch's nodes (no reader looks for them before the store publishes the batch's
  // sequence, after this returns). Each of up to kLanes lanes inserts one stretch of the sorted
  // nodes as one-by-one inserts would, and the lanes take turns, one step each, so that the
  // cache misses of their searches overlap. A small batch is inserted one by one. The one writer
  // links with plain stores; chunks of one batch linked on several threads at once
  // (kConcurrent) with compare-and-swaps, each chunk sorted on its own.
  template <bool kConcurrent>
  void insertBatch(Node** nodes, size_t n) {
    auto less = [](Node* a, Node* b) {
      return Compare(FromEntry(a->Entry()), FromEntry(b->Entry())) < 0;
    };
    if (!std::is_sorted(nodes, nodes + n, less)) std::sort(nodes, nodes + n, less);
    if (n < kLaneNodes * 2) {
      if constexpr (kConcurrent) {
        Splice s;
        for (size_t i = 0; i < n; ++i) insert<true>(const_cast<char*>(nodes[i]->Entry()), s);
      } else {
        for (size_t i = 0; i < n; ++i) insert<false>(const_cast<char*>(nodes[i]->Entry()), splice_);
      }
      return;
    }
    int top = max_height_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) top = std::max<int>(top, nodes[i]->Height());
    raiseHeight(top);
    // Starts the lane's next node: from the top of the list for its first, else from its
    // splice, climbed up to the first level whose next sorts at or after the key (the nodes of
    // the splice were all compared with the last key: they are at hand).
    auto begin = [&](Lane& l, bool first) {
      l.node = nodes[l.at];
      l.key = FromEntry(l.node->Entry());
      if (first) {
        l.level = top - 1;
        l.p = head_;
      } else {
        l.level = 0;
        while (l.level + 1 < top && after(l.key, l.next[l.level])) ++l.level;
        l.p = l.prev[l.level];
      }
      l.cand = l.p->Next(l.level);
      prefetchNode(l.cand, l.level);
    };
    // One turn; false once the lane has inserted its last node.
    auto step = [&](Lane& l) {
      Node* c = l.cand;
      if (c != nullptr && after(l.key, c)) {
        l.p = c;
        l.cand = c->Next(l.level);
        prefetchNode(l.cand, l.level);
        return true;
      }
      l.prev[l.level] = l.p;
      l.next[l.level] = c;
      if (l.level > 0) {
        l.cand = l.p->Next(--l.level);
        prefetchNode(l.cand, l.level);
        return true;
      }
      linkFound<kConcurrent>(l);
      if (++l.at == l.end) return false;
      begin(l, false);
      return true;
    };
    const size_t lanes = std::min<size_t>(kLanes, n / kLaneNodes);
    Lane lane[kLanes];
    for (size_t i = 0; i < lanes; ++i) {
      lane[i].at = n * i / lanes;
      lane[i].end = n * (i + 1) / lanes;
      begin(lane[i], true);
    }
    // A lane that has inserted its stretch takes the second half of what is left of the
    // longest one (the stretches of one batch may cost very differently: a run of new keys in
    // order, as the update queue's records, costs a step or two a node).
    auto steal = [&](Lane& l) {
      Lane* from = nullptr;
      for (size_t i = 0; i < lanes; ++i) {
        if (lane[i].at < lane[i].end &&
            (from == nullptr || lane[i].end - lane[i].at > from->end - from->at)) {
          from = &lane[i];
        }
      }
      if (from == nullptr || from->end - from->at <= 2 * kLaneNodes) return false;
      l.end = from->end;
      l.at = from->end - (from->end - from->at) / 2;
      from->end = l.at;
      begin(l, true);
      return true;
    };
    for (size_t live = lanes; live > 0;) {
      for (size_t i = 0; i < lanes; ++i) {
        if (lane[i].at < lane[i].end && !step(lane[i]) && !steal(lane[i])) --live;
      }
    }
    // The splice of one-by-one inserts is searched anew (after a batch linked on several
    // threads, by the thread that added it, once all have ended).
    if constexpr (!kConcurrent) splice_.height = 0;
  }

  const uint64_t id_ = next_rep_id.fetch_add(1, std::memory_order_relaxed);
  Node* head_;
  std::atomic<int> max_height_{1};

  // The one writer's splice (the store on disk).
  Splice splice_;
  // Whether one thread at a time allocates nodes (the store on disk), and the room left of the
  // piece it cuts them from.
  const bool one_writer_;
  char* piece_ = nullptr;
  char* piece_end_ = nullptr;
};

}  // namespace

// The helpers of BatchLinkers: chunks handed over wait in `queue` from `next` on, and `running`
// counts those taken and not yet linked.
struct BatchLinkers::Impl {
  struct Chunk {
    SortedInsertRep* rep;
    Node** nodes;
    size_t n;
  };

  Impl(size_t threads, size_t chunk_nodes) : chunk(std::max<size_t>(chunk_nodes, 1)) {
    for (size_t i = 0; i < threads; ++i) helpers.emplace_back([this] { run(); });
  }
  ~Impl() {
    {
      std::lock_guard<std::mutex> l(mu);
      stop = true;
    }
    work.notify_all();
    for (std::thread& t : helpers) t.join();
  }

  void Hand(const Chunk& c) {
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu);
      queue.push_back(c);
      wake = idle > 0;
    }
    if (wake) work.notify_one();
  }
  // Links the chunks no helper has taken on the calling thread, and returns once every chunk
  // handed over is linked.
  void Finish() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      if (next < queue.size()) {
        link(l);
      } else if (running == 0) {
        break;
      } else {
        done.wait(l);
      }
    }
    queue.clear();
    next = 0;
  }

  void run() {
    pthread_setname_np(pthread_self(), "kv-persist-l");
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      ++idle;
      work.wait(l, [&] { return stop || next < queue.size(); });
      --idle;
      if (stop) return;
      link(l);
    }
  }
  // Under `l`: takes the next chunk waiting and links it.
  void link(std::unique_lock<std::mutex>& l) {
    const Chunk c = queue[next++];
    ++running;
    l.unlock();
    c.rep->linkChunk(c.nodes, c.n);
    l.lock();
    if (--running == 0) done.notify_all();
  }

  const size_t chunk;
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable done;
  std::vector<Chunk> queue;
  size_t next = 0;
  size_t running = 0;
  size_t idle = 0;
  bool stop = false;
  std::vector<std::thread> helpers;
};

namespace {

void SortedInsertRep::handChunk(HeldBatch& held) {
  const size_t n = held.nodes.size() - held.handed;
  if (n < held.linkers->chunk) return;
  held.linkers->Hand({held.rep, held.nodes.data() + held.handed, n});
  held.handed = held.nodes.size();
}

void SortedInsertRep::LinkHeld(HeldBatch& held) {
  if (held.handed == 0) {
    if (!held.nodes.empty()) held.rep->insertBatch<false>(held.nodes.data(), held.nodes.size());
  } else {
    held.rep->linkChunk(held.nodes.data() + held.handed, held.nodes.size() - held.handed);
    held.linkers->Finish();
    held.rep->splice_.height = 0;
  }
  held.nodes.clear();
  held.rep = nullptr;
  held.handed = 0;
}

class SortedInsertFactory final : public rocksdb::MemTableRepFactory {
 public:
  explicit SortedInsertFactory(bool one_writer) : one_writer_(one_writer) {}
  using MemTableRepFactory::CreateMemTableRep;
  rocksdb::MemTableRep* CreateMemTableRep(const rocksdb::MemTableRep::KeyComparator&,
                                          rocksdb::Allocator* allocator,
                                          const rocksdb::SliceTransform*,
                                          rocksdb::Logger*) override {
    return new SortedInsertRep(allocator, one_writer_);
  }
  const char* Name() const override { return "kv.SortedInsertSkipList"; }
  bool IsInsertConcurrentlySupported() const override { return true; }

 private:
  const bool one_writer_;
};

}  // namespace

std::shared_ptr<rocksdb::MemTableRepFactory> NewSortedInsertMemTableFactory(bool one_writer) {
  return std::make_shared<SortedInsertFactory>(one_writer);
}

BatchLinkers::BatchLinkers(size_t threads, size_t chunk)
    : impl_(std::make_unique<Impl>(threads, chunk)) {}
BatchLinkers::~BatchLinkers() = default;

BatchInsertScope::BatchInsertScope(size_t entries, BatchLinkers* linkers) {
  HeldBatch& held = tl_held;
  if (held.active || entries == 0) return;
  active_ = true;
  held.active = true;
  held.remaining = entries;
  if (linkers != nullptr && entries >= 2 * linkers->impl_->chunk) {
    held.linkers = linkers->impl_.get();
    held.nodes.reserve(entries);
  }
}

BatchInsertScope::~BatchInsertScope() {
  if (!active_) return;
  HeldBatch& held = tl_held;
  if (!held.nodes.empty()) SortedInsertRep::LinkHeld(held);
  held.remaining = 0;
  held.rep = nullptr;
  held.linkers = nullptr;
  held.active = false;
}

}  // namespace kv::disk::lsm
