/*
 * Keeps each user's failed messages in a Redis stream, where the entry id serves as the DLQ id.
 * Stream entries cannot be changed in place, so the state of a failure callback lives in a
 * separate key per message and is merged into the message on reading. Both listing methods share
 * walk, which decodes, filters and counts entries in a step function run by stream::Traverse.
 * Cleanup trims the stream first by size and then by age. Operations look up the user's database
 * in the pool before they send a command.
 */
#include "service/dlq/redis/redis_dlq.h"

#include <algorithm>

#include "service/dlq/dlqshared/initial_request.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/redisclient/reply.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/redisutil/scan.h"
#include "service/util/stream/traverse.h"

namespace zolvex::dlq::redis {
namespace {

namespace kv = ::zolvex::redis;
using errors::BadRequestError;
using errors::InternalServerError;
using errors::NotFoundError;

constexpr char kLogWriting[] = "Writing to DLQ";
constexpr char kLogRetrieving[] = "retrieving a message from dlq ";
constexpr char kLogDropping[] = "dropping messages from failed ";
constexpr char kLogPaginating[] = "paginating events";
constexpr char kLogRelationFailed[] = "failed to get failure callback relation";
constexpr char kLogNoUserDatabase[] = "failed to get user database";
constexpr char kLogNoQuota[] = "user has no quota, leaving its dlq as it is";
constexpr char kErrMarshal[] = "failed to marshal message";
constexpr char kErrFetchOne[] = "failed to fetch a message from dlq: ";
constexpr char kErrRemove[] = "err while trying to remove the message from stream ";
// Has no trailing colon, unlike its neighbours: Size passes it to Wrap, and walk adds ": " itself.
constexpr char kErrFetchMessages[] = "failed to fetch messages";
constexpr char kErrNoMessageField[] = "failed to find message in stream entry: ";
constexpr char kErrUnmarshal[] = "failed to unmarshal message: ";

// The entry as a map text, "map[id:... message:...]", for the error of an entry without message.
std::string EntryText(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Sorts a copy so the text does not depend on the order of the fields: b=2, a=1 gives "map[a:1
  // b:2]".
  std::vector<std::pair<std::string, std::string>> sorted = fields;
  std::sort(sorted.begin(), sorted.end());
  std::string out = "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += " ";
    out += sorted[i].first + ":" + sorted[i].second;
  }
  return out + "]";
}

// The key-value server's refusal of a stream id of more than two parts ("-1-0", "1--1",
// "1-0,2-0"), beside the refusals IsInvalidStreamIdError knows.
constexpr char kErrStreamIdParts[] = "ERR invalid stream id";

// Whether the server refused a bound of the walk. Every bound comes from the caller's cursor
// or dates, so such a refusal is the caller's bad input.
bool IsBadBoundError(const base::Error& err) {
  // The extra text is compared only for errors that came from the server, so a local failure with
  // the same words is not blamed on the caller.
  return redisutil::IsInvalidStreamIdError(err) ||
         (kv::IsRedisError(err) && err.ToString() == kErrStreamIdParts);
}

// Limits the body and the response body separately, in bytes. A negative limit leaves both alone,
// 0 empties them, and 3 turns "hello" into "hel". The size checks matter because resize would pad
// a shorter body with zero bytes.
void TrimBody(proto::Message& m, int trim_body) {
  if (trim_body < 0) return;
  size_t n = static_cast<size_t>(trim_body);
  if (m.body().size() > n) m.mutable_body()->resize(n);
  if (m.responsebody().size() > n) m.mutable_responsebody()->resize(n);
}

}  // namespace

// Returns either a message or an error, never both. The first field with the message name is used;
// a missing field and bytes that do not decode are both internal errors, since the caller did not
// supply them.
std::pair<std::optional<proto::Message>, ErrOpt> XMessageToProtoMessage(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  // Points into the caller's fields, which avoids copying the payload before it is decoded.
  const std::string* raw = nullptr;
  for (const auto& [k, v] : fields) {
    if (k == kFieldMessage) {
      raw = &v;
      break;
    }
  }
  if (raw == nullptr) {
    return {std::nullopt, InternalServerError(kErrNoMessageField + EntryText(fields))};
  }
  proto::Message m;
  if (auto s = proto::Unmarshal(*raw, &m); !s.ok()) {
    return {std::nullopt, InternalServerError(kErrUnmarshal + s.error().ToString())};
  }
  return {std::move(m), std::nullopt};
}

