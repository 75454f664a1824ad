/*
 * Walks a path expression over a JSON document and calls a visitor at the places it reaches.
 * VisitPath finds the document under "$" in a holder object and starts Walk::Recurse, which uses
 * up one fragment per call, with Descend doing the deep search. The nodes handed to the visitor
 * are linked to their parents, and the path methods climb those links. The visitor may change the
 * document during the walk, so the loops look containers and members up again after each call. An
 * error from the visitor ends the walk.
 */
#include "kv/util/json/walker.h"

#include <span>

namespace kv::util::json {

namespace {

using Kind = PathFragment::Kind;
using Frags = std::span<const PathFragment>;

bool IsConcrete(const PathFragment& f) { return f.kind == Kind::kMember || f.kind == Kind::kIndex; }

base::Error Err(std::string s) { return base::Error(std::move(s)); }

// The current node's own fragment as the out-of-bounds message names it.
std::string OwnName(const Node& n) {
  if (n.Frag.kind == Kind::kIndex) return internal::Cat(n.Frag.index);
  if (n.Frag.kind == Kind::kMember) return n.Frag.key;
  return n.Frag.ToString();
}

// With whole set, a selector at the end of the path is handed to the visitor once, instead of once
// per match. The visitor is held by reference and must outlive the walk.
struct Walk {
  const Visitor& visit;
  bool whole;

