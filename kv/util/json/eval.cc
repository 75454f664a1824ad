/*
 * Evaluates a parsed path breadth-first, one fragment at a time: the values selected so far are
 * replaced by what the next fragment selects from each of them. The results are pointers into the
 * document, so they hold just as long as it stays alive and unchanged. Nothing removes duplicates,
 * so a value reached in two ways is returned twice.
 */
#include "kv/util/json/eval.h"

#include <algorithm>

namespace kv::util::json {

namespace {

using Kind = PathFragment::Kind;

// Walks with its own stack rather than by recursion, so deep nesting does not use up the call
// stack. For {"a":[1,2],"b":3} the output is the object, [1,2], 1, 2 and 3.
void AllBelow(const Value* v, std::vector<const Value*>& out) {
  std::vector<const Value*> stack{v};
  while (!stack.empty()) {
    const Value* cur = stack.back();
    stack.pop_back();
    out.push_back(cur);
    // Children pushed in reverse so they come out in document order.
    if (const auto* o = cur->if_object()) {
      std::vector<const Value*> kids;
      for (const auto& m : *o) kids.push_back(&m.value());
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    } else if (const auto* a = cur->if_array()) {
      for (auto it = a->rbegin(); it != a->rend(); ++it) stack.push_back(&*it);
    }
  }
}

const Value* At(const Array& a, int64_t i) {
  const int64_t n = static_cast<int64_t>(a.size());
  // In an array of 3, index -1 becomes 2, while -4 becomes -1 and selects nothing.
  const int64_t j = i < 0 ? i + n : i;
  if (j < 0 || j >= n) return nullptr;
  return &a[static_cast<size_t>(j)];
}

void Slice(const Array& a, const std::vector<int64_t>& s, std::vector<const Value*>& out) {
  const int64_t n = static_cast<int64_t>(a.size());
  const int64_t step = s.size() > 2 ? s[2] : 1;
  if (step == 0) return;
  auto norm = [&](int64_t v, int64_t lo, int64_t hi) {
    if (v < 0) v = v + n;  // v >= INT64_MIN + n cannot overflow: n is small and positive
    return std::clamp(v, lo, hi);
  };
  int64_t start = s.size() > 0 ? s[0] : 0;
  int64_t end = s.size() > 1 ? s[1] : kSliceEndOpen;
  // Bounds are clamped to the positions the direction can reach. On 5 elements [1:10:2] runs from
  // 1 to 5 and takes 1 and 3; on 4 elements [-1:0:-1] runs from 3 down to 0 and takes 3, 2 and 1.
  if (step > 0) {
    start = norm(start, 0, n);
    end = norm(end, 0, n);
    for (int64_t i = start; i < end; i += step) {
      out.push_back(&a[static_cast<size_t>(i)]);
      // Leaves before i += step could overflow with a huge step; i + step would be past the end
      // anyway.
      if (i > n - step) break;
    }
  } else {
    start = norm(start, -1, n - 1);
    end = norm(end, -1, n - 1);
    for (int64_t i = start; i > end; i += step) {
      out.push_back(&a[static_cast<size_t>(i)]);
      if (i < step) break;
    }
  }
}

}  // namespace

std::vector<const Value*> Evaluate(const PathExpression& expr, const Value& document) {
  std::vector<const Value*> cur{&document};
  std::vector<const Value*> next;
  // Starts at 1 because the first fragment is the root, which cur already holds.
  for (size_t fi = 1; fi < expr.size(); ++fi) {
    const PathFragment& f = expr[fi];
    next.clear();
    for (const Value* v : cur) {
      switch (f.kind) {
        case Kind::kMember:
          if (const auto* o = v->if_object()) {
            auto it = o->find(f.key);
            if (it != o->end()) next.push_back(&it->value());
          }
          break;
        case Kind::kIndex:
          if (const auto* a = v->if_array()) {
            if (const Value* e = At(*a, f.index)) next.push_back(e);
          }
          break;
        case Kind::kWildcard:
          if (const auto* o = v->if_object()) {
            for (const auto& m : *o) next.push_back(&m.value());
          } else if (const auto* a = v->if_array()) {
            for (const auto& e : *a) next.push_back(&e);
          }
          break;
        case Kind::kDescendant:
          AllBelow(v, next);
          break;
        case Kind::kSlice:
          if (const auto* a = v->if_array()) Slice(*a, f.slice, next);
          break;
        case Kind::kUnion:
          // Results follow the order of the entries, and [0,-1] on a one-element array gives that
          // element twice. Names apply to objects and indexes to arrays; an entry of the wrong
          // sort selects nothing.
          for (const auto& entry : f.entries) {
            if (const auto* k = std::get_if<std::string>(&entry)) {
              if (const auto* o = v->if_object()) {
                auto it = o->find(*k);
                if (it != o->end()) next.push_back(&it->value());
              }
            } else if (const auto* a = v->if_array()) {
              if (const Value* e = At(*a, std::get<int64_t>(entry))) next.push_back(e);
            }
          }
          break;
        case Kind::kFilter:
          if (const auto* o = v->if_object()) {
            for (const auto& m : *o) {
              if (f.predicate->Holds(m.value())) next.push_back(&m.value());
            }
          } else if (const auto* a = v->if_array()) {
            for (const auto& e : *a) {
              if (f.predicate->Holds(e)) next.push_back(&e);
            }
          }
          break;
        case Kind::kRoot:
          next.push_back(&document);
          break;
        case Kind::kBracket:
        case Kind::kCurrent:
          next.push_back(v);
          break;
      }
    }
    std::swap(cur, next);
    if (cur.empty()) break;
  }
  // A path that ends in ".." has no selector to apply to the gathered values, so it yields nothing
  // instead of the whole tree.
  if (!expr.empty() && expr.back().kind == Kind::kDescendant) return {};
  return cur;
}

}  // namespace kv::util::json