RedisDlq::RedisDlq(pool::Pool& pool, logging::Logger logger)
    : pool_(pool), logger_(std::move(logger)) {}

std::shared_ptr<RedisDlq> NewRedis(pool::Pool& pool, const logging::Logger& logger) {
  return std::make_shared<RedisDlq>(pool, logger.With({logging::Str("pkg", "dlq")}));
}

// The "*" lets the server choose the id, and its reply, the new id, becomes the DLQ id. Ids
// therefore rise in order of arrival and begin with the server's time in milliseconds, which
// Cleanup needs for its age limit. No trimming happens here.
base::Result<std::string> RedisDlq::AppendFailed(const Context& ctx, const proto::User& user,
                                                 const proto::Message& message) {
  ZV_ASSIGN_OR_RETURN(auto db, pool_.GetDatabase(user.databaseid()));
  logger_.Debug().Str("userId", user.id()).Str("messageId", message.messageid()).Msg(kLogWriting);
  // Encoding comes before the command, so a message that cannot be encoded leaves the stream as it
  // was.
  auto raw = proto::Marshal(message);
  if (!raw.ok()) return raw.error().Wrap(kErrMarshal);
  return db->RedisClient()
      .Do(ctx, {"XADD", ns::DlqStreamKey(user.id()), "*", kFieldId, message.messageid(),
                kFieldMessage, *raw})
      .Text();
}

std::pair<std::optional<proto::Message>, ErrOpt> RedisDlq::GetMessage(const Context& ctx,
                                                                      const proto::User& user,
                                                                      const std::string& dlq_id,
                                                                      bool with_initial_request) {
  auto db = pool_.GetDatabase(user.databaseid());
  if (!db.ok()) return {std::nullopt, InternalServerError(db.error().ToString())};
  logger_.Debug().Str("userId", user.id()).Str("dlqId", dlq_id).Msg(kLogRetrieving);
  // With a full id as both bounds, the range holds that entry or nothing.
  kv::Cmd c = (*db)->RedisClient().Do(ctx, {"XRANGE", ns::DlqStreamKey(user.id()), dlq_id, dlq_id});
  if (c.Err()) {
    // An id the server cannot parse is the caller's mistake. Other failures of the command are
    // reported as internal.
    if (redisutil::IsInvalidStreamIdError(c.Err())) {
      return {std::nullopt, BadRequestError(c.Err()->ToString())};
    }
    return {std::nullopt, InternalServerError(kErrFetchOne + c.Err()->ToString())};
  }
  auto entries = stream::ParseEntries(c.Value());
  if (!entries.ok()) {
    return {std::nullopt, InternalServerError(kErrFetchOne + entries.error().ToString())};
  }
  if (entries->empty()) return {std::nullopt, NotFoundError(kNotFoundResource, dlq_id)};
  auto [m, err] = XMessageToProtoMessage(entries->front().Values);
  if (err) return {std::nullopt, std::move(err)};
  // A failed lookup of the relation is logged inside this call and does not fail the read. The
  // message is then returned with the callback data it was stored with.
  fetchFailureCallbackRelation(ctx, user, dlq_id, *m);
  if (with_initial_request) dlqshared::SetInitialBodyAndHeaderForWorkflow(*m, logger_);
  return {std::move(m), std::nullopt};
}

std::pair<bool, ErrOpt> RedisDlq::DeleteMessage(const Context& ctx, const proto::User& user,
                                                const std::string& dlq_id) {
  auto [n, err] = DeleteMessages(ctx, user, {dlq_id});
  // The flag and the error can both be set: the entry may be gone while removing its relation key
  // failed.
  return {n == 1, std::move(err)};
}

