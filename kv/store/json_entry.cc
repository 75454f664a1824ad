/*
 * Turns a JSON document into a flat list of path and value records and rebuilds it from them,
 * keeping a running size estimate along the way. Walk flattens a value; RootPathToValue and
 * PathLeafPairToValue go the other way, the second by calling Step for the fragments after the
 * root. These two return the size difference they caused instead of storing it, and JsonEntry adds
 * or assigns that number to its cost. The root record has to be applied before the others, because
 * placement starts from a non-null document under "$".
 */
#include "kv/store/json_entry.h"

#include <charconv>
#include <mutex>

#include "kv/util/json/path.h"
#include "kv/util/json/text.h"
#include "kv/util/json/walker.h"
#include "kv/util/json/writer.h"

namespace kv::store {

namespace json = util::json;
using json::PathFragment;

namespace {

base::Error Err(std::string s) { return base::Error(std::move(s)); }

// `path` is one shared buffer: a child's fragment is appended, the child is walked, and
// resize(len) cuts the buffer back for the next sibling. The views passed to `fn` point into that
// buffer and into a temporary string, so a callback that keeps them has to copy.
void Walk(const json::Value& v, std::string& path,
          const std::function<void(std::string_view, std::string_view)>& fn) {
  fn(path, JsonFieldValue(v));
  const size_t len = path.size();
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      json::AppendFragmentBytes(path, PathFragment::Member(std::string(m.key())));
      Walk(m.value(), path, fn);
      path.resize(len);
    }
  } else if (const auto* a = v.if_array()) {
    for (size_t i = 0; i < a->size(); ++i) {
      json::AppendFragmentBytes(path, PathFragment::Index(static_cast<int64_t>(i)));
      Walk((*a)[i], path, fn);
      path.resize(len);
    }
  }
}

// A leaf for a field value: the two container markers, else the parsed scalar text.
base::Result<json::Value> Leaf(std::string_view value) {
  // The bare markers are not valid JSON, so they cannot be confused with text: a document string
  // OBJ is stored with its quotes and goes to Parse.
  if (value == kJsonObjectMarker) return json::Value(json::Object());
  if (value == kJsonArrayMarker) return json::Value(json::Array());
  return json::Parse(value);
}

// One step of PathLeafPairToValue: places `v` at fragment `f` of `*cur` (when needed) and moves
// `*cur` to the value found or placed there.
base::Result<int64_t> Step(const PathFragment& f, json::Value*& cur, json::Value v, bool last) {
  if (f.kind == PathFragment::Kind::kIndex) {
    auto* a = cur->if_array();
    if (a == nullptr) {
      return Err(json::internal::Cat("expected an array at index ", f.index, " but found ",
                                     json::KindName(cur)));
    }
    if (f.index < 0 || f.index > kMaxJsonFieldIndex) {
      return Err(json::internal::Cat("array index ", f.index, " out of range"));
    }
    const auto j = static_cast<size_t>(f.index);
    int64_t change = 0;
    // An index past the end pads the array with nulls at 4 per new slot. Storing 5 at index 2 of
    // an empty array adds 3 * 4 here and 16 for the number below, 28 in total.
    if (j >= a->size()) {
      change += 4 * static_cast<int64_t>(j + 1 - a->size());
      a->resize(j + 1);
    }
    json::Value& slot = (*a)[j];
    // A non-null slot is replaced only at the last fragment; on the way down it is kept and `v` is
    // dropped. A null slot counts as unfilled and takes `v` in both cases, which lets fields
    // arrive out of index order.
    if (!slot.is_null()) {
      if (last) {
        change += JsonValueSize(v) - JsonValueSize(slot);
        slot = std::move(v);
      }
      cur = &slot;
      return change;
    }
    change += JsonValueSize(v);
    slot = std::move(v);
    cur = &slot;
    return change;
  }
  if (f.kind == PathFragment::Kind::kMember) {
    auto* o = cur->if_object();
    if (o == nullptr) {
      return Err(json::internal::Cat("expected an object at member '", f.key, "' but found ",
                                     json::KindName(cur)));
    }
    auto it = o->find(f.key);
    // Unlike an array slot, a member holding null counts as present: an intermediate step moves
    // onto it, and the next Step fails because null is neither an array nor an object.
    if (it != o->end()) {
      int64_t change = 0;
      if (last) {
        change = JsonValueSize(v) - JsonValueSize(it->value());
        it->value() = std::move(v);
      }
      cur = &it->value();
      return change;
    }
    const int64_t change = JsonValueSize(v) + static_cast<int64_t>(f.key.size()) + 16;
    cur = &(*o)[f.key];
    *cur = std::move(v);
    return change;
  }
  return Err(
      json::internal::Cat("unexpected current path ", f.KindName(), " on PathLeafPairToValue"));
}

}  // namespace

