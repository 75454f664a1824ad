// Dtoa prints a double as short decimal text by the Grisu2 algorithm, with a fast path for
// numbers from 1 to 10^7 that have at most two decimals. Grisu2 does not always find the
// shortest digits (1e23 prints as 99999999999999990000000); the array value text relies on
// exactly this output, so it must not be swapped for a shortest-digits printer. Pure.
#pragma once

#include <string>

namespace kv::rdb::fpconv {

std::string Dtoa(double x);

}  // namespace kv::rdb::fpconv
