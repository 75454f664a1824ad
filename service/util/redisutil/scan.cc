/*
 * Walks the server's keys page by page and works out stream ids and listing bounds. ScanBatch
 * follows the server's cursor and passes each non-empty page to a callback, and its caller is
 * expected to have run outside text through EscapeScanPattern. The stream functions are pure:
 * ParseI64 does the strict number parsing beneath them, Parts supplies both halves of an id for
 * comparing and stepping, and GetStreamBounds uses ParseStreamID to weigh a cursor against a time
 * limit.
 */
#include "service/util/redisutil/scan.h"

#include <charconv>

#include "re2/re2.h"

namespace zolvex::redisutil {

std::string EscapeScanPattern(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// An error from `fn` ends the walk and is returned as it is, while a failed scan is logged with
// its cause and returned under a general text. SCAN may repeat a key, so `fn` must cope with
// duplicates.
base::Status ScanBatch(const Context& ctx, Client& client, std::string_view prefix,
                       std::string_view key_type, int64_t count,
                       const std::function<base::Status(const std::vector<std::string>&)>& fn,
                       const logging::Logger& log) {
  std::string pattern = std::string(prefix) + "*";
  std::string cursor = "0";
  while (true) {
    std::vector<std::string> args;
    // Without a type filter, a count of zero or less leaves COUNT out and the server uses its
    // default. The typed form sends the count as given, so it must be at least 1 there.
    if (key_type == "*") {
      args = {"scan", cursor, "match", pattern};
      if (count > 0) {
        args.push_back("count");
        args.push_back(std::to_string(count));
      }
    } else {
      args = {"SCAN",  cursor,
              "MATCH", pattern,
              "COUNT", std::to_string(count),
              "TYPE",  std::string(key_type)};
    }
    Cmd cmd = client.Do(ctx, std::move(args));
    const redis::Reply& r = cmd.Value();
    // The shape is checked from left to right, so elements[1] is touched only once there are known
    // to be two elements.
    if (cmd.Err() || r.type != redis::Reply::Type::kArray || r.elements.size() != 2 ||
        r.elements[1].type != redis::Reply::Type::kArray) {
      base::Error err = cmd.Err() ? *cmd.Err() : base::Error("unexpected SCAN reply");
      logging::LogError(err, "scan returned error, trying again", log);
      return base::Error("scan returned error");
    }
    cursor = r.elements[0].str;
    std::vector<std::string> page;
    page.reserve(r.elements[1].elements.size());
    for (const redis::Reply& k : r.elements[1].elements) page.push_back(k.str);
    if (!page.empty()) ZV_RETURN_IF_ERROR(fn(page));
    // Only the cursor "0" marks the end; an empty page may come in the middle of a walk. The test
    // follows the callback so that the last page is delivered too.
    if (cursor == "0") return base::Ok();
  }
}

namespace {
// The whole text must be one number: "12x", a leading space and a value beyond 64 bits all fail.
bool ParseI64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A missing or empty sequence counts as 0: "5" and "5-" give (5, 0), and "5-9" gives (5, 9).
base::Result<std::pair<int64_t, int64_t>> Parts(std::string_view id) {
  size_t dash = id.find('-');
  std::string_view ms = id.substr(0, dash);
  int64_t m = 0, seq = 0;
  if (!ParseI64(ms, &m)) {
    return base::Error("timestamp of the stream ID " + Quote(id) + " is not valid");
  }
  if (dash != std::string_view::npos && dash + 1 < id.size() &&
      !ParseI64(id.substr(dash + 1), &seq)) {
    return base::Error("sequence of the stream ID " + Quote(id) + " is not valid");
  }
  return std::make_pair(m, seq);
}
}  // namespace

// Stricter than Parts in that a dash is required, but only the part before it is parsed.
base::Result<int64_t> ParseStreamID(std::string_view id) {
  size_t dash = id.find('-');
  if (dash == std::string_view::npos) return base::Error("stream ID format is not valid");
  int64_t ms = 0;
  if (!ParseI64(id.substr(0, dash), &ms)) {
    return base::Error("timestamp of the stream ID is not valid");
  }
  return ms;
}

base::Result<int> CompareStreamIDs(std::string_view a, std::string_view b) {
  ZV_ASSIGN_OR_RETURN(auto pa, Parts(a));
  ZV_ASSIGN_OR_RETURN(auto pb, Parts(b));
  if (pa < pb) return -1;
  if (pa > pb) return 1;
  return 0;
}

base::Result<std::string> NextStreamID(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto p, Parts(id));
  return std::to_string(p.first) + "-" + std::to_string(p.second + 1);
}

// This checks the form only. "12" passes, yet ParseStreamID refuses it for want of a dash.
bool IsStreamIdCursor(std::string_view text) {
  static const re2::RE2 kCursor("^(\\d+(-\\d+)?|)$");
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), kCursor);
}

std::pair<StreamBounds, base::Status> GetStreamBounds(std::string_view cursor,
                                                      std::optional<int64_t> from,
                                                      std::optional<int64_t> to, bool reverse) {
  StreamBounds b;
  if (!reverse) {
    b.End = to ? std::to_string(*to) : "+";
    if (cursor.empty() || cursor == "-") {
      b.Start = from ? std::to_string(*from) : "-";
      return {b, base::Ok()};
    }
    if (from) {
      auto ms = ParseStreamID(cursor);
      if (!ms.ok()) {
        b.Start = "-";
        return {b, ms.error()};
      }
      // At equal times the cursor is kept: for "100-3" and a limit of 100, starting at "100" would
      // list entries up to 100-3 again.
      if (*ms < *from) {
        b.Start = std::to_string(*from);
        return {b, base::Ok()};
      }
    }
    // The "(" excludes the cursor's own entry, which the previous page already showed.
    b.Start = "(" + std::string(cursor);
    return {b, base::Ok()};
  }
  // In reverse the roles swap: the start is the newest bound and the end the oldest, the order
  // XREVRANGE expects.
  b.End = from ? std::to_string(*from) : "-";
  if (cursor.empty() || cursor == "-") {
    b.Start = to ? std::to_string(*to) : "+";
    return {b, base::Ok()};
  }
  if (to) {
    auto ms = ParseStreamID(cursor);
    if (!ms.ok()) {
      b.Start = "+";
      return {b, ms.error()};
    }
    if (*to < *ms) {
      b.Start = std::to_string(*to);
      return {b, base::Ok()};
    }
  }
  b.Start = "(" + std::string(cursor);
  return {b, base::Ok()};
}

}  // namespace zolvex::redisutil
