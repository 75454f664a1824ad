/*
 * Runs the JSON commands against stored documents. A writing command looks up the entry, parses
 * the path, walks the document with json::VisitPath, changes it in place and collects the matching
 * record changes in Batches. It then settles the memory charge where the size can change, marks
 * the key modified, refreshes the indexes and passes the batches to Send. The document in memory
 * and its persisted records are two forms of one state, so a change to one needs its names in a
 * batch and, if the size moves, an adjusted cost. The reading commands share the lookup and the
 * path handling but build no batches.
 */
#include "kv/store/json_store.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "kv/errors/errors.h"
#include "kv/store/encoding.h"
#include "kv/util/json/eval.h"
#include "kv/util/json/path.h"
#include "kv/util/json/text.h"
#include "kv/util/json/walker.h"
#include "kv/util/json/writer.h"

namespace kv::store {

namespace json = util::json;
using json::Node;
using json::PathFragment;
using Kind = PathFragment::Kind;

namespace {

// The field changes of one step of a change: deletions (sent last first), then writes. A
// change sends its steps in order, so that a replay passes through the same documents.
struct Batch {
  // Within one value the names are in walk order, parents ahead of children and low indexes ahead
  // of high ones. Send relies on that when it reads the list backwards.
  std::vector<std::string> dels;
  std::vector<std::pair<std::string, std::string>> writes;
  bool empty() const { return dels.empty() && writes.empty(); }
};

// The absolute field name of a value's record `rel` ("$...") at the position `base`.
std::string Join(std::string_view base, std::string_view rel) {
  // Drops the leading "$" of `rel`: "$.a" and "$[0]" give "$.a[0]", and a value's own record "$"
  // gives `base` unchanged.
  std::string out(base);
  out.append(rel.substr(1));
  return out;
}

// The names of all records of `v` at `base` (its own root record too when `with_root`).
void AddDels(const json::Value& v, std::string_view base, bool with_root,
             std::vector<std::string>& out) {
  ValueToPathLeafCallback(v, [&](std::string_view name, std::string_view) {
    // The root record is the only one with a one-byte name, so the size test singles it out. Set
    // and Merge leave it out because the position itself is written again.
    if (with_root || name.size() > 1) out.push_back(Join(base, name));
  });
}

void AddWrites(const json::Value& v, std::string_view base,
               std::vector<std::pair<std::string, std::string>>& out) {
  ValueToPathLeafCallback(v, [&](std::string_view name, std::string_view value) {
    out.emplace_back(Join(base, name), std::string(value));
  });
}

// This overload takes records already made by ValueToPathLeaf, so Set and the array insert flatten
// a value once, however many positions receive it.
void AddWrites(const std::vector<std::pair<std::string, std::string>>& records,
               std::string_view base, std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& [name, value] : records) out.emplace_back(Join(base, name), value);
}

// A name the batch writes again needs no deletion first: the write replaces the old record.
void DropRewritten(Batch& b) {
  if (b.dels.empty() || b.writes.empty()) return;
  // The set holds views into the strings of b.writes, so the writes must stay unchanged while it
  // is in use. Send therefore calls this before it moves the names out.
  absl::flat_hash_set<std::string_view> written;
  written.reserve(b.writes.size());
  for (const auto& w : b.writes) written.insert(w.first);
  std::erase_if(b.dels, [&](const std::string& d) { return written.contains(d); });
}

void Send(RedisDB& db, const std::string& key, std::vector<Batch>& batches) {
  for (Batch& b : batches) {
    DropRewritten(b);
    // Replaying a deletion erases an array element and shifts the later ones down. Reading the
    // list backwards removes children before their parent and index 3 before index 2, so the names
    // still to come stay valid. The strings are moved out, which leaves the batches spent after
    // this call.
    for (auto it = b.dels.rbegin(); it != b.dels.rend(); ++it) {
      deleteCollectionValue(key, std::move(*it), db.persistence());
    }
    for (auto& [name, value] : b.writes) {
      writeCollectionValue(key, std::move(name), std::move(value), db.persistence());
    }
  }
}

// The value a concrete path names, or nullptr.
json::Value* Resolve(json::Value& holder, const json::PathExpression& expr, size_t len) {
  // The walk starts at the holder, so the root fragment is looked up as its member "$". `len` lets
  // Place stop one fragment short, at the container. A missing member, an index outside the array
  // or a fragment of another kind gives nullptr.
  json::Value* cur = &holder;
  for (size_t i = 0; i < len && cur != nullptr; ++i) {
    const PathFragment& f = expr[i];
    if (f.kind == Kind::kRoot) {
      json::Object* o = cur->if_object();
      auto it = o ? o->find("$") : nullptr;
      cur = (o && it != o->end()) ? &it->value() : nullptr;
    } else if (f.kind == Kind::kMember) {
      json::Object* o = cur->if_object();
      auto it = o ? o->find(f.key) : nullptr;
      cur = (o && it != o->end()) ? &it->value() : nullptr;
    } else if (f.kind == Kind::kIndex) {
      json::Array* a = cur->if_array();
      cur = (a && f.index >= 0 && static_cast<size_t>(f.index) < a->size())
                ? &(*a)[static_cast<size_t>(f.index)]
                : nullptr;
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Puts `v` at a concrete path whose container exists (an object member is created).
void Place(json::Value& holder, const json::PathExpression& expr, json::Value v) {
  // For "$" the prefix is empty and Resolve returns the holder itself. An array index has to exist
  // already: no slots are added here, and an index out of range changes nothing.
  json::Value* c = Resolve(holder, expr, expr.size() - 1);
  if (c == nullptr) return;
  const PathFragment& last = expr.back();
  if (last.kind == Kind::kRoot) {
    holder.get_object()["$"] = std::move(v);
  } else if (last.kind == Kind::kMember && c->is_object()) {
    c->get_object()[last.key] = std::move(v);
  } else if (last.kind == Kind::kIndex && c->is_array()) {
    auto& a = c->get_array();
    if (last.index >= 0 && static_cast<size_t>(last.index) < a.size()) {
      a[static_cast<size_t>(last.index)] = std::move(v);
    }
  }
}

// Whether the byte path `p` lies strictly below the byte path `anc`.
bool Below(std::string_view p, std::string_view anc) {
  // The byte after the shared prefix must open a new fragment: "$.a.b" and "$.a[0]" lie below
  // "$.a", but "$.ab" does not. Equal paths are not below each other, so a path can be compared
  // with a list that contains it.
  return p.size() > anc.size() && p.substr(0, anc.size()) == anc &&
         (p[anc.size()] == '.' || p[anc.size()] == '[');
}

json::PathExpression ExprOf(const Node& n) { return n.PathAsExpression(); }

// Whether a node's container is an object (the holder counts).
bool ContainerIsObject(const Node& n) {
  return n.Parent && n.Parent->value && n.Parent->value->is_object();
}

template <typename T>
StoreResult<T> Fail(OpStatus st, KeyEvents ev = 0) {
  return {T{}, ev, std::move(st)};
}

// operator[] inserts a null member when "$" is absent, so this suits callers that know the
// document exists, such as Merge after it has placed its values.
json::Value& Doc(JsonEntry& e) { return e.Holder().get_object()["$"]; }

// The records of every element of `a` from `from` on, moved by `shift` places: written at
// their new position, deleted at the old one.
void Renumber(const Node& arr, const json::Array& a, size_t from, int64_t shift, Batch& b) {
  // Expects `a` as it is after the change, with `from` in the new numbering. Popping the first of
  // [a,b,c] passes [b,c], from 0 and shift -1: the values are written at [0] and [1], and the old
  // names [1] and [2] are listed. The caller lists [0] as well, and for scalars DropRewritten then
  // leaves only [2] to delete.
  for (size_t j = from; j < a.size(); ++j) {
    const std::string now = arr.PathWithIndex(static_cast<int64_t>(j));
    const std::string old = arr.PathWithIndex(static_cast<int64_t>(j) - shift);
    AddWrites(a[j], now, b.writes);
    ValueToPathLeafCallback(
        a[j], [&](std::string_view name, std::string_view) { b.dels.push_back(Join(old, name)); });
  }
}

// The key's documents in the JSON indexes covering it follow a change; a failure there is not
// the write's.
void RefreshDocuments(RedisDB& db, const std::string& key, std::span<const std::string> indexes) {
  for (const std::string& name : indexes) {
    KeyIndexes one;
    one.names.push_back(name);
    if (!db.searchStore().UpdateDocuments(key, one).ok()) return;
  }
}

// With length 3, -1 becomes 2 but -5 becomes -2. The result can still be out of range at both
// ends, so callers do their own bounds check or clamping.
int64_t NormalizeIndex(int64_t i, int64_t n) { return i < 0 ? i + n : i; }

// Whether a value of nesting `depth` placed at the concrete path `at` would nest the document
// deeper than any document may be (every step of the path is a container around it).
bool TooDeep(const json::PathExpression& at, int depth) {
  // "$.a[0]" has three steps, so two containers lie around the value and it may itself nest up to
  // kMaxJsonDepth - 2 levels.
  return static_cast<int64_t>(at.size()) - 1 + depth > json::kMaxJsonDepth;
}

// The walk of the reads (JSON.TYPE, STRLEN, ARRLEN, ARRINDEX, DEBUG MEMORY), whose visitors
// never fail: the reads answer for the places the path selects and raise no path errors, so a
// walk that cannot go on ends there and the reply holds what it found before.
void visitMatches(const json::PathExpression& expr, json::Value& holder,
                  const json::Visitor& visit) {
  (void)json::VisitPath(expr, holder, visit);
}

}  // namespace

// ---- Set, Get, Merge ----

StoreResult<bool> JsonStore::Set(const std::string& key, std::string_view path,
                                 std::string_view text, bool nx, bool xx, Names indexes) {
  // The text is measured and parsed before the key is looked up, so a bad value is refused without
  // an entry being created for it.
  if (OpStatus st = CheckValueLen(db_, text.size()); !st.ok()) return Fail<bool>(st);
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return Fail<bool>(parsed.error());
  auto l = LookupEntry<JsonEntry>(db_, key, true);
  if (!l.status.ok()) return Fail<bool>(l.status);
  if (OpStatus st = CheckDocumentLimits(db_, indexes); !st.ok()) return Fail<bool>(st);
  KeyEvents events = l.events;
  auto expr = json::ParseJsonPathString(path);
  if (!l.entry) {
    // A missing key has no position that xx could accept, and no container that a path other than
    // "$" could write into. Both cases are answered before a syntax error in the path is reported.
    if (xx) return {false, events, {}};
    if (path != "$") return Fail<bool>(base::Error(std::string(kErrNewObjectsAtRoot)), events);
  }
  if (!expr.ok()) return Fail<bool>(expr.error());
  if (!l.entry) {
    l.entry = std::make_shared<JsonEntry>();
    // The new entry is stored before the walk, while its holder is still empty. Each later exit
    // that writes nothing has to run drop_created, or a key without a document would remain.
    db_.setNewEntryTransient(key, l.entry);
    events |= kKeyCreated;
  }
  JsonEntry& e = *l.entry;
  const json::Value& v = *parsed;
  const int64_t size = JsonValueSize(v);
  const int depth = json::Depth(v);

  // The walk only gathers positions; the document is not changed until it has ended. An error at a
  // later match therefore leaves the matches before it untouched. `diff` is what the cost moves by
  // if this position is written.
  struct Kept {
    json::PathExpression expr;
    std::string bytes;
    int64_t diff;
    std::vector<std::string> dels;
  };
  std::vector<Kept> kept;
  auto st = json::VisitPath(*expr, e.Holder(), [&](const Node& n) -> base::Status {
    if ((n.Found && nx) || (!n.Found && xx)) return {};
    Kept k{ExprOf(n), n.Path(), size, {}};
    if (TooDeep(k.expr, depth)) return base::Error(std::string(json::kErrTooDeep));
    // A new member pays 16 plus its key length on top of the value. For "$" in a new entry that is
    // 17, the fixed part of an entry's cost. A position that exists pays only the difference
    // between the new and the old value.
    if (!n.Found && ContainerIsObject(n)) k.diff += 16 + static_cast<int64_t>(n.Frag.key.size());
    if (n.Found) {
      AddDels(*n.value, k.bytes, false, k.dels);
      k.diff -= JsonValueSize(*n.value);
    }
    kept.push_back(std::move(k));
    return {};
  });
  auto drop_created = [&] {
    if (IsKeyCreated(events)) db_.deleteEntryTransient(key, l.entry);
  };
  if (!st.ok()) {
    drop_created();
    return Fail<bool>(st);
  }
  if (kept.empty()) {
    drop_created();
    // The created flag is masked out because the entry has just been dropped again; the caller
    // must not be told of a key that does not exist.
    return {false, static_cast<KeyEvents>(events & ~kKeyCreated), {}};
  }
  // A position below another one being replaced goes with it.
  std::vector<Kept*> live;
  // "$..a" on {"a":{"a":1}} selects "$.a" and "$.a.a". Replacing the first removes the second, so
  // only the outer one stays live, and its own diff and deletions already include the inner value.
  // The pointers in `live` hold because `kept` no longer grows.
  for (Kept& k : kept) {
    bool covered = false;
    for (const Kept& o : kept) covered = covered || Below(k.bytes, o.bytes);
    if (!covered) live.push_back(&k);
  }
  // The charge is the difference in MemoryCost, which includes the one per cent overhead, so this
  // must be read ahead of the first addCost.
  const int64_t before = e.MemoryCost();
  const auto records = ValueToPathLeaf(v);
  std::vector<Batch> batches(1);
  std::set<std::string> done;
  for (Kept* k : live) {
    // Without this test a repeated position would add its diff to the cost again. The second loop
    // repeats the test so that its records are written once too.
    if (!done.insert(k->bytes).second) continue;  // a position selected twice is set once
    Place(e.Holder(), k->expr, v);
    e.addCost(k->diff);
    for (auto& d : k->dels) batches[0].dels.push_back(std::move(d));
  }
  std::set<std::string> written;
  for (Kept* k : live) {
    if (!written.insert(k->bytes).second) continue;
    AddWrites(records, k->bytes, batches[0].writes);
  }
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modified(key, e);
  RefreshDocuments(db_, key, indexes);
  Send(db_, key, batches);
  return {true, events, {}};
}

StoreResult<std::optional<json::Value>> JsonStore::Get(const std::string& key,
                                                       std::span<const std::string> paths) {
  using R = std::optional<json::Value>;
  auto l = LookupEntry<JsonEntry>(db_, key);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry || l.entry->Value() == nullptr) return {std::nullopt, l.events, {}};
  const json::Value& doc = *l.entry->Value();
  // The reply's shape depends on the number of paths: none gives a copy of the bare document, one
  // gives an array of matches, and several give an object of such arrays.
  if (paths.empty()) return {R(doc), 0, {}};
  auto matches = [&](const std::string& p) -> base::Result<json::Value> {
    auto expr = json::ParseJsonPathString(p);
    if (!expr.ok()) return expr.error();
    json::Array out;
    for (const json::Value* m : json::Evaluate(*expr, doc)) out.push_back(*m);
    return json::Value(std::move(out));
  };
  if (paths.size() == 1) {
    auto m = matches(paths[0]);
    if (!m.ok()) return Fail<R>(m.error());
    return {R(std::move(*m)), 0, {}};
  }
  // The members are keyed by path text, so a path given twice appears once. The first path that
  // does not parse fails the whole call, with no partial result.
  json::Object out;
  for (const std::string& p : paths) {
    auto m = matches(p);
    if (!m.ok()) return Fail<R>(m.error());
    out[p] = std::move(*m);
  }
  return {R(json::Value(std::move(out))), 0, {}};
}

StoreResult<bool> JsonStore::Merge(const std::string& key, std::string_view path,
                                   std::string_view text, Names indexes) {
  if (OpStatus st = CheckValueLen(db_, text.size()); !st.ok()) return Fail<bool>(st);
  auto patch = json::Parse(text);
  if (!patch.ok()) return Fail<bool>(patch.error());
  auto l = LookupEntry<JsonEntry>(db_, key, true);
  if (!l.status.ok()) return Fail<bool>(l.status);
  if (OpStatus st = CheckDocumentLimits(db_, indexes); !st.ok()) return Fail<bool>(st);
  KeyEvents events = l.events;
  if (!l.entry && path != "$") {
    return Fail<bool>(base::Error(std::string(kErrNewObjectsAtRoot)), events);
  }
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<bool>(expr.error());
  if (!l.entry) {
    l.entry = std::make_shared<JsonEntry>();
    db_.setNewEntryTransient(key, l.entry);
    events |= kKeyCreated;
  }
  JsonEntry& e = *l.entry;
  struct Kept {
    json::PathExpression expr;
    std::string bytes;
    json::Value value;
  };
  std::vector<Kept> kept;
  int64_t diff = 0;
  Batch batch;
  // The merged values are built aside while the document stays as it was. An error therefore
  // leaves the document unchanged, and overlapping matches are each merged from the old contents.
  auto st = json::VisitPath(*expr, e.Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found && ContainerIsObject(n)) diff += 16 + static_cast<int64_t>(n.Frag.key.size());
    Kept k{ExprOf(n), n.Path(), {}};
    // The merged value does not exist yet at this point, so the check uses the deeper of the patch
    // and the old value as its bound.
    if (TooDeep(k.expr, std::max(json::Depth(*patch), n.Found ? json::Depth(*n.value) : 0))) {
      return base::Error(std::string(json::kErrTooDeep));
    }
    if (n.Found) {
      k.value = json::MergeValues(*n.value, *patch);
      // The old names below the position are listed without asking which survive. Those the merged
      // value still has are written again and pruned by DropRewritten, which leaves the members
      // that the merge removed.
      AddDels(*n.value, k.bytes, false, batch.dels);
      diff += JsonValueSize(k.value) - JsonValueSize(*n.value);
    } else {
      k.value = *patch;
      diff += JsonValueSize(k.value);
    }
    kept.push_back(std::move(k));
    return {};
  });
  if (!st.ok() || kept.empty()) {
    if (IsKeyCreated(events)) db_.deleteEntryTransient(key, l.entry);
    if (!st.ok()) return Fail<bool>(st);
    return {false, static_cast<KeyEvents>(events & ~kKeyCreated), {}};
  }
  // A merge below a position merged too would write into a value that is being replaced:
  // the outer merge stands for both.
  const int64_t before = e.MemoryCost();
  std::vector<Batch> batches;
  std::set<std::string> done;
  for (const Kept& k : kept) {
    bool covered = false;
    for (const Kept& o : kept) covered = covered || Below(k.bytes, o.bytes);
    if (covered) {
      diff -= JsonValueSize(k.value);
      continue;
    }
    if (!done.insert(k.bytes).second) continue;
    Place(e.Holder(), k.expr, k.value);
    AddWrites(k.value, k.bytes, batch.writes);
  }
  // The cost is recomputed from the document itself: overlapping merges make the running sum
  // above only an estimate.
  (void)diff;
  // The 17 is the holder's member "$", 16 plus a one-byte key, which JsonValueSize of the document
  // alone does not count.
  e.setCost(17 + JsonValueSize(Doc(e)));
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modified(key, e);
  RefreshDocuments(db_, key, indexes);
  batches.push_back(std::move(batch));
  Send(db_, key, batches);
  return {true, events, {}};
}