std::pair<int64_t, ErrOpt> RedisDlq::DeleteMessages(const Context& ctx, const proto::User& user,
                                                    const std::vector<std::string>& dlq_ids) {
  // XDEL needs at least one id, so an empty list is answered here, before even the database
  // lookup.
  if (dlq_ids.empty()) return {0, std::nullopt};
  auto db = pool_.GetDatabase(user.databaseid());
  if (!db.ok()) return {0, InternalServerError(db.error().ToString())};
  logger_.Debug().Str("userId", user.id()).Strs("dlqIds", dlq_ids).Msg(kLogDropping);
  std::vector<std::string> args{"XDEL", ns::DlqStreamKey(user.id())};
  args.insert(args.end(), dlq_ids.begin(), dlq_ids.end());
  kv::Cmd c = (*db)->RedisClient().Do(ctx, std::move(args));
  // Absent ids are not counted, so this number can be lower than the number of ids passed in.
  auto deleted = c.Int();
  if (!deleted.ok()) {
    // Both error returns leave before the DEL below, so the relation keys stay when the entries
    // could not be removed.
    if (redisutil::IsInvalidStreamIdError(deleted.error())) {
      return {0, BadRequestError(deleted.error().ToString())};
    }
    return {0, InternalServerError(kErrRemove + deleted.error().ToString())};
  }
  // Every id's relation goes, deleted entry or not; one command for all of them.
  std::vector<std::string> del{"DEL"};
  for (const std::string& id : dlq_ids) del.push_back(ns::DlqRelationKey(user.id(), id));
  if (auto s = (*db)->RedisClient().Do(ctx, std::move(del)).Status(); !s.ok()) {
    // The entries are already deleted at this point, so their count is returned along with the
    // error.
    return {*deleted, InternalServerError(s.error().ToString())};
  }
  return {*deleted, std::nullopt};
}

// XLEN counts each entry in the stream, including the workflow failure callbacks that walk leaves
// out of listings. A stream that does not exist has length 0.
base::Result<int64_t> RedisDlq::Size(const Context& ctx, const proto::User& user) {
  ZV_ASSIGN_OR_RETURN(auto db, pool_.GetDatabase(user.databaseid()));
  auto n = db->RedisClient().Do(ctx, {"XLEN", ns::DlqStreamKey(user.id())}).Int();
  if (!n.ok()) return n.error().Wrap(kErrFetchMessages);
  return *n;
}

// Hands rows to the visitor one by one and collects nothing, hence the null row list.
std::pair<std::string, ErrOpt> RedisDlq::PaginateMessages(
    const Context& ctx, const proto::User& user, const std::string& cursor, const Filter& filter,
    std::optional<int> count, const std::string& order, int trim_body, bool with_initial_request,
    const Visitor& visitor) {
  return walk(ctx, user, cursor, filter, count, order, trim_body, with_initial_request, visitor,
              nullptr);
}

std::tuple<std::vector<MessageWithDlqId>, std::string, ErrOpt>
RedisDlq::PaginateMessagesWithResponse(const Context& ctx, const proto::User& user,
                                       const std::string& cursor, const Filter& filter,
                                       std::optional<int> count, const std::string& order,
                                       int trim_body, bool with_initial_request) {
  std::vector<MessageWithDlqId> rows;
  auto [next, err] = walk(ctx, user, cursor, filter, count, order, trim_body, with_initial_request,
                          nullptr, &rows);
  // Rows gathered before a failure are dropped, so a caller gets a complete page or an error, not
  // a partial list.
  if (err) return {std::vector<MessageWithDlqId>{}, "", std::move(err)};
  return {std::move(rows), std::move(next), std::nullopt};
}