  // Applies the first of frags to cur, whose own node is node; cur may be null. With lenient set,
  // a member or index step that can't be followed ends quietly instead of failing, which the deep
  // search needs because it tries the rest of the path on unrelated values.
  base::Status Recurse(Frags frags, Value* cur, bool lenient, const Node& node) {
    if (frags.empty()) return {};
    // Copied to shared storage because the child nodes point to it as their parent and may be kept
    // after this call returns.
    auto P = std::make_shared<const Node>(node);
    const PathFragment& F = frags.front();
    const Frags rest = frags.subspan(1);
    const bool last = rest.empty();
    auto child = [&](PathFragment f, Value* v) { return Node{std::move(f), v, true, P}; };
    // The node carries the selector itself and no value; the container it applies to is found
    // through the parent.
    auto selector = [&]() { return visit(Node{F, nullptr, true, P}); };

    switch (F.kind) {
      case Kind::kMember: {
        Object* o = cur ? cur->if_object() : nullptr;
        if (o == nullptr) {
          if (lenient) return {};
          return Err(internal::Cat("can not follow '", F.key, "' from ", KindName(cur)));
        }
        auto it = o->find(F.key);
        // An absent member at the end of the path is still visited, with a null value and a false
        // flag, even in lenient mode. Further up the path it is an error unless lenient.
        if (last) {
          Value* v = it == o->end() ? nullptr : &it->value();
          return visit(Node{F, v, v != nullptr, P});
        }
        if (it == o->end()) {
          if (lenient) return {};
          return Err(internal::Cat("can not follow further as '", F.key, "' does not exist"));
        }
        // A scalar in the middle of the path ends the walk without an error: $.a.b on {"a":1}
        // visits nothing and succeeds.
        if (!IsContainer(it->value())) return {};
        return Recurse(rest, &it->value(), lenient, child(F, &it->value()));
      }
      case Kind::kIndex: {
        Array* a = cur ? cur->if_array() : nullptr;
        if (a == nullptr) {
          if (lenient) return {};
          return Err(internal::Cat("can not follow '", F.index, "' from ", KindName(cur)));
        }
        const int64_t n = static_cast<int64_t>(a->size());
        // A negative index counts from the end: with 3 elements -1 becomes 2, while -4 becomes -1
        // and is out of bounds. Child nodes get the resolved position, so their paths hold no
        // negative index.
        const int64_t j = F.index < 0 ? F.index + n : F.index;
        if (j < 0 || j >= n) {
          if (lenient) return {};
          return Err(internal::Cat("can not follow out of bounds array index at '", OwnName(node),
                                   "' index ", j));
        }
        Value* e = &(*a)[static_cast<size_t>(j)];
        if (last) return visit(child(PathFragment::Index(j), e));
        if (!IsContainer(*e)) return {};
        return Recurse(rest, e, lenient, child(PathFragment::Index(j), e));
      }
      case Kind::kWildcard: {
        if (cur != nullptr && cur->is_object()) {
          if (last && whole) return selector();
          // The keys are copied first because adding or erasing members can invalidate iterators.
          // A key that is gone by its turn is skipped, and one added meanwhile is not visited.
          std::vector<std::string> keys;
          for (const auto& m : cur->get_object()) keys.emplace_back(m.key());
          for (const auto& k : keys) {
            Object* o = cur->if_object();
            if (o == nullptr) break;
            auto it = o->find(k);
            if (it == o->end()) continue;
            Value* v = &it->value();
            if (last) {
              ZV_RETURN_IF_ERROR(visit(child(PathFragment::Member(k), v)));
            } else if (IsContainer(*v)) {
              ZV_RETURN_IF_ERROR(Recurse(rest, v, lenient, child(PathFragment::Member(k), v)));
            }
          }
          return {};
        }
        if (cur != nullptr && cur->is_array()) {
          if (last && whole) return selector();
          for (size_t j = 0;; ++j) {
            Array* a = cur->if_array();
            if (a == nullptr || j >= a->size()) break;
            Value* e = &(*a)[j];
            const auto f = PathFragment::Index(static_cast<int64_t>(j));
            if (last) {
              ZV_RETURN_IF_ERROR(visit(child(f, e)));
            } else if (IsContainer(*e)) {
              ZV_RETURN_IF_ERROR(Recurse(rest, e, lenient, child(f, e)));
            }
          }
          return {};
        }
        if (last && whole) return selector();
        return {};
      }
      case Kind::kDescendant: {
        if (cur != nullptr && cur->is_object()) {
          std::vector<std::string> keys;
          for (const auto& m : cur->get_object()) keys.emplace_back(m.key());
          for (const auto& k : keys) {
            Object* o = cur->if_object();
            if (o == nullptr) break;
            auto it = o->find(k);
            if (it == o->end() || !IsContainer(it->value())) continue;
            ZV_RETURN_IF_ERROR(Descend(&it->value(), rest, PathFragment::Member(k), P));
          }
          // The object itself is tried after the containers inside it, with lenient set, so that a
          // rest of the path that doesn't fit it is no error for member and index steps.
          return Recurse(rest, cur, true, node);
        }
        if (cur != nullptr && cur->is_array()) {
          for (size_t j = 0;; ++j) {
            Array* a = cur->if_array();
            if (a == nullptr || j >= a->size()) break;
            if (!IsContainer((*a)[j])) continue;
            ZV_RETURN_IF_ERROR(
                Descend(&(*a)[j], rest, PathFragment::Index(static_cast<int64_t>(j)), P));
          }
        }
        return {};
      }
      case Kind::kSlice: {
        Array* a = cur ? cur->if_array() : nullptr;
        if (a == nullptr) return Err(internal::Cat("unexpected type ", KindName(cur)));
        const int64_t n = static_cast<int64_t>(a->size());
        int64_t start = F.slice.size() > 0 ? F.slice[0] : 0;
        // The end is inclusive here: 1 and 3 on five elements visit 1, 2 and 3, and the default of
        // -1 resolves to the last element.
        int64_t end = F.slice.size() > 1 ? F.slice[1] : -1;
        const int64_t step = F.slice.size() > 2 ? F.slice[2] : 1;
        if (start < 0) start += n;
        if (end < 0) end += n;
        // Bounds are not clamped: if either falls outside the array, nothing is visited, not even
        // the selector in whole mode. An empty array ends here too.
        if (start < 0 || end < 0 || start >= n || end >= n || step == 0) return {};
        if (last && whole) return selector();
        for (int64_t j = start; step > 0 ? j <= end : j >= end; j += step) {
          Array* arr = cur->if_array();
          if (arr == nullptr || j < 0 || j >= static_cast<int64_t>(arr->size())) break;
          Value* e = &(*arr)[static_cast<size_t>(j)];
          if (last) {
            ZV_RETURN_IF_ERROR(visit(child(PathFragment::Index(j), e)));
          } else if (IsContainer(*e)) {
            ZV_RETURN_IF_ERROR(Recurse(rest, e, lenient, child(PathFragment::Index(j), e)));
          }
          // Stop before the position would overflow.
          if ((step > 0 && j > INT64_MAX - step) || (step < 0 && j < INT64_MIN - step)) break;
        }
        return {};
      }
      case Kind::kUnion: {
        if (cur != nullptr && cur->is_object()) {
          if (last && whole) return selector();
          // Entries are taken in the order written, so a repeated key is visited twice. An entry
          // of the wrong type fails only when its turn comes, after earlier entries have been
          // visited.
          for (const auto& entry : F.entries) {
            const auto* k = std::get_if<std::string>(&entry);
            if (k == nullptr) return Err("unexpected type integer");
            Object* o = cur->if_object();
            if (o == nullptr) break;
            auto it = o->find(*k);
            Value* v = it == o->end() ? nullptr : &it->value();
            if (last) {
              ZV_RETURN_IF_ERROR(visit(Node{PathFragment::Member(*k), v, v != nullptr, P}));
            } else if (v != nullptr && IsContainer(*v)) {
              ZV_RETURN_IF_ERROR(Recurse(rest, v, lenient, child(PathFragment::Member(*k), v)));
            }
          }
          return {};
        }
        if (cur != nullptr && cur->is_array()) {
          if (last && whole) return selector();
          for (const auto& entry : F.entries) {
            const auto* i = std::get_if<int64_t>(&entry);
            if (i == nullptr) return Err("unexpected type string");
            Array* a = cur->if_array();
            if (a == nullptr) break;
            const int64_t n = static_cast<int64_t>(a->size());
            const int64_t j = *i < 0 ? *i + n : *i;
            if (j < 0 || j >= n) continue;
            Value* e = &(*a)[static_cast<size_t>(j)];
            if (last) {
              ZV_RETURN_IF_ERROR(visit(child(PathFragment::Index(j), e)));
            } else if (IsContainer(*e)) {
              ZV_RETURN_IF_ERROR(Recurse(rest, e, lenient, child(PathFragment::Index(j), e)));
            }
          }
          return {};
        }
        if (last && whole) return selector();
        return Err(internal::Cat("unexpected type ", KindName(cur)));
      }
      case Kind::kFilter: {
        if (cur != nullptr && cur->is_object()) {
          if (last && whole) return selector();
          // On an object the filter tests the object itself, and a match goes on with the same
          // node, so no step is added to the path. On an array it tests each element instead.
          if (!F.predicate->Holds(*cur)) return {};
          if (last) return visit(node);
          return Recurse(rest, cur, lenient, node);
        }
        if (cur != nullptr && cur->is_array()) {
          if (last && whole) return selector();
          for (size_t j = 0;; ++j) {
            Array* a = cur->if_array();
            if (a == nullptr || j >= a->size()) break;
            Value* e = &(*a)[j];
            if (!F.predicate->Holds(*e)) continue;
            const auto f = PathFragment::Index(static_cast<int64_t>(j));
            if (last) {
              ZV_RETURN_IF_ERROR(visit(child(f, e)));
            } else {
              ZV_RETURN_IF_ERROR(Recurse(rest, e, lenient, child(f, e)));
            }
          }
          return {};
        }
        if (last && whole) return selector();
        return {};
      }
      case Kind::kBracket:
      case Kind::kCurrent:
        // These fragments select nothing: the same value and node go on to the rest of the path.
        return Recurse(rest, cur, lenient, node);
      default:
        return {};
    }
  }