// ---- Del, Clear ----

StoreResult<int64_t> JsonStore::Del(const std::string& key, std::string_view path, Names indexes) {
  auto l = LookupEntry<JsonEntry>(db_, key, true);
  if (!l.status.ok()) return Fail<int64_t>(l.status);
  if (!l.entry) return {0, 0, {}};
  // Deleting "$" leaves no document to index, so the limits are not checked for that path.
  if (!indexes.empty() && path != "$") {
    if (OpStatus st = CheckDocumentLimits(db_, indexes); !st.ok()) return Fail<int64_t>(st);
  }
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<int64_t>(expr.error());
  JsonEntry& e = *l.entry;
  const int64_t before = e.MemoryCost();
  int64_t count = 0;
  std::vector<Batch> batches;

  // Removes member `k` of object `o` (at path `base` of the node owning `o`).
  auto remove_member = [&](json::Object& o, const std::string& k, const std::string& p) {
    auto it = o.find(k);
    if (it == o.end()) return;
    Batch b;
    // Both the record names and the cost are read from the value, so they are taken before the
    // erase destroys it. A key that is absent returned above and is not counted.
    AddDels(it->value(), p, true, b.dels);
    e.addCost(-(16 + static_cast<int64_t>(k.size()) + JsonValueSize(it->value())));
    o.erase(it);
    batches.push_back(std::move(b));
    ++count;
  };
  // Drops the listed positions of the array of node `an`: every old record goes, the kept
  // elements are written at their new positions.
  auto drop_positions = [&](const Node& an, json::Array& a, const std::vector<size_t>& pos) {
    // The flags make a position listed twice count once. Dropping 1 from [a,b,c] lists the old
    // names [0], [1] and [2], then writes a at [0] and c at [1]; DropRewritten leaves only [2] to
    // delete, and `count` rises by 1. The old names are collected before an element is moved into
    // `kept`.
    std::vector<bool> drop(a.size(), false);
    int64_t dropped = 0;
    for (size_t p : pos) {
      if (p < a.size() && !drop[p]) {
        drop[p] = true;
        ++dropped;
      }
    }
    if (dropped == 0) return;
    Batch b;
    json::Array kept;
    for (size_t j = 0; j < a.size(); ++j) {
      AddDels(a[j], an.PathWithIndex(static_cast<int64_t>(j)), true, b.dels);
      if (drop[j]) {
        e.addCost(-(4 + JsonValueSize(a[j])));
      } else {
        kept.push_back(std::move(a[j]));
      }
    }
    for (size_t j = 0; j < kept.size(); ++j) {
      AddWrites(kept[j], an.PathWithIndex(static_cast<int64_t>(j)), b.writes);
    }
    a = std::move(kept);
    batches.push_back(std::move(b));
    count += dropped;
  };

  auto st = json::VisitPath(
      *expr, e.Holder(),
      [&](const Node& n) -> base::Status {
        const Node* parent = n.Parent.get();
        // The deletion edits the container and not the matched value, so a visit whose parent has
        // no value has nothing to edit.
        json::Value* c = parent ? parent->value : nullptr;
        if (c == nullptr) return {};
        switch (n.Frag.kind) {
          case Kind::kMember:
            if (auto* o = c->if_object()) remove_member(*o, n.Frag.key, n.Path());
            return {};
          case Kind::kIndex: {
            auto* a = c->if_array();
            if (a == nullptr || n.Frag.index < 0 || static_cast<size_t>(n.Frag.index) >= a->size())
              return {};
            const auto p = static_cast<size_t>(n.Frag.index);
            Batch b;
            AddDels((*a)[p], n.Path(), true, b.dels);
            e.addCost(-(4 + JsonValueSize((*a)[p])));
            a->erase(a->begin() + static_cast<std::ptrdiff_t>(p));
            // Called after the erase, so `p` is already the new position of the first element that
            // moved.
            Renumber(*parent, *a, p, -1, b);
            batches.push_back(std::move(b));
            ++count;
            return {};
          }
          case Kind::kUnion:
            if (auto* o = c->if_object()) {
              for (const auto& en : n.Frag.entries) {
                if (const auto* k = std::get_if<std::string>(&en)) {
                  remove_member(*o, *k, parent->PathWithChild(*k));
                }
              }
            } else if (auto* a = c->if_array()) {
              std::vector<size_t> pos;
              const auto len = static_cast<int64_t>(a->size());
              for (const auto& en : n.Frag.entries) {
                if (const auto* i = std::get_if<int64_t>(&en)) {
                  // Negative entries count from the length before the removal. The positions are
                  // gathered first and dropped together, so removing one does not shift the
                  // meaning of the next.
                  const int64_t j = NormalizeIndex(*i, len);
                  if (j >= 0 && j < len) pos.push_back(static_cast<size_t>(j));
                }
              }
              drop_positions(*parent, *a, pos);
            }
            return {};
          case Kind::kSlice:
            if (auto* a = c->if_array()) {
              drop_positions(*parent, *a, json::SliceDeletePositions(n.Frag, a->size()));
            }
            return {};
          case Kind::kWildcard:
            if (auto* o = c->if_object()) {
              std::vector<std::string> keys;
              // The keys are copied first because remove_member erases from the very object this
              // loop would be iterating.
              for (const auto& m : *o) keys.emplace_back(m.key());
              for (const auto& k : keys) remove_member(*o, k, parent->PathWithChild(k));
            } else if (auto* a = c->if_array()) {
              std::vector<size_t> all(a->size());
              for (size_t j = 0; j < all.size(); ++j) all[j] = j;
              drop_positions(*parent, *a, all);
            }
            return {};
          case Kind::kFilter:
            if (!n.Frag.predicate) return {};
            if (auto* a = c->if_array()) {
              std::vector<size_t> pos;
              for (size_t j = 0; j < a->size(); ++j) {
                if (n.Frag.predicate->Holds((*a)[j])) pos.push_back(j);
              }
              drop_positions(*parent, *a, pos);
            } else if (c->is_object() && n.Frag.predicate->Holds(*c)) {
              // The object itself goes, as a member of its own container.
              const Node* gp = parent->Parent.get();
              if (gp != nullptr && gp->value != nullptr && gp->value->is_object() &&
                  parent->Frag.kind == Kind::kMember) {
                // The erase destroys the object that `c` points to, so `c` must not be used after
                // this call.
                remove_member(gp->value->get_object(), parent->Frag.key, parent->Path());
              }
            }
            return {};
          default:
            return {};
        }
      },
      true);
  (void)st;  // a walk that cannot go on ends the deletion; what it removed stands
  if (count == 0) return {0, 0, {}};
  ChargeDifference(db_, before, e.MemoryCost());
  // The root was removed from the holder, so the key goes as a whole. The collected batches are
  // dropped here and not sent.
  if (e.Value() == nullptr) {
    db_.deleteEntry(key, l.entry);
    // As in RefreshDocuments, an index that cannot be read does not undo the deletion.
    for (const std::string& name : indexes) (void)db_.searchStore().DeleteDocument(name, key);
    return {count, kKeyDeleted, {}};
  }
  db_.modified(key, e);
  RefreshDocuments(db_, key, indexes);
  Send(db_, key, batches);
  return {count, 0, {}};
}

