/*
 * Keeps the progress of bulk actions in Redis under separate keys: a JSON record, a counter of
 * processed items and a completion time. The writers touch one of these keys each and do not look
 * at the others. Readers join them into a BulkActionInfo, where the record alone decides whether
 * the action exists and a missing counter or time reads as 0. Stored filters are URL query text,
 * decoded again on each such read.
 */
#include "service/database/bulk_actions.h"

#include <charconv>

#include "service/database/database.h"
#include "service/namespace/keys.h"
#include "service/proto/bulk_action.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/redisutil/scan.h"
#include "service/util/url/url.h"

namespace zolvex::database {

namespace {

constexpr char kMarshalBulkActionFailed[] = "failed to marshal bulk action";
constexpr char kUnmarshalBulkActionFailed[] = "failed to unmarshal bulk action";
constexpr int64_t kBulkActionTtlSeconds = 604800;         // 7 days
// One day (86400 seconds) longer than the record, so a counter last touched after the record was
// written cannot run out first and make the progress fall back to 0.
constexpr int64_t kBulkActionCounterTtlSeconds = 691200;  // 8 days

// A decimal 64-bit integer in a text reply; anything else (missing, not a number) is 0.
int64_t NumberOrZero(const std::optional<std::string>& v) {
  if (!v.has_value()) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character that does not fit, so "12abc" would give 12; comparing
  // the end pointer refuses it. An empty text or a number beyond 64 bits is caught by ec.
  if (ec != std::errc() || p != v->data() + v->size()) return 0;
  return n;
}

base::Result<proto::BulkAction> DecodeBulkAction(const std::string& json) {
  proto::BulkAction a;
  base::Status st = proto::UnmarshalJson(json, &a);
  if (!st.ok()) return st.error().Wrap(kUnmarshalBulkActionFailed);
  return a;
}

// State stays empty here, as none of the keys hold it. A filter that does not parse fails the
// whole info; PutBulkAction stores the filter unchecked, so this is where a bad one shows up.
base::Result<BulkActionInfo> MakeInfo(const proto::BulkAction& a, int64_t processed,
                                      int64_t completed_at) {
  BulkActionInfo info;
  info.ActionId = a.actionid();
  info.Total = a.total();
  info.Processed = processed;
  info.CreatedAt = a.createdat();
  info.CompletedAt = completed_at;
  ZV_ASSIGN_OR_RETURN(info.Filter, ParseQuery(a.filter()));
  info.Kind = a.kind();
  return info;
}

}  // namespace

// Repeated keys collect their values in the order of the text: "a=1&b=x+y&a=%2F" gives a = ["1",
// "/"] and b = ["x y"]. One bad pair fails the whole text, and the pairs read before it are
// dropped.
base::Result<types::CancelFilter> ParseQuery(std::string_view query) {
  types::CancelFilter out;
  auto unescape = [](std::string_view s) -> base::Result<std::string> {
    std::string plus(s);
    // The plus signs are replaced before unescaping, so an escaped "%2B" still comes out as a real
    // "+"; the other way round it would become a space.
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return util::url::Unescape(plus);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the whole text
    // again and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Looks at the raw text, so an escaped "%3B" inside a value passes while "a=1;b=2" is refused.
    if (pair.find(';') != std::string_view::npos) {
      return base::Error("invalid semicolon separator in query");
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    ZV_ASSIGN_OR_RETURN(std::string key, unescape(pair.substr(0, eq)));
    std::string value;
    // Without "=" the whole pair is the key and the value stays empty, so "flag" reads the same as
    // "flag=".
    if (eq != std::string_view::npos) {
      ZV_ASSIGN_OR_RETURN(value, unescape(pair.substr(eq + 1)));
    }
    out[std::move(key)].push_back(std::move(value));
  }
  return out;
}

void BulkActionInfo::WriteJson(util::jsonutil::JsonWriter& w) const {
  w.BeginObject();
  w.Key("actionId").String(ActionId);
  w.Key("total").Int(Total);
  w.Key("processed").Int(Processed);
  w.Key("createdAt").Int(CreatedAt);
  if (CompletedAt != 0) w.Key("completedAt").Int(CompletedAt);
  w.Key("state").String(State);
  w.Key("filter").BeginObject();
  for (const auto& [k, values] : Filter) {
    w.Key(k).BeginArray();
    for (const std::string& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  w.Key("kind").String(Kind);
  w.EndObject();
}

std::string BulkActionInfo::ToJson() const {
  util::jsonutil::JsonWriter w;
  WriteJson(w);
  return w.Take();
}

base::Status Database::PutBulkAction(const Context& ctx, std::string_view user_id,
                                     const proto::BulkAction& action) {
  // The record is found again by its own mode and id: without them it could never be read.
  if (action.mode().empty() || action.actionid().empty()) {
    return base::Error("bulk action needs a mode and an action id");
  }
  auto json = proto::MarshalJson(action);
  if (!json.ok()) return json.error().Wrap(kMarshalBulkActionFailed);
  // SET with EX stores the value and its expiry in one command, so the record cannot be left
  // without one. Writing the same id again replaces the record and restarts its seven days.
  return Client_
      ->Do(ctx, {"SET", ns::BulkActionKey(user_id, action.mode(), action.actionid()), *json, "EX",
                 std::to_string(kBulkActionTtlSeconds)})
      .Status();
}

base::Result<std::optional<proto::BulkAction>> Database::GetBulkAction(const Context& ctx,
                                                                       std::string_view user_id,
                                                                       std::string_view mode,
                                                                       std::string_view action_id) {
  auto raw = Client_->Do(ctx, {"GET", ns::BulkActionKey(user_id, mode, action_id)}).Text();
  if (!raw.ok()) {
    // A missing key arrives as a Nil error; it becomes an empty optional so that callers can tell
    // "no such action" from a failed command.
    if (raw.error().Is(redis::Nil())) return std::optional<proto::BulkAction>();
    return raw.error();
  }
  ZV_ASSIGN_OR_RETURN(proto::BulkAction a, DecodeBulkAction(*raw));
  return std::optional<proto::BulkAction>(std::move(a));
}

base::Status Database::IncrementBulkActionProcessed(const Context& ctx, std::string_view user_id,
                                                    std::string_view mode,
                                                    std::string_view action_id, int64_t count) {
  // INCRBY with 0 would still create the key, and the EXPIRE after it would prolong an existing
  // one.
  if (count == 0) return base::Ok();
  const std::string key = ns::BulkActionProcessedKey(user_id, mode, action_id);
  redis::Pipeliner p = Client_->Pipeline();
  // INCRBY starts a missing key at 0 but gives it no expiry, and EXPIRE does nothing on a missing
  // key, so this order is needed. Each call restarts the eight days.
  p.Do({"INCRBY", key, std::to_string(count)});
  p.Do({"EXPIRE", key, std::to_string(kBulkActionCounterTtlSeconds)});
  return p.Exec(ctx);
}

// A later call overwrites the earlier time. A time of 0 would read back as not completed.
base::Status Database::CompleteBulkAction(const Context& ctx, std::string_view user_id,
                                          std::string_view mode, std::string_view action_id,
                                          int64_t completed_at_ms) {
  return Client_
      ->Do(ctx,
           {"SET", ns::BulkActionCompletedAtKey(user_id, mode, action_id),
            std::to_string(completed_at_ms), "EX", std::to_string(kBulkActionCounterTtlSeconds)})
      .Status();
}

base::Result<bool> Database::RemoveBulkAction(const Context& ctx, std::string_view user_id,
                                              std::string_view mode, std::string_view action_id) {
  ZV_ASSIGN_OR_RETURN(int64_t n,
                      Client_->Do(ctx, {"DEL", ns::BulkActionKey(user_id, mode, action_id)}).Int());
  // DEL answers with the number of keys it removed, so false means there was no record, not that
  // the command failed. The counter and completion time stay until they expire.
  return n == 1;
}

base::Result<std::optional<BulkActionInfo>> Database::GetBulkActionInfo(
    const Context& ctx, std::string_view user_id, std::string_view mode,
    std::string_view action_id) {
  // One MGET reads all three keys at the same moment, so the counter and time belong to the state
  // in which the record was seen.
  ZV_ASSIGN_OR_RETURN(auto values,
                      Client_
                          ->Do(ctx, {"MGET", ns::BulkActionKey(user_id, mode, action_id),
                                     ns::BulkActionProcessedKey(user_id, mode, action_id),
                                     ns::BulkActionCompletedAtKey(user_id, mode, action_id)})
                          .OptionalTexts());
  if (values.size() != 3) return base::Error("unexpected MGET reply");
  // Checked before the numbers are used: a counter left behind by a removed or expired record does
  // not make an action.
  if (!values[0].has_value()) return std::optional<BulkActionInfo>();
  ZV_ASSIGN_OR_RETURN(proto::BulkAction a, DecodeBulkAction(*values[0]));
  ZV_ASSIGN_OR_RETURN(BulkActionInfo info,
                      MakeInfo(a, NumberOrZero(values[1]), NumberOrZero(values[2])));
  return std::optional<BulkActionInfo>(std::move(info));
}

// Runs one SCAN step per call. The count is only a hint to Redis, so a page may be shorter, longer
// or empty while more follow; the caller starts with cursor 0 and goes on until 0 comes back.
base::Result<std::pair<std::vector<BulkActionInfo>, uint64_t>> Database::ListBulkActions(
    const Context& ctx, std::string_view user_id, std::string_view mode, uint64_t cursor,
    int64_t count) {
  using Page = std::pair<std::vector<BulkActionInfo>, uint64_t>;
  // The pattern's trailing ":" keeps the processed and completion keys (whose part names only
  // begin with "bulkAction") out, and escaping keeps ids from widening it.
  const std::string pattern =
      redisutil::EscapeScanPattern(ns::BulkActionKey(user_id, mode, "")) + "*";
  redis::Cmd scan = Client_->Do(ctx, {"SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT",
                                      std::to_string(count), "TYPE", "string"});
  if (scan.Err()) return *scan.Err();
  const redis::Reply& r = scan.Value();
  if (r.type != redis::Reply::Type::kArray || r.elements.size() != 2) {
    return base::Error("unexpected SCAN reply");
  }
  uint64_t next = 0;
  const std::string& cur = r.elements[0].str;
  auto [p, ec] = std::from_chars(cur.data(), cur.data() + cur.size(), next);
  // Reading a broken cursor as 0 would look like the end of the listing, so it is an error
  // instead.
  if (ec != std::errc() || p != cur.data() + cur.size()) {
    return base::Error("unexpected SCAN cursor " + cur);
  }
  std::vector<std::string> keys;
  for (const redis::Reply& k : r.elements[1].elements) keys.push_back(k.str);
  // MGET without keys is an error in Redis. The cursor is still returned, because an empty page
  // need not be the last.
  if (keys.empty()) return Page{{}, next};

  std::vector<std::string> mget{"MGET"};
  mget.insert(mget.end(), keys.begin(), keys.end());
  ZV_ASSIGN_OR_RETURN(auto values, Client_->Do(ctx, std::move(mget)).OptionalTexts());
  std::vector<proto::BulkAction> actions;
  for (const auto& v : values) {
    if (!v.has_value()) continue;  // expired between the two commands
    ZV_ASSIGN_OR_RETURN(proto::BulkAction a, DecodeBulkAction(*v));
    actions.push_back(std::move(a));
  }
  if (actions.empty()) return Page{{}, next};

  // All processed counters come first, then all completion times. With 3 actions, action 1 has its
  // count at index 1 and its time at index 1 + 3 = 4.
  std::vector<std::string> counters{"MGET"};
  for (const auto& a : actions) {
    counters.push_back(ns::BulkActionProcessedKey(user_id, mode, a.actionid()));
  }
  for (const auto& a : actions) {
    counters.push_back(ns::BulkActionCompletedAtKey(user_id, mode, a.actionid()));
  }
  ZV_ASSIGN_OR_RETURN(auto numbers, Client_->Do(ctx, std::move(counters)).OptionalTexts());
  // Missing keys still take a place in the reply, so any other size would break the pairing by
  // index below.
  if (numbers.size() != 2 * actions.size()) return base::Error("unexpected MGET reply");
  std::vector<BulkActionInfo> infos;
  infos.reserve(actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(BulkActionInfo info, MakeInfo(actions[i], NumberOrZero(numbers[i]),
                                                      NumberOrZero(numbers[i + actions.size()])));
    infos.push_back(std::move(info));
  }
  return Page{std::move(infos), next};
}

}  // namespace zolvex::database