// Reads one page and returns the cursor for the next, or an empty string when there is nothing
// more to read. Count and order are checked before the stream is touched. Rows go to the visitor,
// to the list, or to both, whichever the caller supplies.
std::pair<std::string, ErrOpt> RedisDlq::walk(const Context& ctx, const proto::User& user,
                                              const std::string& cursor, const Filter& filter,
                                              std::optional<int> count, const std::string& order,
                                              int trim_body, bool with_initial_request,
                                              const Visitor& visitor,
                                              std::vector<MessageWithDlqId>* rows) {
  auto db = pool_.GetDatabase(user.databaseid());
  if (!db.ok()) return {"", InternalServerError(db.error().ToString())};
  logger_.Debug().Str("userId", user.id()).Str("cursor", cursor).Msg(kLogPaginating);

  // A missing count means the largest page, and a larger count is silently lowered to it. Zero and
  // negative counts are refused.
  int page = kMaxPageCount;
  if (count) {
    if (*count <= 0) return {"", BadRequestError(kErrCountNotPositive)};
    page = std::min(*count, kMaxPageCount);
  }
  bool reverse = false;
  if (order == kOrderLatestFirst) {
    reverse = true;
  } else if (!order.empty() && order != kOrderEarliestFirst) {
    return {"", BadRequestError(kErrInvalidOrder + order)};
  }
  // The bounds depend on the direction as well as on the cursor and dates, so the order has to be
  // settled first. A failure here comes from caller input and is a bad request.
  auto [bounds, bounds_err] =
      redisutil::GetStreamBounds(cursor, filter.FromDate, filter.ToDate, reverse);
  if (!bounds_err.ok()) return {"", BadRequestError(bounds_err.error().ToString())};

  // Holds the id of the last decoded entry, whether it was listed or not, so the cursor also moves
  // past entries the filter rejected.
  std::string pending;
  int listed = 0;
  int64_t bytes = 0;
  ErrOpt entry_err;    // a decoding failure: reaches the caller wrapped
  ErrOpt visitor_err;  // the visitor's own error: reaches the caller unchanged
  // Called for one entry at a time: true ends the walk, false moves on to the next entry, and an
  // error aborts it. The captured variables carry the results out to the code after Traverse.
  auto step = [&](const stream::Entry& e) -> base::Result<bool> {
    auto [decoded, err] = XMessageToProtoMessage(e.Values);
    if (err) {
      // Kept so that the check after the walk can tell a broken entry from a bound the server
      // refused.
      entry_err = err;
      return err->AsError();
    }
    proto::Message& m = *decoded;
    pending = e.ID;
    // The relation is read only where it shows: for a filter on its state, or on a listed row.
    const bool filter_reads_relation = !filter.FailureFunctionState.empty();
    // Has to run before Matches, so that the filter tests the current callback state and not the
    // one stored in the entry.
    if (filter_reads_relation) fetchFailureCallbackRelation(ctx, user, e.ID, m);
    if (filter.Matches(m)) {
      // These entries are left out of the listing and do not count toward the page. Since pending
      // was set above, the cursor still moves past them.
      if (m.header().count(dlqshared::kHeaderWorkflowFailureCallback) > 0) return false;
      if (!filter_reads_relation) fetchFailureCallbackRelation(ctx, user, e.ID, m);
      if (with_initial_request) dlqshared::SetInitialBodyAndHeaderForWorkflow(m, logger_);
      if (visitor) {
        // The visitor gets the message before it is trimmed. If it returns an error, the walk ends
        // and this entry is neither counted nor added to the rows.
        if (ErrOpt v = visitor(m, e.ID)) {
          visitor_err = std::move(v);
          return visitor_err->AsError();
        }
      }
      ++listed;
      TrimBody(m, trim_body);
      // Measured after trimming, so the budget reflects what is returned. With trim_body 0 each
      // row adds 0 bytes, and the row count alone limits the page.
      bytes += static_cast<int64_t>(m.body().size() + m.responsebody().size());
      if (rows != nullptr) rows->push_back(MessageWithDlqId{m, e.ID});
    }
    // The message being looked for has been reached, so the walk ends and the cleared cursor says
    // there is no next page. This sits outside the Matches block and therefore applies even if
    // another filter rejected the entry.
    if (!filter.MessageId.empty() && m.messageid() == filter.MessageId) {
      pending.clear();
      return true;
    }
    // Both the run id and its creation time must agree; the run id alone does not end the walk.
    if (!filter.WorkflowRunId.empty() && filter.WorkflowCreatedAt &&
        m.workflowrunid() == filter.WorkflowRunId &&
        m.workflowcreatedat() == *filter.WorkflowCreatedAt) {
      pending.clear();
      return true;
    }
    // Tested after the row is added, so a single body larger than the whole byte budget is still
    // delivered. With page 2 and small bodies, the second listed row makes listed 2 and ends the
    // walk, and pending names that row.
    return listed >= page || bytes >= kPageByteBudget;
  };
  auto [exhausted, st] = stream::Traverse(ctx, (*db)->RedisClient(), ns::DlqStreamKey(user.id()),
                                          bounds.Start, bounds.End, reverse, page, step, 0);
  // Comes before the status check because the same failure is also in st, where it would be
  // wrapped as an internal error.
  if (visitor_err) return {"", std::move(visitor_err)};
  if (!st.ok()) {
    // Without the entry_err test, a decoding error that reads like a refused id would be returned
    // as the caller's bad request.
    if (!entry_err && IsBadBoundError(st.error())) {
      return {"", BadRequestError(st.error().ToString())};
    }
    return {"", InternalServerError(std::string(kErrFetchMessages) + ": " + st.error().ToString())};
  }
  // The end of the range was reached, so no cursor is given, even though pending still names the
  // last entry.
  if (exhausted) return {"", std::nullopt};
  return {pending, std::nullopt};
}