StoreResult<int64_t> JsonStore::Clear(const std::string& key, std::string_view path,
                                      Names indexes) {
  auto l = LookupEntry<JsonEntry>(db_, key, true);
  if (!l.status.ok()) return Fail<int64_t>(l.status);
  if (!l.entry) return Fail<int64_t>(errors::kNoSuchKey, l.events);
  if (OpStatus st = CheckDocumentLimits(db_, indexes); !st.ok()) return Fail<int64_t>(st);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<int64_t>(expr.error());
  JsonEntry& e = *l.entry;
  const int64_t before = e.MemoryCost();
  int64_t count = 0;
  Batch b;
  auto st = json::VisitPath(*expr, e.Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found) return {};
    json::Value& v = *n.value;
    const std::string p = n.Path();
    // A number that is already 0 is neither counted nor written, so clearing twice reports 0 the
    // second time. A float becomes the integer 0, and as both count 16 the cost needs no change.
    if ((v.is_int64() && v.get_int64() != 0) || (v.is_double() && v.get_double() != 0)) {
      v = int64_t{0};
      b.writes.emplace_back(p, "0");
      ++count;
    } else if (v.is_object() && !v.get_object().empty()) {
      // An empty object is still stored as "OBJ", so its own record stays and only the records
      // below it are deleted. Clearing {"a":1} gives back 16 + 1 + 16 = 33. The members are read
      // before `v` is overwritten.
      for (const auto& m : v.get_object()) {
        e.addCost(-(16 + static_cast<int64_t>(m.key().size()) + JsonValueSize(m.value())));
        AddDels(m.value(), n.PathWithChild(m.key()), true, b.dels);
      }
      v = json::Object();
      ++count;
    } else if (v.is_array() && !v.get_array().empty()) {
      const auto& a = v.get_array();
      for (size_t j = 0; j < a.size(); ++j) {
        // The 24 of the array itself is not given back, because an empty array still counts 24.
        e.addCost(-(4 + JsonValueSize(a[j])));
        AddDels(a[j], n.PathWithIndex(static_cast<int64_t>(j)), true, b.dels);
      }
      v = json::Array();
      ++count;
    }
    return {};
  });
  ChargeDifference(db_, before, e.MemoryCost());
  if (count > 0) {
    db_.modified(key, e);
    RefreshDocuments(db_, key, indexes);
    std::vector<Batch> batches{std::move(b)};
    Send(db_, key, batches);
  }
  // An error from the walk is returned only after the changes made before it were charged and
  // sent, so memory and records agree even on failure.
  if (!st.ok()) return Fail<int64_t>(st);
  return {count, 0, {}};
}

