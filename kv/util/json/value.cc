/*
 * Answers two questions about a document value: the name of its kind for error texts, and how
 * deeply its containers nest.
 */
#include "kv/util/json/value.h"

#include <vector>

namespace kv::util::json {

std::string_view KindName(const Value* v) {
  if (v == nullptr) return "none";
  switch (v->kind()) {
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    // Both integer kinds share one name, while a double is called a number.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "integer";
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::null:
      return "null";
  }
  return "value";
}

int Depth(const Value& v) {
  // Iterative, so that a value of any depth can be measured before it is refused.
  int best = 0;
  // Each entry holds a value and the number of containers around it: for [[]] the outer array
  // enters with 0 and gives 1, the inner enters with 1 and gives 2.
  std::vector<std::pair<const Value*, int>> stack{{&v, 0}};
  while (!stack.empty()) {
    auto [cur, d] = stack.back();
    stack.pop_back();
    if (const auto* o = cur->if_object()) {
      best = std::max(best, d + 1);
      for (const auto& m : *o) stack.emplace_back(&m.value(), d + 1);
    } else if (const auto* a = cur->if_array()) {
      best = std::max(best, d + 1);
      for (const auto& e : *a) stack.emplace_back(&e, d + 1);
    }
  }
  return best;
}

}  // namespace kv::util::json
