// Quota updates: one quota value changed for listed users or for every user that matches, and
// the spread of one quota value over the users.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "base/ascii.h"
#include "service/api/admin/internal.h"
#include "service/api/admin/user_update.h"
#include "service/coordinator/coordinator.h"
#include "service/coordinator/upsert_user.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"

namespace zolvex::api::admin {

namespace {

// Turns a quota name into a getter and a setter through one table, on which the handlers below are
// built. A bulk request is parsed into QuotaUpdate, then goes either to the listed ids or to a
// match over the whole user listing; both paths write through quotaUpdateUser, which edits the
// stored record inside a callback of UpdateUserRecord. The range check has to come before that
// write, because the 32-bit setters narrow the value without a test. ModeResult carries counts and
// error together, so work done before a failure can still be logged.
constexpr char kSameField[] = "field and targetField must be same if from is not specified";

// One quota's accessors. Both sides speak int64_t whatever the stored width, so matching and
// counting need no case per type; `wide` tells CheckRange whether a value may exceed 32 bits.
struct FieldUpdate {
  bool wide;  // 64-bit
  std::function<int64_t(const proto::Quota&)> get;
  std::function<void(proto::Quota&, int64_t)> set;
};

// The setter's cast drops the upper bits of a value that does not fit, so a caller must pass
// CheckRange first. A field that is 64-bit in the proto belongs under ZV_Q64.
#define ZV_Q32(name, field)                                                          \
  {                                                                                  \
    name, FieldUpdate {                                                              \
      false, [](const proto::Quota& q) -> int64_t { return q.field(); },             \
          [](proto::Quota& q, int64_t v) { q.set_##field(static_cast<int32_t>(v)); } \
    }                                                                                \
  }
#define ZV_Q64(name, field)                                             \
  {                                                                     \
    name, FieldUpdate {                                                 \
      true, [](const proto::Quota& q) -> int64_t { return q.field(); }, \
          [](proto::Quota& q, int64_t v) { q.set_##field(v); }          \
    }                                                                   \
  }

// Keys must be lower case, since Lookup lowers the name it is given; an entry with a capital
// letter would never be found. The map is built on first use and deliberately not destroyed, so
// the pointers Lookup hands out stay valid for the life of the process.
const std::map<std::string, FieldUpdate>& QuotaFieldTable() {
  static const auto* table = new std::map<std::string, FieldUpdate>{
      ZV_Q32("maxtopics", maxtopics),
      ZV_Q32("maxendpointspertopic", maxendpointspertopic),
      ZV_Q32("maxmessagesize", maxmessagesize),
      ZV_Q32("maxretries", maxretries),
      ZV_Q32("maxschedules", maxschedules),
      ZV_Q32("maxmessagesperday", maxmessagesperday),
      ZV_Q64("maxdlqsize", maxdlqsize),
      ZV_Q64("maxdlqretentiontimemillis", maxdlqretentiontimemillis),
      ZV_Q32("httptimeout", httptimeout),
      ZV_Q32("maxdelay", maxdelay),
      ZV_Q32("maxrequestspersecond", maxrequestspersecond),
      ZV_Q64("maxeventssize", maxeventssize),
      ZV_Q32("maxqueues", maxqueues),
      ZV_Q32("maxparallelism", maxparallelism),
      ZV_Q32("maxworkflowsteps", maxworkflowsteps),
      ZV_Q64("maxworkflowcontextsize", maxworkflowcontextsize),
      ZV_Q32("maxglobalparallelism", maxglobalparallelism),
      ZV_Q64("maxbandwidthpersecond", maxbandwidthpersecond),
  };
  return *table;
}
#undef ZV_Q32
#undef ZV_Q64

// Accepts any ASCII case: "MaxRetries" and "maxretries" give the same entry. An unknown name gives
// nullptr, which callers turn into a bad request.
const FieldUpdate* Lookup(std::string_view name) {
  const auto& t = QuotaFieldTable();
  auto it = t.find(base::AsciiStrToLower(name));
  return it == t.end() ? nullptr : &it->second;
}

// Absent, null and malformed input all come back as nullopt; Validate tells them apart by looking
// at the raw text as well. The number must fill the whole text: "12" gives 12, while "12.5" stops
// at the point and is rejected, as is a value beyond 64 bits.
std::optional<int64_t> ParseInt(const server::RawJson& raw) {
  if (!raw.present || raw.text == "null") return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(raw.text.data(), raw.text.data() + raw.text.size(), v);
  if (r.ec != std::errc() || r.ptr != raw.text.data() + raw.text.size()) return std::nullopt;
  return v;
}

// The body of a bulk update. `from` and `count` are kept as raw JSON because absent or null has
// its own meaning; quotaUpdateBulk fills From and Count from them after parsing, so those two are
// not to be read before that.
struct QuotaUpdate : server::Validator {
  std::string Field;
  server::RawJson FromRaw;
  int64_t To = 0;
  std::string TargetField;
  std::vector<std::string> UserIds;
  server::RawJson CountRaw;
  std::vector<std::string> ExcludedUserIds;
  std::optional<int64_t> From, Count;

  void BindJson(server::JsonBinder& b) override {
    b.Field("field", &Field);
    b.Field("from", &FromRaw);
    b.Field("to", &To);
    b.Field("targetField", &TargetField);
    b.Field("userIds", &UserIds);
    b.Field("count", &CountRaw);
    b.Field("excludedUserIds", &ExcludedUserIds);
  }
  // Works from the raw fields, as From and Count are still empty at this point. The order decides
  // which message wins: malformed numbers first, then the field pairing, then the required field.
  base::Status Validate() const override {
    if (FromRaw.present && FromRaw.text != "null" && !ParseInt(FromRaw).has_value()) {
      return base::Error("json: cannot unmarshal " + FromRaw.text +
                         " into Go struct field QuotaUpdate.from of type int64");
    }
    if (CountRaw.present && CountRaw.text != "null" && !ParseInt(CountRaw).has_value()) {
      return base::Error("json: cannot unmarshal " + CountRaw.text +
                         " into Go struct field QuotaUpdate.count of type int");
    }
    bool has_from = ParseInt(FromRaw).has_value();
    // `field` selects users only through `from`. Without `from` a different target would leave
    // `field` with no effect, so the pair is refused; an empty target is fine because
    // quotaUpdateBulk copies `field` into it.
    if (!has_from && !TargetField.empty() && TargetField != Field) {
      return base::Error(kSameField);
    }
    return server::FieldRules("QuotaUpdate").Required("Field", Field).Result();
  }

  std::string ToString() const {
    auto list = [](const std::vector<std::string>& v) {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
      return out + "]";
    };
    return "{Field:" + Field + " From:" + (From ? std::to_string(*From) : "<nil>") +
           " To:" + std::to_string(To) + " TargetField:" + TargetField +
           " UserIds:" + list(UserIds) + " Count:" + (Count ? std::to_string(*Count) : "<nil>") +
           " ExcludedUserIds:" + list(ExcludedUserIds) + "}";
  }
};

// On an error `updated` still holds the users changed before it. `remaining` is filled by the
// all-users run and stays 0 for a list of ids.
struct ModeResult {
  int64_t updated = 0;
  int64_t remaining = 0;
  std::optional<errors::ZolvexError> err;
};

// Keeps the narrowing setters from storing a different number: 3000000000 is refused for
// maxretries, whose limit is 2147483647, but passes for maxdlqsize, which is wide.
std::optional<errors::ZolvexError> CheckRange(const FieldUpdate& f, const std::string& name,
                                              int64_t to) {
  if (!f.wide &&
      (to < std::numeric_limits<int32_t>::min() || to > std::numeric_limits<int32_t>::max())) {
    return errors::BadRequestError("value " + std::to_string(to) +
                                   " is out of the 32-bit range of the quota " + name);
  }
  return std::nullopt;
}

// Sets the field of the stored record to `to` (only that field, and what follows from it);
// whether the user's value changed.
base::Result<bool> quotaUpdateUser(const util::context::Context& ctx, users::Store& store,
                                   const std::string& user_id, const FieldUpdate& f,
                                   const std::string& target, int64_t to, bool* found) {
  bool changed = false;
  auto ok = UpdateUserRecord(ctx, store, user_id, [&](proto::User& u) -> base::Result<bool> {
    proto::Quota* q = u.mutable_quota();
    // An equal value leaves before anything is touched, so the update time moves only with a real
    // change and the user is not counted as updated.
    if (f.get(*q) == to) return false;
    f.set(*q, to);
    // The tier is derived from the retention time, so both must change together. It is computed
    // after the set, from the new value; the name is lowered because Lookup accepted it in any
    // case.
    if (base::AsciiStrToLower(target) == "maxdlqretentiontimemillis") {
      std::string tier = coordinator::DlqTierFor(q->maxdlqretentiontimemillis());
      int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      // Only a move from one tier to another is stamped. A record with no tier yet gets its first
      // one without a change time.
      if (!u.dlqtier().empty() && u.dlqtier() != tier) u.set_dlqupdatedat(now);
      u.set_dlqtier(tier);
    }
    u.set_updatedat(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
    changed = true;
    return true;
  });
  if (!ok.ok()) return ok.error();
  *found = *ok;
  return changed;
}

// Handles ids in request order and stops at the first error; users before it keep their new value.
// From, Count and the excluded ids play no part here.
ModeResult quotaUpdateUserList(const util::context::Context& ctx, Admin& a, users::Store& store,
                               const QuotaUpdate& q) {
  ModeResult out;
  const FieldUpdate* target = Lookup(q.TargetField);
  for (const std::string& id : q.UserIds) {
    // The user is looked up before the quota name is judged, so when both are unknown the answer
    // is about the user.
    auto user = store.GetUserRecord(ctx, id);
    if (!user.ok()) {
      out.err = errors::InternalServerError(ErrorText(user.error()));
      return out;
    }
    if (*user == nullptr) {
      out.err = errors::UserNotFoundError(id, a.GetConfig().Region);
      return out;
    }
    if (target == nullptr) {
      out.err =
          errors::BadRequestError("no quota found named " + q.TargetField + " for targetField");
      return out;
    }
    if (auto e = CheckRange(*target, q.TargetField, q.To)) {
      out.err = *e;
      return out;
    }
    bool found = false;
    auto changed = quotaUpdateUser(ctx, store, id, *target, q.TargetField, q.To, &found);
    if (!changed.ok()) {
      out.err = errors::InternalServerError(ErrorText(changed.error()));
      return out;
    }
    if (!found) {
      out.err = errors::UserNotFoundError(id, a.GetConfig().Region);
      return out;
    }
    if (*changed) ++out.updated;
  }
  return out;
}

// Whether the user still needs the change, judged on the listed record. A false result may also
// mean that `err` was set, so callers test `err` before they use the result.
base::Result<bool> matchesToUpdateUser(const proto::User& u, const QuotaUpdate& q,
                                       const std::set<std::string>& excluded,
                                       std::optional<errors::ZolvexError>* err) {
  if (excluded.count(u.id()) > 0) return false;
  const FieldUpdate* field = Lookup(q.Field);
  if (field == nullptr) {
    *err = errors::BadRequestError("no quota found named " + q.Field + " for field");
    return false;
  }
  // With field maxtopics, from 10, target maxqueues and to 50, a user with maxtopics 10 goes on to
  // the target test and one with maxtopics 20 drops out here.
  if (q.From.has_value() && field->get(u.quota()) != *q.From) return false;
  const FieldUpdate* target = Lookup(q.TargetField);
  if (target == nullptr) {
    *err = errors::BadRequestError("no quota found named " + q.TargetField + " for targetField");
    return false;
  }
  // Users who already have the value are no match, so repeating a limited request moves on to the
  // users that are left.
  return target->get(u.quota()) != q.To;
}

// Two passes over one listing: the first counts the matches and brings out bad names before any
// write, the second updates. A failure in the second pass leaves earlier users changed.
ModeResult quotaUpdateAllUsers(const util::context::Context& ctx, users::Store& store,
                               const QuotaUpdate& q) {
  ModeResult out;
  auto users = store.ListUsers(ctx);
  if (!users.ok()) {
    out.err = errors::InternalServerError(ErrorText(users.error()));
    return out;
  }
  std::set<std::string> excluded(q.ExcludedUserIds.begin(), q.ExcludedUserIds.end());
  int64_t matches = 0;
  for (const auto& [id, u] : *users) {
    auto m = matchesToUpdateUser(u, q, excluded, &out.err);
    if (out.err.has_value()) return out;
    if (*m) ++matches;
  }
  // A match proves that the target name was found, which makes the dereference valid. With no
  // match nothing would be written, so the range is not checked.
  if (matches > 0) {
    const FieldUpdate* target = Lookup(q.TargetField);
    if (auto e = CheckRange(*target, q.TargetField, q.To)) {
      out.err = *e;
      return out;
    }
  }
  // A count of 0 is a dry run: it reports how many users match and changes none. A negative count
  // passes this test and the one in the loop, so it sets no limit.
  if (q.Count.has_value() && *q.Count == 0) {
    out.remaining = matches;
    return out;
  }
  // May be nullptr when no user matched. The loop uses it only after matchesToUpdateUser has
  // returned true, which needs the same lookup to succeed.
  const FieldUpdate* target = Lookup(q.TargetField);
  for (const auto& [id, u] : *users) {
    if (q.Count.has_value() && *q.Count > 0 && out.updated >= *q.Count) break;
    auto m = matchesToUpdateUser(u, q, excluded, &out.err);
    if (out.err.has_value()) return out;
    if (!*m) continue;
    bool found = false;
    auto changed = quotaUpdateUser(ctx, store, id, *target, q.TargetField, q.To, &found);
    if (!changed.ok()) {
      out.err = errors::InternalServerError(ErrorText(changed.error()));
      return out;
    }
    if (*changed) ++out.updated;
  }
  // With 10 matches and a count of 3 this gives 3 updated and 7 remaining. A match whose stored
  // value had already become `to` is not in `updated`, so it stays in this number.
  out.remaining = matches - out.updated;
  return out;
}

base::Status quotaUpdateBulk(Admin& a, server::Ctx& c) {
  QuotaUpdate q;
  if (auto st = server::ParseBodyAsJson(c, q); !st.ok())
    return BadRequest(c, ErrorText(st.error()));
  // Both runs read the parsed values, so these must be set before either starts. Validate has
  // already refused malformed text, so nullopt here means absent or null.
  q.From = ParseInt(q.FromRaw);
  q.Count = ParseInt(q.CountRaw);
  if (q.TargetField.empty()) q.TargetField = q.Field;
  base::Status answered = base::Ok();
  // Every listed id is checked before the first user is updated.
  for (const std::string& id : q.UserIds) {
    if (!UsableUserId(c, id, &answered)) return answered;
  }
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  const logging::Logger& log = a.Logger();
  ModeResult r;
  // An empty userIds list counts as no list: the request then applies to every matching user, not
  // to none.
  if (!q.UserIds.empty()) {
    log.Info().Msg("updating quotas of a subset of users with " + q.ToString());
    r = quotaUpdateUserList(c.Context(), a, co->UserStore(), q);
  } else {
    log.Info().Msg("updating quotas of all users with " + q.ToString());
    r = quotaUpdateAllUsers(c.Context(), co->UserStore(), q);
  }
  // Logged before the error is answered, because the error reply does not carry the number of
  // users already changed.
  log.Info().Msg("updated quotas: " + std::to_string(r.updated) + " users with " + q.ToString());
  if (r.err.has_value()) return WriteError(c, *r.err);
  return c.SendJson(200, "{\"updated\":" + std::to_string(r.updated) +
                             ",\"remaining\":" + std::to_string(r.remaining) + "}");
}

// Counts users per value: two users at 5 and one at 10 give
// {"field":"maxretries","value":{"10":1,"5":2}}. The name is echoed as the caller spelled it.
base::Status quotaFieldValues(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  auto param = PathParam(c, "field", &answered);
  if (!param) return answered;
  const std::string name = std::move(*param);
  const FieldUpdate* f = Lookup(name);
  if (f == nullptr) return BadRequest(c, "field " + name + " not found");
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto users = co->UserStore().ListUsers(c.Context());
  if (!users.ok()) return InternalError(c, ErrorText(users.error()));
  std::map<std::string, int64_t> counts;  // ascending text order, as JSON object keys sort
  for (const auto& [id, u] : *users) ++counts[std::to_string(f->get(u.quota()))];
  std::string body = "{\"field\":" + JsonQuote(name) + ",\"value\":{";
  bool first = true;
  for (const auto& [v, n] : counts) {
    body += (first ? "" : ",") + JsonQuote(v) + ":" + std::to_string(n);
    first = false;
  }
  return c.SendJson(200, body + "}}");
}

// Links each table name to the route served by quotaFieldValues, so a new table entry shows up
// here without further work.
base::Status quotaFields(Admin&, server::Ctx& c) {
  std::vector<std::string> names;
  for (const auto& [name, f] : QuotaFieldTable()) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string body = "<h1>Zolvex Quotas</h1>\n<ol>\n";
  for (const auto& n : names) {
    body += "<li><a href=\"/v2/quotas/" + HtmlEscape(n) + "\">" + HtmlEscape(n) + "</a></li>\n";
  }
  body += "</ol>";
  return c.SendString(200, HtmlPage("Zolvex Quotas", body), kHtml);
}

}  // namespace

// The handlers keep a plain pointer to the Admin, which therefore has to outlive the routes. The
// update needs change access, the two reads only read access.
void RegisterQuotaRoutes(Routes& r) {
  Admin* a = &r.admin();
  auto bind = [a](base::Status (*fn)(Admin&, server::Ctx&)) {
    return [a, fn](server::Ctx& c) { return fn(*a, c); };
  };
  r.Add("POST", "/v2/quotas/updateAll", Access::kChange, bind(quotaUpdateBulk));
  r.Add("GET", "/v2/quotas/:field", Access::kRead, bind(quotaFieldValues));
  r.Add("GET", "/v2/quotas", Access::kRead, bind(quotaFields));
}

}  // namespace zolvex::api::admin