// ---- readers ----

StoreResult<std::optional<std::vector<std::string>>> JsonStore::Type(const std::string& key,
                                                                     std::string_view path) {
  using R = std::optional<std::vector<std::string>>;
  auto l = LookupEntry<JsonEntry>(db_, key);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return {std::nullopt, l.events, {}};
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  std::vector<std::string> out;
  visitMatches(*expr, l.entry->Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found) return {};
    const json::Value& v = *n.value;
    if (v.is_double()) {
      const double d = v.get_double();
      // A float with no fraction is reported as an integer if it fits int64: 5.0 gives "integer",
      // while 2.5 and 1e300 give "number". The upper bound is exclusive because 2^63 itself does
      // not fit, whereas -2^63 does.
      const bool whole =
          d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d);
      out.emplace_back(whole ? "integer" : "number");
    } else {
      out.emplace_back(json::KindName(&v));
    }
    return {};
  });
  return {R(std::move(out)), 0, {}};
}

StoreResult<std::vector<int64_t>> JsonStore::StrLen(const std::string& key, std::string_view path) {
  using R = std::vector<int64_t>;
  auto l = LookupEntry<JsonEntry>(db_, key);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return Fail<R>(errors::kNoSuchKey, l.events);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  R out;
  visitMatches(*expr, l.entry->Holder(), [&](const Node& n) -> base::Status {
    // A place that was not found still adds kNotApplicable here, whereas ArrLen skips it. The
    // length is in bytes.
    out.push_back(n.Found && n.value->is_string()
                      ? static_cast<int64_t>(n.value->get_string().size())
                      : kNotApplicable);
    return {};
  });
  return {std::move(out), 0, {}};
}

