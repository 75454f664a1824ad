#include "service/elasticsearch/json_number.h"

#include <fmt/format.h>

#include <limits>
#include <string>

namespace zolvex::elasticsearch {
namespace {

template <typename T>
base::Result<T> Exact(const boost::json::value& v, const char* range) {
  constexpr auto kMin = std::numeric_limits<T>::min();
  constexpr auto kMax = std::numeric_limits<T>::max();
  if (v.is_int64() && v.get_int64() >= kMin && v.get_int64() <= kMax)
    return static_cast<T>(v.get_int64());
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(kMax))
    return static_cast<T>(v.get_uint64());
  if (!v.is_number()) return base::Error("expected a number");
  if (v.is_double())
    return base::Error(fmt::format("number {} is not a plain integer", v.get_double()));
  if (v.is_uint64())
    return base::Error(fmt::format("number {} is out of range for {}", v.get_uint64(), range));
  return base::Error(fmt::format("number {} is out of range for {}", v.get_int64(), range));
}

}  // namespace

base::Result<int64_t> JsonInt64(const boost::json::value& v) {
  return Exact<int64_t>(v, "a 64-bit integer");
}

base::Result<int32_t> JsonInt32(const boost::json::value& v) {
  return Exact<int32_t>(v, "a 32-bit integer");
}

}  // namespace zolvex::elasticsearch