// In-progress records are written only if no record exists, while other states overwrite. After
// in-progress and then CALLBACK_FAIL, a late in-progress write is refused and the failure stays,
// yet the call still returns Ok.
base::Status RedisDlq::RegisterFailureCallback(const Context& ctx, const proto::User& user,
                                               const std::string& dlq_id,
                                               const proto::MessageFailureCallback& record) {
  ZV_ASSIGN_OR_RETURN(auto db, pool_.GetDatabase(user.databaseid()));
  ZV_ASSIGN_OR_RETURN(std::string raw, proto::Marshal(record));
  std::vector<std::string> args{"SET", ns::DlqRelationKey(user.id(), dlq_id), raw};
  int64_t ttl = user.quota().maxdlqretentiontimemillis();
  // The record expires after the user's retention, counted from this write: 604800000 gives seven
  // days. The server rejects an expiry of zero or less, so in that case none is sent and the key
  // stays until it is deleted.
  if (ttl > 0) {
    args.push_back("PX");
    args.push_back(std::to_string(ttl));
  }
  bool only_if_absent = record.state() == proto::CALLBACK_INPROGRESS;
  if (only_if_absent) args.push_back("NX");
  kv::Cmd c = db->RedisClient().Do(ctx, std::move(args));
  // A refused SET NX answers nil: a state is stored already, which is what NX is for.
  if (c.Err() && !(only_if_absent && c.Err()->Is(kv::Nil()))) return *c.Err();
  return base::Ok();
}

// An empty optional means neither layout has a record. Connection failures and records that do not
// decode come back as errors, so they cannot be mistaken for "not registered".
base::Result<std::optional<proto::MessageFailureCallback>> RedisDlq::IsFailureCallbackRegistered(
    const Context& ctx, const proto::User& user, const std::string& dlq_id) {
  ZV_ASSIGN_OR_RETURN(auto db, pool_.GetDatabase(user.databaseid()));
  // Both layouts in one round trip: the relation key wins, the older hash is the fallback.
  kv::Pipeliner pipe = db->RedisClient().Pipeline();
  kv::Cmd* current = pipe.Do({"GET", ns::DlqRelationKey(user.id(), dlq_id)});
  kv::Cmd* older = pipe.Do({"HGET", ns::DlqFailureCallbackKey(user.id()), dlq_id});
  // Each command keeps its own outcome, the exchange's failure included: they are read below.
  (void)pipe.Exec(ctx);
  auto raw = current->Text();
  // Only a nil reply leads to the older hash. Any other error skips the fallback and is returned
  // below, even if the hash lookup succeeded.
  if (!raw.ok() && raw.error().Is(kv::Nil())) {
    raw = older->Text();
    if (!raw.ok() && raw.error().Is(kv::Nil())) {
      return std::optional<proto::MessageFailureCallback>();
    }
  }
  if (!raw.ok()) return raw.error();
  proto::MessageFailureCallback record;
  ZV_RETURN_IF_ERROR(proto::Unmarshal(*raw, &record));
  return std::optional<proto::MessageFailureCallback>(std::move(record));
}

base::Status RedisDlq::UnregisterFailureCallback(const Context& ctx, const proto::User& user,
                                                 const std::string& dlq_id) {
  ZV_ASSIGN_OR_RETURN(auto db, pool_.GetDatabase(user.databaseid()));
  // Deleting a key that does not exist is a success for DEL, so this call can be repeated.
  return db->RedisClient().Do(ctx, {"DEL", ns::DlqRelationKey(user.id(), dlq_id)}).Status();
}