StoreResult<std::vector<std::optional<std::vector<std::string>>>> JsonStore::ObjKeys(
    const std::string& key, std::string_view path) {
  using R = std::vector<std::optional<std::vector<std::string>>>;
  auto l = LookupEntry<JsonEntry>(db_, key);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry || l.entry->Value() == nullptr) return Fail<R>(errors::kNoSuchKey, l.events);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  R out;
  // Evaluate yields pointers into the stored document, so the key names are copied into strings
  // for the reply. A match that is not an object gives an empty optional, which keeps the results
  // aligned with the matches.
  for (const json::Value* m : json::Evaluate(*expr, *l.entry->Value())) {
    if (const auto* o = m->if_object()) {
      std::vector<std::string> keys;
      for (const auto& kv : *o) keys.emplace_back(kv.key());
      out.emplace_back(std::move(keys));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return {std::move(out), 0, {}};
}

StoreResult<std::vector<int64_t>> JsonStore::ObjLen(const std::string& key, std::string_view path) {
  using R = std::vector<int64_t>;
  // Counts the lists that ObjKeys builds, so both commands select the same places and fail alike.
  // A missing optional becomes kNotApplicable, which keeps a non-object apart from an object with
  // 0 keys.
  auto keys = ObjKeys(key, path);
  if (!keys.ok()) return Fail<R>(keys.status, keys.events);
  R out;
  for (const auto& k : keys.value) {
    out.push_back(k ? static_cast<int64_t>(k->size()) : kNotApplicable);
  }
  return {std::move(out), 0, {}};
}

StoreResult<std::vector<int64_t>> JsonStore::ArrLen(const std::string& key, std::string_view path) {
  using R = std::vector<int64_t>;
  auto l = LookupEntry<JsonEntry>(db_, key);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return Fail<R>(errors::kNoSuchKey, l.events);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  R out;
  visitMatches(*expr, l.entry->Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found) return {};
    out.push_back(n.value->is_array() ? static_cast<int64_t>(n.value->get_array().size())
                                      : kNotApplicable);
    return {};
  });
  return {std::move(out), 0, {}};
}