// Recursive, and independent of how the value is really allocated. {"ab":"xyz"} gives 16 + 2 for
// the member and 16 + 3 for the string, 37.
int64_t JsonValueSize(const json::Value& v) {
  if (const auto* o = v.if_object()) {
    int64_t n = 0;
    for (const auto& m : *o)
      n += 16 + static_cast<int64_t>(m.key().size()) + JsonValueSize(m.value());
    return n;
  }
  if (const auto* a = v.if_array()) {
    int64_t n = 24 + 4 * static_cast<int64_t>(a->size());
    for (const auto& e : *a) n += JsonValueSize(e);
    return n;
  }
  if (const auto* s = v.if_string()) return 16 + static_cast<int64_t>(s->size());
  return 16;
}

std::string JsonFieldValue(const json::Value& v) {
  if (v.is_object()) return std::string(kJsonObjectMarker);
  if (v.is_array()) return std::string(kJsonArrayMarker);
  std::string out;
  if (const auto* s = v.if_string()) {
    json::AppendLeafString(out, *s);
  } else {
    json::AppendJson(out, v);
  }
  return out;
}

void ValueToPathLeafCallback(const json::Value& v,
                             const std::function<void(std::string_view, std::string_view)>& fn) {
  std::string path = "$";
  Walk(v, path, fn);
}

std::vector<std::pair<std::string, std::string>> ValueToPathLeaf(const json::Value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  ValueToPathLeafCallback(
      v, [&](std::string_view name, std::string_view value) { out.emplace_back(name, value); });
  return out;
}

base::Result<int64_t> RootPathToValue(json::Value& holder, std::string_view value) {
  json::Object& o = holder.is_object() ? holder.get_object() : holder.emplace_object();
  int64_t change = 0;
  // Replacing a root first takes back what the old one cost, the 17 included, so a number set over
  // a number returns -(17 + 16) + 16 + 17 = 0.
  if (auto it = o.find("$"); it != o.end()) change = -(17 + JsonValueSize(it->value()));
  // A value that does not parse returns here, before `o["$"]` is assigned, so an existing document
  // stays.
  ZV_ASSIGN_OR_RETURN(json::Value leaf, Leaf(value));
  change += JsonValueSize(leaf);
  o["$"] = std::move(leaf);
  return change + 17;
}

base::Result<int64_t> PathLeafPairToValue(json::Value& holder, std::string_view name,
                                          std::string_view value) {
  json::Object* o = holder.if_object();
  json::Value* cur = nullptr;
  if (o != nullptr) {
    auto it = o->find("$");
    if (it != o->end() && !it->value().is_null()) cur = &it->value();
  }
  if (cur == nullptr) return Err(std::string(kErrMissingRootObject));
  ZV_ASSIGN_OR_RETURN(json::PathExpression path, json::BytesToPath(name));
  if (path.size() == 1) return Err(std::string(kErrTwoLevels));
  int64_t total = 0;
  for (size_t i = 1; i + 1 < path.size(); ++i) {
    // The container made for one fragment is chosen by the kind of the next. For "$.a[1]" = 1 on
    // an empty object, "a" gets an array (16 + 1 + 24 = 41), then [1] adds 2 * 4 + 16 = 24, and
    // the call returns 65.
    json::Value fresh = path[i + 1].kind == PathFragment::Kind::kIndex
                            ? json::Value(json::Array())
                            : json::Value(json::Object());
    ZV_ASSIGN_OR_RETURN(int64_t change, Step(path[i], cur, std::move(fresh), false));
    total += change;
  }
  ZV_ASSIGN_OR_RETURN(json::Value leaf, Leaf(value));
  ZV_ASSIGN_OR_RETURN(int64_t change, Step(path.back(), cur, std::move(leaf), true));
  return total + change;
}

