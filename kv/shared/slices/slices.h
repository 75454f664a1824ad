// MapValues: a new vector of fn applied to each element, in order. Pure; any thread.
#pragma once

#include <type_traits>
#include <vector>

namespace kv::shared::slices {

template <typename X, typename F>
auto MapValues(const std::vector<X>& in, F&& fn) {
  std::vector<std::decay_t<std::invoke_result_t<F&, const X&>>> out;
  out.reserve(in.size());
  for (const auto& x : in) out.push_back(fn(x));
  return out;
}

}  // namespace kv::shared::slices