StoreResult<std::vector<int64_t>> JsonStore::ArrIndex(const std::string& key, std::string_view path,
                                                      std::string_view value, int64_t start,
                                                      int64_t stop) {
  using R = std::vector<int64_t>;
  auto l = LookupEntry<JsonEntry>(db_, key);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return Fail<R>(errors::kNoSuchKey, l.events);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  auto needle = json::Parse(value);
  if (!needle.ok()) return Fail<R>(needle.error());
  R out;
  visitMatches(*expr, l.entry->Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found) return {};
    const auto* a = n.value->if_array();
    if (a == nullptr) {
      out.push_back(kNotApplicable);
      return {};
    }
    const auto len = static_cast<int64_t>(a->size());
    // An empty array answers -1, not found, as opposed to kNotApplicable for a non-array. Leaving
    // early also matters below, where len - 1 would be -1 and could become the start index.
    if (len == 0) {
      out.push_back(-1);
      return {};
    }
    // `stop` is exclusive, and 0 means up to the end. With 5 elements, start -2 and stop 0 give s
    // = 3 and t = 5, so positions 3 and 4 are compared; stop -1 gives t = 4 and leaves out the
    // last. A start of 10 is pulled back to 4, so the last element is still compared.
    int64_t s = start < 0 ? std::max<int64_t>(start + len, 0) : std::min(start, len - 1);
    int64_t t =
        stop < 0 ? std::max<int64_t>(stop + len, 0) : (stop == 0 ? len : std::min(stop, len));
    int64_t found = -1;
    // Boost.JSON's equality already tells integers from floats and compares objects as sets.
    for (int64_t j = s; j < t && s <= t; ++j) {
      if ((*a)[static_cast<size_t>(j)] == *needle) {
        found = j;
        break;
      }
    }
    out.push_back(found);
    return {};
  });
  return {std::move(out), 0, {}};
}

StoreResult<std::optional<std::vector<int64_t>>> JsonStore::DebugMemory(const std::string& key,
                                                                        std::string_view path) {
  using R = std::optional<std::vector<int64_t>>;
  auto l = LookupEntry<JsonEntry>(db_, key);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return {std::nullopt, l.events, {}};
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  std::vector<int64_t> out;
  visitMatches(*expr, l.entry->Holder(), [&](const Node& n) -> base::Status {
    // This is the model size of the value alone, without its key and without the 17 of the entry.
    if (n.Found) out.push_back(JsonValueSize(*n.value));
    return {};
  });
  return {R(std::move(out)), 0, {}};
}

// ---- numbers, strings, booleans ----

StoreResult<JsonStore::NumResult> JsonStore::NumIncrBy(const std::string& key,
                                                       std::string_view path,
                                                       std::string_view number, Names indexes) {
  return num(key, path, number, NumOp::kAdd, indexes);
}

StoreResult<JsonStore::NumResult> JsonStore::NumMultBy(const std::string& key,
                                                       std::string_view path,
                                                       std::string_view number, Names indexes) {
  return num(key, path, number, NumOp::kMul, indexes);
}

StoreResult<JsonStore::NumResult> JsonStore::num(const std::string& key, std::string_view path,
                                                 std::string_view number, NumOp op, Names indexes) {
  auto arg = json::Parse(number);
  if (!arg.ok()) return Fail<NumResult>(errors::kNotInteger);
  auto l = LookupEntry<JsonEntry>(db_, key, true);
  if (!l.status.ok()) return Fail<NumResult>(l.status);
  if (!l.entry) return Fail<NumResult>(errors::kNoSuchKey, l.events);
  if (OpStatus st = CheckDocumentLimits(db_, indexes); !st.ok()) return Fail<NumResult>(st);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<NumResult>(expr.error());
  JsonEntry& e = *l.entry;
  NumResult res;
  Batch b;
  auto st = json::VisitPath(*expr, e.Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found) return {};
    json::Value& v = *n.value;
    if (!v.is_int64() && !v.is_double()) {
      // A match that is not a number puts a null in the reply and the walk goes on; `changed`
      // stays as it was.
      res.values.emplace_back(nullptr);
      return {};
    }
    json::Value out;
    // Two integers stay in integer arithmetic with the overflow detected: 9223372036854775807 + 1
    // returns kOverflow and leaves `v` as it was. A float on either side moves the calculation to
    // double, so 1 + 0.5 gives 1.5.
    if (v.is_int64() && arg->is_int64()) {
      int64_t r = 0;
      const bool over = op == NumOp::kAdd
                            ? __builtin_add_overflow(v.get_int64(), arg->get_int64(), &r)
                            : __builtin_mul_overflow(v.get_int64(), arg->get_int64(), &r);
      if (over) return errors::kOverflow;
      out = r;
    } else if (arg->is_int64() || arg->is_double()) {
      const double x = v.is_int64() ? static_cast<double>(v.get_int64()) : v.get_double();
      const double y = arg->is_int64() ? static_cast<double>(arg->get_int64()) : arg->get_double();
      const double r = op == NumOp::kAdd ? x + y : x * y;
      // Infinity and NaN have no JSON form, so a result such as 1e308 * 10 is refused before it
      // can reach the document.
      if (!std::isfinite(r)) return errors::kOverflow;
      out = r;
    } else {
      return errors::kOverflow;
    }
    // Assigned only once the result has passed its checks. No addCost is needed, since integers
    // and floats both count 16.
    v = out;
    b.writes.emplace_back(n.Path(), JsonFieldValue(out));
    res.values.push_back(std::move(out));
    res.changed = true;
    return {};
  });
  if (res.values.empty()) return {NumResult{}, 0, st};
  if (!b.writes.empty()) {
    db_.modified(key, e);
    RefreshDocuments(db_, key, indexes);
    std::vector<Batch> batches{std::move(b)};
    Send(db_, key, batches);
  }
  // The status travels with the values gathered so far. If the third match overflows, the first
  // two keep their new numbers, which have already been sent, and the caller receives both the
  // values and the error.
  return {std::move(res), 0, st};
}

