// Whole numbers read from Elasticsearch answers and stored documents. Boost.JSON's throwing
// to_number would end the reading thread on a fraction, an exponent form or a value beyond the
// target's range; these functions return an error instead, so that the odd number fails the
// parse of its answer or document. Only integer literals are accepted, in the target's range.
// Pure functions, safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>

#include "base/result.h"

namespace zolvex::elasticsearch {

base::Result<int64_t> JsonInt64(const boost::json::value& v);
base::Result<int32_t> JsonInt32(const boost::json::value& v);

}  // namespace zolvex::elasticsearch