// Brings the callback state of a message up to date on a best-effort basis: a failed lookup is
// logged and the message stays unchanged, so one bad relation does not break a read or a listing.
void RedisDlq::fetchFailureCallbackRelation(const Context& ctx, const proto::User& user,
                                            const std::string& dlq_id, proto::Message& m) {
  // Messages outside a workflow skip the round trip and keep whatever callback field they were
  // stored with.
  if (m.workflowrunid().empty()) return;
  auto relation = IsFailureCallbackRegistered(ctx, user, dlq_id);
  if (!relation.ok()) {
    logger_.Error()
        .Str("userId", user.id())
        .Str("dlqId", dlq_id)
        .Err(relation.error())
        .Msg(kLogRelationFailed);
    return;
  }
  // The separate key takes priority over the entry. Its record replaces the stored callback, and
  // if there is none the stored one is cleared, so a state saved with the message does not linger.
  if (*relation) {
    *m.mutable_messagefailurecallback() = std::move(**relation);
  } else {
    m.clear_messagefailurecallback();
  }
}

// Reports problems through the log alone. Errors in the size pass do not prevent the age pass, but
// a missing database, a missing quota or an interrupted pause ends the whole call.
void RedisDlq::Cleanup(const Context& ctx, const proto::User& user, const logging::Logger& log) {
  auto db = pool_.GetDatabase(user.databaseid());
  if (!db.ok()) {
    log.Error().Str("userId", user.id()).Err(db.error()).Msg(kLogNoUserDatabase);
    return;
  }
  // Without a quota the limits below would read as 0 and empty the whole DLQ.
  if (!user.has_quota()) {
    log.Warn().Str("userId", user.id()).Msg(kLogNoQuota);
    return;
  }
  kv::Client& client = (*db)->RedisClient();
  const std::string key = ns::DlqStreamKey(user.id());
  const int64_t max_size = user.quota().maxdlqsize();

  // A stream within its bound needs no trim. Checking first also keeps the usual unbounded
  // quota (the largest int64) away from the approximate trim, which the key-value server
  // mis-reads near that value and answers by removing every entry.
  bool over = false;
  // If the size cannot be read, over stays false: the size pass is skipped and the age pass still
  // runs.
  if (auto size = Size(ctx, user); !size.ok()) {
    log.Warn().Msgf("janitor encountered an error when fetching dlq size for user {}",
                    size.error().ToString());
  } else {
    over = *size > max_size;
  }
  for (int i = 0; over && i < kSizePassIterations; ++i) {
    // "~" lets the server drop whole internal nodes only, which is cheaper but can leave somewhat
    // more than max_size entries. LIMIT caps the work of one command, so a long stream needs
    // several rounds of this loop.
    auto removed = client
                       .Do(ctx, {"XTRIM", key, "MAXLEN", "~", std::to_string(max_size), "LIMIT",
                                 std::to_string(kTrimLimit)})
                       .Int();
    if (!removed.ok()) {
      log.Warn().Msgf("janitor encountered an error when trimming dlq with max len {} for user {}",
                      removed.error().ToString(), user.id());
      break;
    }
    log.Debug().Msgf("janitor trimmed {} items from dlq for user {} with max len {}", *removed,
                     user.id(), max_size);
    // The approximate trim found no whole node to drop, so another round would achieve nothing.
    if (*removed == 0) break;
    auto size = Size(ctx, user);
    // Remains 0 when the size cannot be read, which ends the rounds for any positive max_size.
    int64_t n = 0;
    if (!size.ok()) {
      log.Warn().Msgf("janitor encountered an error when fetching dlq size for user {}",
                      size.error().ToString());
    } else {
      n = *size;
    }
    if (n < max_size) break;
    // Pauses between rounds but not after the last one. If the sleep is cut short, the method
    // returns and the age pass is left out too.
    if (i + 1 < kSizePassIterations && !ctx.SleepFor(size_pass_pause_)) return;
  }

  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Entry ids begin with their time in milliseconds, so an age limit becomes a lowest id. With now
  // at 1700000000000 and a retention of 604800000, the result is "1699395200000-0" and entries
  // with smaller ids are removed. This trim has no "~", so it is exact and needs no loop.
  std::string min_id = std::to_string(now - user.quota().maxdlqretentiontimemillis()) + "-0";
  auto removed = client.Do(ctx, {"XTRIM", key, "MINID", min_id}).Int();
  if (!removed.ok()) {
    log.Warn().Msgf("janitor encountered an error when trimming dlq with min id {} for user {}",
                    removed.error().ToString(), user.id());
    return;
  }
  log.Debug().Msgf("janitor trimmed {} items from dlq for user {} with min id {}", *removed,
                   user.id(), min_id);
}

}  // namespace zolvex::dlq::redis