StoreResult<std::vector<int64_t>> JsonStore::StrAppend(const std::string& key,
                                                       std::string_view path, std::string_view text,
                                                       Names indexes) {
  using R = std::vector<int64_t>;
  auto l = LookupEntry<JsonEntry>(db_, key, true);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return Fail<R>(errors::kNoSuchKey, l.events);
  if (OpStatus st = CheckDocumentLimits(db_, indexes); !st.ok()) return Fail<R>(st);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  auto add = json::Parse(text);
  if (!add.ok()) return Fail<R>(add.error());
  if (!add->is_string()) {
    return Fail<R>(base::Error("WRONGTYPE wrong type of path value - expected string but found " +
                               json::WriteCompact(*add)));
  }
  // `tail` is a view into the string held by `add`, so `add` has to live until the second walk has
  // ended.
  const std::string_view tail = add->get_string();
  JsonEntry& e = *l.entry;
  OpStatus too_long;
  auto st = json::VisitPath(*expr, e.Holder(), [&](const Node& n) -> base::Status {
    // The first walk only measures. One string that would grow too long refuses the whole command
    // before another has been changed, and the first such error is the one reported.
    if (n.Found && n.value->is_string() && too_long.ok()) {
      too_long = CheckValueLen(db_, n.value->get_string().size() + tail.size());
    }
    return {};
  });
  if (!st.ok()) return Fail<R>(st);
  if (!too_long.ok()) return Fail<R>(too_long);
  const int64_t before = e.MemoryCost();
  R out;
  Batch b;
  // As in the reads, the visitor never fails and a walk that cannot go on ends there: the
  // strings appended before it stand, and their writes are sent below.
  (void)json::VisitPath(*expr, e.Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found || !n.value->is_string()) {
      out.push_back(kNotApplicable);
      return {};
    }
    auto& s = n.value->get_string();
    s.append(tail);
    // A string counts 16 plus its length, so the cost grows by the tail alone. The record written
    // below holds the whole new string, since a field is replaced and not extended.
    e.addCost(static_cast<int64_t>(tail.size()));
    out.push_back(static_cast<int64_t>(s.size()));
    b.writes.emplace_back(n.Path(), JsonFieldValue(*n.value));
    return {};
  });
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modified(key, e);
  RefreshDocuments(db_, key, indexes);
  std::vector<Batch> batches{std::move(b)};
  Send(db_, key, batches);
  return {std::move(out), 0, {}};
}

StoreResult<std::vector<int64_t>> JsonStore::Toggle(const std::string& key, std::string_view path,
                                                    Names indexes) {
  using R = std::vector<int64_t>;
  auto l = LookupEntry<JsonEntry>(db_, key, true);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return Fail<R>(errors::kNoSuchKey, l.events);
  if (OpStatus st = CheckDocumentLimits(db_, indexes); !st.ok()) return Fail<R>(st);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  JsonEntry& e = *l.entry;
  R out;
  Batch b;
  auto st = json::VisitPath(*expr, e.Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found || !n.value->is_bool()) {
      out.push_back(kNotApplicable);
      return {};
    }
    // Both booleans count 16, so no cost or charge changes in this command. The texts written
    // below are the same ones JsonFieldValue would give.
    const bool now = !n.value->get_bool();
    *n.value = now;
    out.push_back(now ? 1 : 0);
    b.writes.emplace_back(n.Path(), now ? "true" : "false");
    return {};
  });
  // What the walk changed before an error is kept and sent, so memory and disk agree.
  db_.modified(key, e);
  RefreshDocuments(db_, key, indexes);
  std::vector<Batch> batches{std::move(b)};
  Send(db_, key, batches);
  if (!st.ok()) return Fail<R>(st);
  return {std::move(out), 0, {}};
}

// ---- arrays ----

StoreResult<std::vector<int64_t>> JsonStore::ArrAppend(const std::string& key,
                                                       std::string_view path,
                                                       std::span<const std::string> values,
                                                       Names indexes) {
  // The empty optional makes the shared routine take the array's own length as the position,
  // separately for each matched array.
  return arrInsertOrAppend(key, path, std::nullopt, values, indexes);
}

StoreResult<std::vector<int64_t>> JsonStore::ArrInsert(const std::string& key,
                                                       std::string_view path, int64_t index,
                                                       std::span<const std::string> values,
                                                       Names indexes) {
  return arrInsertOrAppend(key, path, index, values, indexes);
}

StoreResult<std::vector<int64_t>> JsonStore::arrInsertOrAppend(const std::string& key,
                                                               std::string_view path,
                                                               std::optional<int64_t> index,
                                                               std::span<const std::string> values,
                                                               Names indexes) {
  using R = std::vector<int64_t>;
  for (const std::string& t : values) {
    if (OpStatus st = CheckValueLen(db_, t.size()); !st.ok()) return Fail<R>(st);
  }
  auto l = LookupEntry<JsonEntry>(db_, key, true);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return Fail<R>(errors::kNoSuchKey, l.events);
  if (OpStatus st = CheckDocumentLimits(db_, indexes); !st.ok()) return Fail<R>(st);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  std::vector<json::Value> vals;
  std::vector<std::vector<std::pair<std::string, std::string>>> recs;
  int64_t added = 0;
  // The values are parsed and flattened once, before the document is touched. `added` is what one
  // target array gains: a single 7 adds 4 for the slot and 16 for the number, 20.
  for (const std::string& t : values) {
    auto v = json::Parse(t);
    if (!v.ok()) return Fail<R>(v.error());
    added += 4 + JsonValueSize(*v);
    recs.push_back(ValueToPathLeaf(*v));
    vals.push_back(std::move(*v));
  }
  int depth = 0;
  for (const json::Value& v : vals) depth = std::max(depth, json::Depth(v));
  JsonEntry& e = *l.entry;
  // First pass: the insert positions, so that a refused one changes nothing.
  struct Target {
    json::PathExpression expr;
    size_t at;
  };
  std::vector<Target> targets;
  R out;
  std::vector<int64_t> slot;  // index into targets per result, -1 for a non-array
  auto st = json::VisitPath(*expr, e.Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found || !n.value->is_array()) {
      slot.push_back(-1);
      return {};
    }
    const auto len = static_cast<int64_t>(n.value->get_array().size());
    int64_t d = len;
    // The length itself is a valid position and means append. With 3 elements, -1 inserts at 2,
    // ahead of the last element, while -4 and 4 are refused.
    if (index) {
      d = NormalizeIndex(*index, len);
      if (d < 0 || d > len) return base::Error(std::string(kErrIndexOutOfRange));
    }
    slot.push_back(static_cast<int64_t>(targets.size()));
    targets.push_back({ExprOf(n), static_cast<size_t>(d)});
    // The 1 stands for the target array itself, which lies between the path's containers and the
    // new values.
    if (TooDeep(targets.back().expr, 1 + depth)) return base::Error(std::string(json::kErrTooDeep));
    return {};
  });
  if (!st.ok()) return Fail<R>(st);
  const int64_t before = e.MemoryCost();
  std::vector<Batch> batches;
  std::vector<int64_t> lens(targets.size(), kNotApplicable);
  // Deeper arrays first: an insert never moves the arrays above it, so every later target
  // still lies where the walk found it.
  std::vector<size_t> order(targets.size());
  for (size_t t = 0; t < order.size(); ++t) order[t] = t;
  std::vector<std::string> names(targets.size());
  for (size_t t = 0; t < names.size(); ++t) names[t] = json::PathToBytes(targets[t].expr);
  // A path sorts after its own prefix, so descending byte order handles "$.a[0]" before "$.a".
  // Only the indexes in `order` are sorted; `targets` keeps the walk order, so `slot` and `lens`
  // still line up with it.
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return names[x] > names[y]; });
  for (size_t t : order) {
    json::Value* av = Resolve(e.Holder(), targets[t].expr, targets[t].expr.size());
    if (av == nullptr || !av->is_array()) continue;
    json::Array& a = av->get_array();
    const size_t d = std::min(targets[t].at, a.size());
    a.insert(a.begin() + static_cast<std::ptrdiff_t>(d), vals.begin(), vals.end());
    e.addCost(added);
    lens[t] = static_cast<int64_t>(a.size());
    const std::string& base = names[t];
    Batch b;
    auto at = [&](size_t j) {
      std::string p = base;
      json::AppendFragmentBytes(p, PathFragment::Index(static_cast<int64_t>(j)));
      return p;
    };
    // Inserting x at 1 into [a,b,c] writes x at [1], b at [2] and c at [3], and lists the old
    // names [1] and [2]. For scalars both are rewritten, so DropRewritten leaves no deletion.
    // Names remain only where an old element had members or elements that the new one at that
    // position lacks.
    for (size_t i = 0; i < vals.size(); ++i) AddWrites(recs[i], at(d + i), b.writes);
    for (size_t j = d + vals.size(); j < a.size(); ++j) {
      AddWrites(a[j], at(j), b.writes);
      ValueToPathLeafCallback(a[j], [&](std::string_view name, std::string_view) {
        b.dels.push_back(Join(at(j - vals.size()), name));
      });
    }
    batches.push_back(std::move(b));
  }
  // Puts the answers back into walk order, whatever order the inserts ran in. Matches that were no
  // arrays, or were not found, give kNotApplicable.
  for (int64_t s : slot) out.push_back(s < 0 ? kNotApplicable : lens[static_cast<size_t>(s)]);
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modified(key, e);
  RefreshDocuments(db_, key, indexes);
  Send(db_, key, batches);
  return {std::move(out), 0, {}};
}