base::Result<int64_t> PathLeafPairsToValues(json::Value& holder,
                                            const std::vector<record::RecordField>& fields) {
  int64_t total = 0;
  bool root_seen = false;
  for (const auto& f : fields) {
    if (f.k == "$" && !root_seen) {
      root_seen = true;
      ZV_ASSIGN_OR_RETURN(total, RootPathToValue(holder, f.v));
      // The root is placed first wherever it stands in the list; further "$" fields are skipped by
      // the second loop.
      break;
    }
  }
  for (const auto& f : fields) {
    if (f.k == "$") continue;
    ZV_ASSIGN_OR_RETURN(int64_t change, PathLeafPairToValue(holder, f.k, f.v));
    total += change;
  }
  return total;
}

JsonEntry::JsonEntry() : holder_(json::Object()) {}

const json::Value* JsonEntry::Value() const {
  const auto* o = holder_.if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find("$");
  return it == o->end() ? nullptr : &it->value();
}

std::shared_ptr<Entry> JsonEntry::Duplicate() const {
  auto d = std::make_shared<JsonEntry>();
  d->attributes() = attributes();
  if (const json::Value* doc = Value()) {
    auto copy = json::Parse(json::WriteCompact(*doc));
    // The compact text of a parsed document always reads back.
    if (copy.ok()) d->holder_.get_object()["$"] = std::move(*copy);
  }
  // The cost is copied, not recomputed: a float that comes back as an integer still counts 16.
  d->cost_ = cost_;
  return d;
}

void JsonEntry::forEachFieldValue(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  if (const json::Value* doc = Value()) ValueToPathLeafCallback(*doc, fn);
}

base::Status JsonEntry::setFieldValues(std::vector<record::RecordField>& fields) {
  ZV_ASSIGN_OR_RETURN(int64_t total, PathLeafPairsToValues(holder_, fields));
  // The total replaces the old cost and is assigned only after the whole list was placed, so a
  // failed rebuild leaves the cost as it was.
  cost_ = total;
  return base::Ok();
}

base::Status JsonEntry::applyFieldUpdate(const shared::record::Field& update, const Config&) {
  if (!update.field) return Err(std::string(kUnexpectedJsonField));
  const std::string& name = *update.field;
  if (!update.value) {
    ZV_ASSIGN_OR_RETURN(json::PathExpression path, json::BytesToPath(name));
    int64_t change = 0;
    // A deletion whose path cannot be followed changes nothing.
    (void)json::VisitPath(path, holder_, [&](const json::Node& n) {
      json::Value* parent = n.Parent->value;
      if (n.Frag.kind == PathFragment::Kind::kIndex) {
        auto* a = parent ? parent->if_array() : nullptr;
        if (a == nullptr || n.Frag.index < 0 || static_cast<size_t>(n.Frag.index) >= a->size()) {
          return base::Status();
        }
        auto it = a->begin() + n.Frag.index;
        change -= JsonValueSize(*it) + 4;
        a->erase(it);
      } else if (n.Frag.kind == PathFragment::Kind::kMember) {
        auto* o = parent ? parent->if_object() : nullptr;
        if (o == nullptr) return base::Status();
        auto it = o->find(n.Frag.key);
        if (it == o->end()) return base::Status();
        // For "$" the parent is the holder, so this gives back 1 + 16 + size, the same 17 + size
        // that RootPathToValue charged.
        change -= static_cast<int64_t>(n.Frag.key.size()) + 16 + JsonValueSize(it->value());
        o->erase(it);
      }
      return base::Status();
    });
    cost_ += change;
    return base::Ok();
  }
  if (name == "$") {
    ZV_ASSIGN_OR_RETURN(int64_t change, RootPathToValue(holder_, *update.value));
    cost_ += change;
    return base::Ok();
  }
  ZV_ASSIGN_OR_RETURN(int64_t change, PathLeafPairToValue(holder_, name, *update.value));
  cost_ += change;
  return base::Ok();
}

void RegisterJsonEntryKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEntryFactory(EntryKind::kJson, [] { return std::make_shared<JsonEntry>(); });
  });
}

namespace {
const bool kRegistered = (RegisterJsonEntryKind(), true);
}  // namespace

}  // namespace kv::store
