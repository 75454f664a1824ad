// Traverse walks a stream with XRANGE (XREVRANGE when reverse), page by page: pages start at
// the limit (or the page size, 1000 by default) and double up to 10,000 while they come back
// full; a page the server refuses as too large is asked for again with half the count.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service/util/redisutil/redisutil.h"

namespace zolvex::stream {

struct Entry {
  std::string ID;
  std::vector<std::pair<std::string, std::string>> Values;  // field, value in stream order
};

// visitor(entry) -> (stop, error). Returns (reached the end, error).
using Visitor = std::function<base::Result<bool>(const Entry&)>;

std::pair<bool, base::Status> Traverse(const redisutil::Context& ctx, redisutil::Client& client,
                                       const std::string& key, std::string start, std::string end,
                                       bool reverse, int64_t page_size, const Visitor& visitor,
                                       int64_t limit);

// The entries of an XRANGE-shaped reply.
base::Result<std::vector<Entry>> ParseEntries(const redis::Reply& r);

}  // namespace zolvex::stream