StoreResult<std::vector<std::optional<std::string>>> JsonStore::ArrPop(const std::string& key,
                                                                       std::string_view path,
                                                                       int64_t index,
                                                                       Names indexes) {
  using R = std::vector<std::optional<std::string>>;
  auto l = LookupEntry<JsonEntry>(db_, key, true);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return Fail<R>(errors::kNoSuchKey, l.events);
  if (OpStatus st = CheckDocumentLimits(db_, indexes); !st.ok()) return Fail<R>(st);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  JsonEntry& e = *l.entry;
  const int64_t before = e.MemoryCost();
  R out;
  std::vector<Batch> batches;
  auto st = json::VisitPath(*expr, e.Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found || !n.value->is_array() || n.value->get_array().empty()) {
      out.emplace_back(std::nullopt);
      return {};
    }
    json::Array& a = n.value->get_array();
    // The array is not empty here, so len - 1 is at least 0 and the clamp's bounds are in order.
    // With 3 elements, -1 gives 2, an index of 5 also gives 2, and -7 becomes -4 and then 0.
    const auto len = static_cast<int64_t>(a.size());
    // An index still below 0 after the length is added takes the first element.
    const int64_t i =
        std::clamp<int64_t>(index >= len ? len - 1 : NormalizeIndex(index, len), 0, len - 1);
    const auto p = static_cast<size_t>(i);
    Batch b;
    // The names, the reply text and the cost are all read from the element, so they come ahead of
    // the erase. Renumber comes after it, because it expects the shortened array.
    AddDels(a[p], n.PathWithIndex(i), true, b.dels);
    out.emplace_back(json::WriteCompact(a[p]));
    e.addCost(-(4 + JsonValueSize(a[p])));
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(p));
    Renumber(n, a, p, -1, b);
    batches.push_back(std::move(b));
    return {};
  });
  // If the walk failed before the first pop, nothing has changed and the error is returned at
  // once. Otherwise the pops already made are charged and sent first, and the error is returned at
  // the end.
  if (!st.ok() && batches.empty()) return Fail<R>(st);
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modified(key, e);
  RefreshDocuments(db_, key, indexes);
  Send(db_, key, batches);
  if (!st.ok()) return Fail<R>(st);
  return {std::move(out), 0, {}};
}

StoreResult<std::vector<int64_t>> JsonStore::ArrTrim(const std::string& key, std::string_view path,
                                                     int64_t start, int64_t stop, Names indexes) {
  using R = std::vector<int64_t>;
  auto l = LookupEntry<JsonEntry>(db_, key, true);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return Fail<R>(errors::kNoSuchKey, l.events);
  if (OpStatus st = CheckDocumentLimits(db_, indexes); !st.ok()) return Fail<R>(st);
  auto expr = json::ParseJsonPathString(path);
  if (!expr.ok()) return Fail<R>(expr.error());
  JsonEntry& e = *l.entry;
  const int64_t before = e.MemoryCost();
  R out;
  std::vector<Batch> batches;
  auto st = json::VisitPath(*expr, e.Holder(), [&](const Node& n) -> base::Status {
    if (!n.Found || !n.value->is_array()) {
      out.push_back(kNotApplicable);
      return {};
    }
    json::Array& a = n.value->get_array();
    const auto len = static_cast<int64_t>(a.size());
    // A start still below 0 after the length is added counts from the first element.
    const int64_t s = std::max<int64_t>(NormalizeIndex(start, len), 0);
    // `stop` is inclusive. On [a,b,c,d], start 1 and stop -2 give s = 1 and t = 2, which keeps b
    // and c. A stop still negative after the length is added, or a start past the end, leaves s
    // above t, and the array is emptied.
    int64_t t = NormalizeIndex(stop, len);
    if (t >= len) t = len - 1;
    Batch b;
    json::Array kept;
    for (int64_t j = 0; j < len; ++j) {
      auto& el = a[static_cast<size_t>(j)];
      // The names are taken before the move, which leaves the old slot without its contents. In
      // the example above the four old names are listed, b and c are written at [0] and [1], and
      // DropRewritten leaves [2] and [3] to delete.
      AddDels(el, n.PathWithIndex(j), true, b.dels);
      if (s <= t && s < len && j >= s && j <= t) {
        kept.push_back(std::move(el));
      } else {
        e.addCost(-(4 + JsonValueSize(el)));
      }
    }
    for (size_t j = 0; j < kept.size(); ++j) {
      AddWrites(kept[j], n.PathWithIndex(static_cast<int64_t>(j)), b.writes);
    }
    a = std::move(kept);
    out.push_back(static_cast<int64_t>(a.size()));
    batches.push_back(std::move(b));
    return {};
  });
  if (!st.ok() && batches.empty()) return Fail<R>(st);
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modified(key, e);
  RefreshDocuments(db_, key, indexes);
  Send(db_, key, batches);
  if (!st.ok()) return Fail<R>(st);
  return {std::move(out), 0, {}};
}

}  // namespace kv::store