  base::Status Descend(Value* v, Frags rest, PathFragment frag,
                       const std::shared_ptr<const Node>& parent) {
    auto N = std::make_shared<const Node>(Node{std::move(frag), v, true, parent});
    // The value is tried before its children. Its kind and keys are read afterwards, so the search
    // goes down into whatever the visitor left there.
    ZV_RETURN_IF_ERROR(Recurse(rest, v, true, *N));
    if (v->is_object()) {
      std::vector<std::string> keys;
      for (const auto& m : v->get_object()) keys.emplace_back(m.key());
      for (const auto& k : keys) {
        Object* o = v->if_object();
        if (o == nullptr) break;
        auto it = o->find(k);
        if (it == o->end()) continue;
        ZV_RETURN_IF_ERROR(Descend(&it->value(), rest, PathFragment::Member(k), N));
      }
    } else if (v->is_array()) {
      for (size_t j = 0;; ++j) {
        Array* a = v->if_array();
        if (a == nullptr || j >= a->size()) break;
        ZV_RETURN_IF_ERROR(
            Descend(&(*a)[j], rest, PathFragment::Index(static_cast<int64_t>(j)), N));
      }
    }
    return {};
  }
};

}  // namespace

// Wrapping the document gives the root a parent object, so it can be reached as a member like
// other values.
Value MakeHolder(Value document) {
  Object o;
  o.emplace("$", std::move(document));
  return Value(std::move(o));
}

base::Status VisitPath(const PathExpression& expr, Value& holder, const Visitor& visit,
                       bool whole_selector) {
  if (expr.empty()) return Err("can not visit with an empty expression");
  // After one of these there is no fragment left to make a visit, so the walk would succeed
  // without doing anything.
  const Kind lk = expr.back().kind;
  if (lk == Kind::kDescendant || lk == Kind::kCurrent || lk == Kind::kBracket) {
    return Err(
        internal::Cat("can not visit to an expression ending with a ", expr.back().KindName()));
  }
  auto holder_node = std::make_shared<const Node>(Node{PathFragment::Root(), &holder, true, {}});
  Value* root = nullptr;
  if (auto* o = holder.if_object()) {
    auto it = o->find("$");
    if (it != o->end()) root = &it->value();
  }
  Node root_node{PathFragment::Member("$"), root, root != nullptr, holder_node};
  if (expr.size() == 1) return visit(root_node);
  Walk w{visit, whole_selector};
  // The first fragment is skipped unread, as it stands for the root already found. The walk starts
  // strict; only a descendant step makes it lenient.
  return w.Recurse(Frags(expr).subspan(1), root, false, root_node);
}

PathExpression Node::PathAsExpression() const {
  std::vector<const Node*> chain;
  // Collected from the node upwards and then read in reverse: element 2 of member a is gathered as
  // 2, a and comes out as root, a, 2. The climb stops at the root, which is added separately, and
  // selectors are left out.
  for (const Node* n = this; n != nullptr && !n->IsRoot() && !n->IsHolder(); n = n->Parent.get()) {
    chain.push_back(n);
  }
  PathExpression out;
  out.reserve(chain.size() + 1);
  out.push_back(PathFragment::Root());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (IsConcrete((*it)->Frag)) out.push_back((*it)->Frag);
  }
  return out;
}

