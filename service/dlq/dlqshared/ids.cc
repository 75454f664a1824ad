/*
 * Splits ids at each dash and reads the parts as integers. Validation is strict about both parts,
 * while cursor parsing first lets the stream-id parser of redisutil judge the text and then takes
 * only the milliseconds.
 */
#include "service/dlq/dlqshared/ids.h"

#include <charconv>
#include <string>
#include <vector>

#include "service/util/redisutil/scan.h"

namespace zolvex::dlq::dlqshared {
namespace {

constexpr char kErrCursorTimestamp[] = "timestamp of the stream ID is not valid";

// Yields one part more than there are dashes: "" gives one empty part, "1-" gives "1" and an empty
// one.
std::vector<std::string_view> SplitDash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t p = s.find('-', start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// A base-10 signed 64-bit integer, with an optional leading sign; nothing else.
bool ParseInt64(std::string_view s, int64_t* out) {
  // from_chars takes a minus sign but no plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Comparing the end pointer refuses trailing characters, so "1b" fails although the 1 parses.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

base::Status ValidateDlqId(std::string_view id) {
  std::vector<std::string_view> parts = SplitDash(id);
  int64_t v = 0;
  if (parts.size() == 2 && ParseInt64(parts[0], &v) && ParseInt64(parts[1], &v)) {
    return base::Ok();
  }
  return base::Error(kErrDlqIdFormat);
}

std::pair<int64_t, std::optional<errors::ZolvexError>> ParseCursorStr(std::string_view cursor) {
  if (!cursor.empty()) {
    auto ms = redisutil::ParseStreamID(cursor);
    if (!ms.ok()) return {0, errors::BadRequestError(ms.error().ToString())};
  }
  std::vector<std::string_view> parts = SplitDash(cursor);
  // An empty cursor gets here with a single part and so reads as 0.
  if (parts.size() != 2) return {0, std::nullopt};
  int64_t ms = 0;
  std::string_view first = parts[0];
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), ms);
  if (ec != std::errc() || p != first.data() + first.size()) {
    return {0, errors::BadRequestError(kErrCursorTimestamp)};
  }
  return {ms, std::nullopt};
}

}  // namespace zolvex::dlq::dlqshared
