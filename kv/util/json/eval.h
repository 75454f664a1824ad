// Read evaluation of JSONPath expressions (JSON.GET and the other readers that do not use the
// walker), by the usual JSONPath rules: a missing member or an out-of-range index selects
// nothing; a negative index counts from the end; ".." selects the value and everything below it
// (containers before their members); a slice [start:end:step] excludes its end, which is lowered
// to the array's length, and a negative start or end counts from the end (raised to 0); a
// filter selects the elements of an array, or the member values of an object, that satisfy it.
// Pure function over a document the caller keeps locked.
#pragma once

#include <vector>

#include "kv/util/json/path.h"
#include "kv/util/json/value.h"

namespace kv::util::json {

// The values `expr` selects in `document`, in document order.
std::vector<const Value*> Evaluate(const PathExpression& expr, const Value& document);

}  // namespace kv::util::json