std::string Node::Path() const {
  // A whole-selector node's own fragment is a selector: its path is its container's.
  std::vector<const Node*> chain;
  for (const Node* n = this; n != nullptr && !n->IsRoot() && !n->IsHolder(); n = n->Parent.get()) {
    chain.push_back(n);
  }
  std::string out = "$";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (IsConcrete((*it)->Frag)) AppendFragmentBytes(out, (*it)->Frag);
  }
  return out;
}

std::string Node::PathWithChild(std::string_view key) const {
  std::string out = Path();
  AppendFragmentBytes(out, PathFragment::Member(std::string(key)));
  return out;
}

std::string Node::PathWithIndex(int64_t index) const {
  std::string out = Path();
  AppendFragmentBytes(out, PathFragment::Index(index));
  return out;
}

// The end is exclusive and the bounds are clamped: for n = 5, a start of -2 with no end gives 3
// and 4, and a start of -9 becomes 0. A step below 1 selects nothing. Positions come out in
// ascending order, so a caller erasing them one at a time must go from the back to keep the others
// valid.
std::vector<size_t> SliceDeletePositions(const PathFragment& slice, size_t n) {
  std::vector<size_t> out;
  const int64_t len = static_cast<int64_t>(n);
  int64_t start = slice.slice.size() > 0 ? slice.slice[0] : 0;
  int64_t end = slice.slice.size() > 1 ? slice.slice[1] : len;
  const int64_t step = slice.slice.size() > 2 ? slice.slice[2] : 1;
  if (step < 1) return out;
  if (start < 0) start = std::max<int64_t>(start + len, 0);
  if (end < 0) end = std::max<int64_t>(end + len, 0);
  end = std::min(end, len);
  for (int64_t k = start; k < end; k += step) {
    out.push_back(static_cast<size_t>(k));
    // Leaves before k + step could overflow, as a very large step would make it do after the first
    // position.
    if (k > INT64_MAX - step) break;
  }
  return out;
}

}  // namespace kv::util::json
