/*
 * Reads a Redis stream in pages and passes each entry to a visitor. ParseEntries checks and
 * decodes a whole reply before the first of its entries is visited, so a malformed page is never
 * partly delivered. Between pages, Traverse carries only the next start ID, the page count and the
 * number of entries seen.
 */
#include "service/util/stream/traverse.h"

#include <algorithm>

namespace zolvex::stream {

base::Result<std::vector<Entry>> ParseEntries(const redis::Reply& r) {
  if (r.type != redis::Reply::Type::kArray) return base::Error("unexpected stream reply");
  std::vector<Entry> out;
  out.reserve(r.elements.size());
  for (const redis::Reply& e : r.elements) {
    if (e.type != redis::Reply::Type::kArray || e.elements.size() != 2) {
      return base::Error("unexpected stream entry");
    }
    Entry entry;
    entry.ID = e.elements[0].str;
    const auto& fv = e.elements[1].elements;
    for (size_t i = 0; i + 1 < fv.size(); i += 2)
      entry.Values.emplace_back(fv[i].str, fv[i + 1].str);
    out.push_back(std::move(entry));
  }
  return out;
}

std::pair<bool, base::Status> Traverse(const redisutil::Context& ctx, redisutil::Client& client,
                                       const std::string& key, std::string start, std::string end,
                                       bool reverse, int64_t page_size, const Visitor& visitor,
                                       int64_t limit) {
  int64_t size = page_size == 0 ? 1000 : page_size;
  int64_t d = (limit > 0 && size >= limit) ? limit : size;
  int64_t seen = 0;
  while (true) {
    redis::Cmd cmd = client.Do(
        ctx, {reverse ? "XREVRANGE" : "XRANGE", key, start, end, "COUNT", std::to_string(d)});
    if (cmd.Err()) {
      // Since `start` has not moved, the smaller request covers the same entries. At a count of 1
      // nothing smaller can be asked for, so the error is returned.
      if (d > 1 && cmd.Err()->ToString().rfind("ERR max request size exceeded.", 0) == 0) {
        d = d > 3 ? d / 2 : 1;
        continue;
      }
      return {false, *cmd.Err()};
    }
    auto entries = ParseEntries(cmd.Value());
    if (!entries.ok()) return {false, entries.error()};
    for (const Entry& e : *entries) {
      auto stop = visitor(e);
      if (!stop.ok()) return {false, stop.error().Wrap("failed to visit stream entry")};
      // False without an error tells the caller that the visitor stopped the walk.
      if (*stop) return {false, base::Ok()};
    }
    int64_t n = static_cast<int64_t>(entries->size());
    if (n < d) return {true, base::Ok()};
    // The "(" makes the bound exclusive, so the last entry is not visited twice; this holds in
    // both directions.
    start = "(" + entries->back().ID;
    seen += n;
    d = std::min<int64_t>(d * 2, 10000);
    // With a limit of 2500 and pages of 1000, the second page shrinks from 2000 to 1500, and the
    // count then reaches 0.
    if (limit > 0 && limit - seen < d) d = limit - seen;
    if (d <= 0) return {true, base::Ok()};
  }
}

}  // namespace zolvex::stream
