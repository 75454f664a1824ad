/*
 * Turns publish calls, workflow waits and notifications into Redis records for one database.
 * Headers enter through CreateRequest, which checks them against the user's quota and yields a
 * Request; Publish then deduplicates it, stores the message and hands a task to an ordered queue
 * or a partition. PublishToTopic runs Publish per endpoint, and ContinueWaiter runs it to resume a
 * waiting workflow. The notify and wait methods meet in shared Redis keys: a hash of waiters per
 * event and a list of saved notifications per run and event.
 */
#include "service/api/public/standin_pipeline.h"

#include <charconv>
#include <chrono>
#include <random>

#include "service/deduplication/deduplication.h"
#include "service/namespace/keys.h"
#include "service/uid/uid.h"
#include "service/util/datetime/duration.h"

namespace zolvex::api::publicapi {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;
using errors::QuotaExceededError;
using util::httpconv::CanonicalHeaderKey;

// Bytes of all header names and values together; exactly this many still pass.
constexpr size_t kMaxHeadersSize = 102400;
constexpr size_t kMaxRunIdLength = 450;
// The error texts for this limit and the next spell out 10 and 64 as literals, so a change here
// must be made there too.
constexpr size_t kMaxLabels = 10;
constexpr size_t kMaxRetryDelayExpr = 64;
constexpr char kDatabaseNotFound[] = "database not found";
// Ends with a space because the run id is appended to it.
constexpr char kRunNotFound[] = "workflow run not found ";
constexpr char kStateActive[] = "ACTIVE";
constexpr char kMethodPost[] = "POST";
constexpr char kCallTypeStep[] = "step";

// Wall-clock milliseconds since the epoch. It has to be the system clock, not a steady one,
// because the result is compared with times sent by clients and stored in messages.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Canonicalises the name before the lookup, so callers may write it in any case. CreateRequest
// treats an empty result as "not set", which makes a header with an empty value equal to a missing
// one.
std::string First(const Header& h, std::string_view name) {
  return util::httpconv::Get(h, CanonicalHeaderKey(name));
}

// Null when the header is missing. The pointer refers into `h` and holds only while that map lives
// and the entry stays.
const std::vector<std::string>* All(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  return it == h.end() ? nullptr : &it->second;
}

// Only `s` is lowered, so a prefix with an upper-case letter would never match.
bool StartsWithFold(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    // The cast keeps bytes above 127 from reaching tolower as negative numbers, for which its
    // behaviour is undefined.
    if (std::tolower(static_cast<unsigned char>(s[i])) != lower_prefix[i]) return false;
  }
  return true;
}

// "invalid value for <text>: <why>", as the integer and boolean readers word a failure.
base::Result<int64_t> BindInt(std::string_view s, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX) {
  // Empty text counts as zero whatever the bounds are. Callers that must tell "missing" from 0
  // test for emptiness first.
  if (s.empty()) return 0;
  std::string_view d = s;
  // from_chars does not accept a leading plus, so it is removed here; "+5" reads as 5. The error
  // texts still quote the text as given.
  if (d.front() == '+') d.remove_prefix(1);
  int64_t v = 0;
  auto [p, err] = std::from_chars(d.data(), d.data() + d.size(), v);
  // Covers both numbers too large for 64 bits and numbers outside the caller's narrower bounds.
  // With the 32-bit bounds, 3000000000 parses but is refused here, which is what lets callers cast
  // the result to int32_t without loss.
  if (err == std::errc::result_out_of_range || (err == std::errc() && (v < lo || v > hi))) {
    return base::Error("invalid value for " + std::string(s) + ": value out of range");
  }
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // position must be checked as well: "12x" stops at 'x' and is refused.
  if (err != std::errc() || p != d.data() + d.size()) {
    return base::Error("invalid value for " + std::string(s) + ": invalid syntax");
  }
  return v;
}

// A missing value is false, and just these spellings are accepted; "yes" or "tRUE" is an error,
// not false.
base::Result<bool> BindBool(std::string_view s) {
  if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  return base::Error("invalid value for " + std::string(s) + ": invalid syntax");
}

// Splits at commas, trims white space from both ends of each part and drops parts that end up
// empty: " a, ,b" gives "a" and "b".
std::vector<std::string> SplitTrim(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound is inclusive so that the last part is handled too. At the end of the text c becomes
  // s.size(), i becomes one more than that, and the loop stops; an empty text takes one pass and
  // yields nothing.
  while (i <= s.size()) {
    size_t c = s.find(',', i);
    if (c == std::string_view::npos) c = s.size();
    std::string_view part = s.substr(i, c - i);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) {
      part.remove_prefix(1);
    }
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) {
      part.remove_suffix(1);
    }
    if (!part.empty()) out.emplace_back(part);
    i = c + 1;
  }
  return out;
}

// Headers under `prefix` (lower case) renamed: the replacement's canonical form and the rest.
Header Forwards(const Header& h, std::string_view prefix, std::string_view replacement) {
  Header out;
  for (const auto& [k, vs] : h) {
    if (!StartsWithFold(k, prefix)) continue;
    // With "nelvora-callback-" replaced by "nelvora-", the header Nelvora-Callback-Retries becomes
    // Nelvora-Retries; with an empty replacement, Nelvora-Forward-Foo becomes Foo.
    std::string name = CanonicalHeaderKey(std::string(replacement) + k.substr(prefix.size()));
    // Names that differ only in case can end in one canonical name, so values are appended to what
    // is there instead of replacing it.
    auto& list = out[name];
    list.insert(list.end(), vs.begin(), vs.end());
  }
  return out;
}

}  // namespace

// `partitions` must be at least 1: PartitionFor and AddTimeoutTask take a remainder by the number
// of partitions, and zero would be a division by zero.
StandInPipeline::StandInPipeline(std::string database_id, std::shared_ptr<redis::Client> client,
                                 users::Store* user_store, validation::URLValidator validator,
                                 int64_t partitions)
    : database_id_(std::move(database_id)),
      client_(std::move(client)),
      user_store_(user_store),
      validator_(std::move(validator)) {
  for (int64_t i = 0; i < partitions; ++i) {
    // Reads the members rather than the parameters, which have been moved from by now. The
    // partitions share one Redis client.
    partitions_.push_back(partition::Partition::New(database_id_, i, partitions, client_));
  }
}

// Picks a partition by hash, so one text maps to the same partition for as long as the partition
// count stays the same. Publish and WaitListSize both rely on this to agree on where a
// flow-control key lives.
partition::Partition& StandInPipeline::PartitionFor(std::string_view text) const {
  uint64_t h = 14695981039346656037ull;  // FNV-1a, as the key hash of the service
  // Unsigned bytes matter: a signed char above 127 would be sign-extended and change the upper
  // bits of the hash. The multiplication wraps at 64 bits, as the hash requires.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return *partitions_[h % partitions_.size()];
}

// Reads and checks the Nelvora headers and fills a Request; the first failing rule decides the
// error. It writes nothing to Redis, so a refused request leaves no trace there. An `earlier`
// error is returned untouched, which lets callers chain steps and check once.
std::pair<Request, MaybeError> StandInPipeline::CreateRequest(
    const MaybeError& earlier, UserPtr user, std::optional<std::string> body, const Header& headers,
    std::string caller_ip, std::string queue, std::string queue_with_created_at,
    std::string schedule_id) {
  if (earlier) return {Request{}, earlier};
  auto fail = [](errors::ZolvexError e) { return std::pair<Request, MaybeError>{Request{}, e}; };
  const proto::Quota& q = user->quota();
  // A non-empty queue name means the message goes to an ordered queue. Publish sends that task
  // without flow-control fields, so a delay, flow control or a workflow run is refused up front
  // rather than ignored.
  if (!queue.empty()) {
    if (!First(headers, "Nelvora-Workflow-RunId").empty()) {
      return fail(BadRequestError("Nelvora-Workflow-RunId can not be used with enqueue"));
    }
    if (!First(headers, "Nelvora-Not-Before").empty() || !First(headers, "Nelvora-Delay").empty()) {
      return fail(BadRequestError("Nelvora-Not-Before/Nelvora-Delay can not be used with enqueue"));
    }
    if (!First(headers, "Nelvora-Flow-Control-Key").empty() ||
        !First(headers, "Nelvora-Flow-Control-Value").empty()) {
      return fail(BadRequestError(
          "Nelvora-Flow-Control-Key/Nelvora-Flow-Control-Value can not be used with enqueue"));
    }
  }
  Request r;
  // The callback settings must pass the same rules as the message's own.
  for (auto [prefix, field] : {std::pair{"nelvora-callback-", &r.CallbackHeader},
                               std::pair{"nelvora-failure-callback-", &r.FailureCallbackHeader}}) {
    *field = Forwards(headers, prefix, "nelvora-");
    if (field->empty()) continue;
    // Only the error of the nested call matters; its Request is dropped and the renamed headers
    // are kept. The queue is passed on, so the queue rules hold for callback settings as well. The
    // recursion ends because each level keeps only prefixed headers and shortens their names.
    auto [nested, e] = CreateRequest(std::nullopt, user, "", *field, caller_ip, queue,
                                     queue_with_created_at, schedule_id);
    if (e) return fail(*e);
  }
  size_t total = 0;
  for (const auto& [k, vs] : headers) {
    // A name counts once however many values it has: "Ab" with the values "x" and "yz" adds 2 + 1
    // + 2 = 5 bytes.
    total += k.size();
    for (const auto& v : vs) total += v.size();
  }
  if (total > kMaxHeadersSize) {
    return fail(BadRequestError("headers are too big, allowed: " + std::to_string(kMaxHeadersSize) +
                                " bytes, got " + std::to_string(total) + " bytes"));
  }
  r.ForwardHeader = Forwards(headers, "nelvora-forward-", "");
  // Only the exact text "true" turns this on. The Nelvora headers are skipped because they are
  // instructions to the service, not content for the destination.
  if (First(headers, "Nelvora-Header-Forward") == "true") {
    for (const auto& [k, vs] : headers) {
      if (StartsWithFold(k, "nelvora-")) continue;
      auto& list = r.ForwardHeader[CanonicalHeaderKey(k)];
      // Appends, so a value given with the forward prefix comes before the plain header's value
      // when both have the same name.
      list.insert(list.end(), vs.begin(), vs.end());
    }
  }
  if (std::string ct = First(headers, "Content-Type"); !ct.empty()) {
    // Comes last and replaces the whole list, so the request's own Content-Type wins over a
    // forwarded one and is not sent twice.
    r.ForwardHeader["Content-Type"] = {ct};
  }
  // The quota is in seconds. It is widened to 64 bits before the multiplication so that the
  // product is not cut to the width of the quota field.
  const int64_t max_delay_ms = static_cast<int64_t>(q.maxdelay()) * 1000;
  if (std::string nb = First(headers, "Nelvora-Not-Before"); !nb.empty()) {
    auto v = BindInt(nb);
    if (!v)
      return fail(BadRequestError("invalid Nelvora-Not-Before header: " + v.error().ToString()));
    // The header is an absolute time in seconds, kept in milliseconds: 1700000000 becomes
    // 1700000000000. The quota limits the distance from now, so a time in the past passes. Zero or
    // less counts as not set and lets the delay header take effect.
    if (*v > 0) {
      if (*v * 1000 - NowMs() > max_delay_ms)
        return fail(QuotaExceededError("maxDelay", q.maxdelay()));
      r.NotBeforeMs = *v * 1000;
    }
  }
  // An absolute time takes precedence; the delay is then neither parsed nor checked.
  if (r.NotBeforeMs == 0) {
    if (std::string d = First(headers, "Nelvora-Delay"); !d.empty()) {
      auto v = util::datetime::ParseDuration(d);
      if (!v) return fail(BadRequestError(v.error().ToString()));
      r.DelayMs = std::chrono::duration_cast<std::chrono::milliseconds>(*v).count();
      if (r.DelayMs > max_delay_ms) return fail(QuotaExceededError("maxDelay", q.maxdelay()));
    }
  }
  for (auto [name, field] : {std::pair{"Nelvora-Callback", &r.Callback},
                             std::pair{"Nelvora-Failure-Callback", &r.FailureCallback}}) {
    std::string url = First(headers, name);
    if (url.empty()) continue;
    if (auto st = validator_.Validate(url); !st) {
      return fail(BadRequestError("invalid callback url: " + st.error().ToString()));
    }
    *field = url;
  }
  if (std::string retries = First(headers, "Nelvora-Retries"); !retries.empty()) {
    auto v = BindInt(retries, INT32_MIN, INT32_MAX);
    if (!v) return fail(BadRequestError("invalid Nelvora-Retries header: " + v.error().ToString()));
    // Compared with the quota before it is stored; the bounds given to BindInt make the cast below
    // lossless.
    if (*v > q.maxretries()) return fail(QuotaExceededError("maxRetries", q.maxretries()));
    r.Retries = static_cast<int32_t>(*v);
  }
  r.DeduplicationId = First(headers, "Nelvora-Deduplication-Id");
  if (r.DeduplicationId.find(':') != std::string::npos) {
    return fail(BadRequestError("DeduplicationId cannot contain ':'"));
  }
  if (r.DeduplicationId.find(' ') != std::string::npos) {
    return fail(BadRequestError("DeduplicationId cannot contain empty space"));
  }
  // An explicit id takes precedence. The content-based header is read only without one, so a
  // malformed value there goes unnoticed when an id is given.
  if (r.DeduplicationId.empty()) {
    auto v = BindBool(First(headers, "Nelvora-Content-Based-Deduplication"));
    if (!v) {
      return fail(BadRequestError("invalid Nelvora-Content-Based-Deduplication header: " +
                                  v.error().ToString()));
    }
    r.ContentBasedDeduplication = *v;
  }
  if (std::string t = First(headers, "Nelvora-Timeout"); !t.empty()) {
    auto v = util::datetime::ParseDuration(t);
    if (!v) return fail(BadRequestError(v.error().ToString()));
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(*v).count();
    // Compares the full duration, not the whole seconds computed above for the message. With a
    // limit of 30, a timeout of 30.5 seconds is refused although `secs` is 30.
    if (*v > std::chrono::seconds(q.httptimeout())) {
      return fail(QuotaExceededError("httpTimeout", q.httptimeout(), secs, "sec"));
    }
    r.TimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(*v).count();
  }
  const std::string text = body.value_or("");
  // A negative quota is raised to 0 first; converted directly to an unsigned size it would become
  // a huge number and admit any body. With 0 only an empty body passes.
  if (text.size() > static_cast<size_t>(std::max(0, q.maxmessagesize()))) {
    return fail(QuotaExceededError("maxMessageSize", q.maxmessagesize(),
                                   static_cast<int64_t>(text.size()), "bytes"));
  }
  r.Body = text;
  r.WorkflowRunId = First(headers, "Nelvora-Workflow-RunId");
  if (r.WorkflowRunId.size() > kMaxRunIdLength) {
    return fail(BadRequestError("Nelvora-Workflow-RunId must be at most " +
                                std::to_string(kMaxRunIdLength) + " characters, got " +
                                std::to_string(r.WorkflowRunId.size())));
  }
  // Must follow the reading of the run id, since a creation time counts only together with one.
  auto [created, cerr] = ParseWorkflowCreatedAt(std::nullopt, r.WorkflowRunId,
                                                First(headers, "Nelvora-Workflow-CreatedAt"));
  if (cerr) return fail(*cerr);
  r.WorkflowCreatedAt = created;
  if (!r.WorkflowRunId.empty()) {
    r.WorkflowUrl = First(headers, "Nelvora-Workflow-Url");
    if (r.WorkflowUrl.empty()) {
      return fail(BadRequestError("Nelvora-Workflow-Url is mandatory for Workflows"));
    }
    std::string init = First(headers, "Nelvora-Workflow-Init");
    // Without the header, a request with a run id counts as the run's first call. An explicit
    // empty value behaves the same, whereas BindBool alone would have made it false.
    auto v = init.empty() ? base::Result<bool>(true) : BindBool(init);
    if (!v)
      return fail(BadRequestError("invalid Nelvora-Workflow-Init header: " + v.error().ToString()));
    r.WorkflowInitialCall = *v;
    r.WorkflowCallType = First(headers, "Nelvora-Workflow-CallType");
    if (r.WorkflowCallType.empty()) r.WorkflowCallType = kCallTypeStep;
  }
  // Flow control.
  std::string key = First(headers, "Nelvora-Flow-Control-Key");
  const std::vector<std::string>* values = All(headers, "Nelvora-Flow-Control-Value");
  // Key and value are accepted only together; either one alone is an error, and with neither the
  // flow-control fields keep their defaults.
  if (values == nullptr || values->empty()) {
    if (!key.empty()) {
      return fail(BadRequestError(
          "Nelvora-Flow-Control-Value is required when Nelvora-Flow-Control-Key is set"));
    }
  } else {
    if (key.empty()) {
      return fail(BadRequestError(
          "Nelvora-Flow-Control-Key is required when Nelvora-Flow-Control-Value is set"));
    }
    if (auto bad = validation::CheckResourceName("flowControlKey", key)) {
      return fail(BadRequestError(bad->Text()));
    }
    r.FlowControlKey = key;
    // Default in seconds: "rate=10" without a period means ten per second.
    r.Period = 1;
    for (const auto& value : *values) {
      // The value may be repeated as a header and may hold several settings separated by commas.
      // "Rate=10, Period=1m" is split and lowered to "rate=10" and "period=1m", giving Rate 10 and
      // Period 60. When a setting occurs twice the later one wins.
      for (std::string part : SplitTrim(value)) {
        for (auto& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto intpart = [&](std::string_view what, int32_t* out) -> MaybeError {
          // Skips the name and the equals sign: for "rate=10" that is 4 + 1 characters, leaving
          // "10". With nothing after the sign BindInt returns 0, so "rate=" fails the test for a
          // positive number.
          auto v = BindInt(part.substr(what.size() + 1), INT32_MIN, INT32_MAX);
          std::string name(what);
          if (!v) return BadRequestError("Nelvora-Flow-Control-Value " + name + " must be an int");
          if (*v <= 0) {
            return BadRequestError("Nelvora-Flow-Control-Value " + name +
                                   " must be greater than 0");
          }
          *out = static_cast<int32_t>(*v);
          return std::nullopt;
        };
        MaybeError e;
        if (part.rfind("rate=", 0) == 0) {
          e = intpart("rate", &r.Rate);
        } else if (part.rfind("parallelism=", 0) == 0) {
          e = intpart("parallelism", &r.Parallelism);
        } else if (part.rfind("period=", 0) == 0) {
          auto d = util::datetime::ParseDuration(part.substr(7));
          if (!d) {
            e = BadRequestError("error parsing Nelvora-Flow-Control-Value period: " +
                                d.error().ToString());
          } else if (*d <= std::chrono::nanoseconds(0) || *d > std::chrono::hours(24 * 7)) {
            e = BadRequestError(
                "Nelvora-Flow-Control-Value period must be greater than 0, less than a week");
          } else {
            r.Period =
                static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(*d).count());
          }
        } else {
          e = BadRequestError(
              "Nelvora-Flow-Control-Value should contain following keys only rate=X, period=Y or "
              "parallelism=Z");
        }
        if (e) return fail(*e);
      }
    }
  }
  std::string expr = First(headers, "Nelvora-Retry-Delay");
  if (expr.size() > kMaxRetryDelayExpr) {
    return fail(BadRequestError("retry expression cannot be longer than 64 characters."));
  }
  if (std::string labels = First(headers, "Nelvora-Label"); !labels.empty()) {
    size_t i = 0;
    // Unlike SplitTrim, this keeps each part as written, so empty parts and surrounding spaces
    // reach the name check. For "a," the second pass checks an empty label.
    while (i <= labels.size()) {
      size_t c = labels.find(',', i);
      if (c == std::string::npos) c = labels.size();
      std::string l = labels.substr(i, c - i);
      if (auto bad = validation::CheckResourceName("label", l)) {
        return fail(BadRequestError(bad->Text()));
      }
      r.Label.push_back(l);
      i = c + 1;
    }
    if (r.Label.size() > kMaxLabels) return fail(BadRequestError("maximum 10 labels are allowed."));
  }
  for (const auto& f : SplitTrim(First(headers, "Nelvora-Redact-Fields"))) {
    // The comparison is case-sensitive: "body" is accepted and "Body" is not.
    bool ok = f == "body" || f == "header" ||
              (f.rfind("header[", 0) == 0 && f.size() >= 8 && f.back() == ']');
    if (!ok) {
      return fail(BadRequestError("invalid redact field specification: '" + f +
                                  "'. Valid formats: 'body', \"header[HeaderName]\""));
    }
    r.RedactFields.push_back(f);
  }
  // May stay empty; Publish puts in POST then.
  r.Method = First(headers, "Nelvora-Method");
  // `q` still refers into this user. Moving the shared pointer keeps the object alive inside the
  // Request, so the reference does not dangle.
  r.User = std::move(user);
  r.CallerIP = std::move(caller_ip);
  r.QueueName = std::move(queue);
  r.QueueNameWithCreatedAt = std::move(queue_with_created_at);
  r.ScheduleId = std::move(schedule_id);
  // Kept whole, including the Nelvora headers, because PublishToTopic merges them with the topic's
  // headers and builds the Request again from the result.
  r.RawHeaders = headers;
  return {std::move(r), std::nullopt};
}

// Gives 0 when there is no run id or no value, and 0 means "not given" to the rest of the class:
// Publish fills in the current time for a run's first call. Negative numbers are refused.
std::pair<int64_t, MaybeError> StandInPipeline::ParseWorkflowCreatedAt(const MaybeError& earlier,
                                                                       const std::string& run_id,
                                                                       const std::string& value) {
  if (earlier) return {0, earlier};
  if (run_id.empty() || value.empty()) return {0, std::nullopt};
  auto v = BindInt(value);
  if (!v || *v < 0) {
    return {0, BadRequestError("invalid Nelvora-Workflow-CreatedAt header: " + value)};
  }
  return {*v, std::nullopt};
}

// This pipeline serves a single database, so a user assigned to another one must not be written
// here. Publish, Deduplicate and Notify call it before they touch Redis.
base::Status StandInPipeline::CheckDatabase(const proto::User& user) {
  if (user.databaseid() != database_id_) return base::Error(kDatabaseNotFound);
  return base::Ok();
}

// Gives whether the request repeats an earlier one and, if so, the id to answer with; the id is
// empty otherwise. Without an explicit id and without content-based deduplication it returns at
// once and no Redis call is made.
base::Result<std::pair<bool, std::string>> StandInPipeline::Deduplicate(
    const Context& ctx, const std::string& candidate_id, const std::string& destination,
    const logging::Logger& log, const Request& req) {
  if (req.DeduplicationId.empty() && !req.ContentBasedDeduplication) {
    return std::pair<bool, std::string>{false, ""};
  }
  if (auto st = CheckDatabase(*req.User); !st) {
    return st.error().Wrap("failed to get write database");
  }
  deduplication::DeduplicationRequest d;
  d.MessageId = candidate_id;
  d.UserId = req.User->id();
  d.Destination = destination;
  d.DeduplicationId = req.DeduplicationId;
  d.ContentBasedDeduplication = req.ContentBasedDeduplication;
  d.Body = req.Body;
  d.Header = req.ForwardHeader;
  d.CallbackHeader = req.CallbackHeader;
  d.WorkflowRunId = req.WorkflowRunId;
  d.WorkflowCreatedAt = req.WorkflowCreatedAt;
  d.Logger = log;
  auto [dup, id] = deduplication::Deduplicate(ctx, *client_, d);
  return std::pair<bool, std::string>{dup, dup ? id : ""};
}

// Order matters here: deduplicate, store the run record, store the message, then hand over the
// task. `req` is taken by value, so the changes made to it below stay out of the caller's copy.
PublishResult StandInPipeline::Publish(const Context& ctx, const std::string& group,
                                       const std::string& endpoint, const std::string& destination,
                                       const logging::Logger& log, Request req) {
  PublishResult out;
  const proto::User& user = *req.User;
  if (auto st = CheckDatabase(user); !st) {
    out.Err = InternalServerError(st.error().ToString());
    return out;
  }
  auto id = uid::NewMessageId(database_id_);
  if (!id) {
    out.Err = InternalServerError(id.error().ToString());
    return out;
  }
  logging::Logger l = log.With({logging::Str("messageId", *id)});
  // Workflow calls are always deduplicated by content, whatever the header said. It has to be set
  // before the call below, which reads it.
  if (!req.WorkflowRunId.empty()) req.ContentBasedDeduplication = true;
  auto dedup = Deduplicate(ctx, *id, destination, l, req);
  if (!dedup) {
    out.Err = InternalServerError(dedup.error().ToString());
    return out;
  }
  if (dedup->first) {
    // A duplicate is answered with the id found by Deduplicate instead of the fresh one, and
    // nothing is stored or queued for it.
    out.Resp = Response{dedup->second, "", true};
    out.Workflow = WorkflowResponse{"", 0, true};
    return out;
  }
  const int64_t now = NowMs();
  // Set after Deduplicate on purpose of order: that call receives 0 when the client gave no time,
  // not a clock value that would differ between two equal requests.
  if (!req.WorkflowRunId.empty() && req.WorkflowInitialCall && req.WorkflowCreatedAt == 0) {
    req.WorkflowCreatedAt = now;
  }
  proto::Message m;
  m.set_messageid(*id);
  m.set_topicname(group);
  m.set_endpointname(endpoint);
  m.set_url(destination);
  m.set_method(req.Method.empty() ? kMethodPost : req.Method);
  *m.mutable_header() = util::httpconv::HttpHeaderToProto(req.ForwardHeader);
  m.set_body(req.Body);
  m.set_maxretries(req.Retries);
  // An absolute time wins; otherwise the delay is counted from now. With now at 1000000 and a
  // delay of 5000 ms the message is due at 1005000, and without either it is due at once.
  m.set_notbefore(req.NotBeforeMs > 0 ? req.NotBeforeMs : now + req.DelayMs);
  m.set_createdat(now);
  m.set_callback(req.Callback);
  m.set_failurecallback(req.FailureCallback);
  *m.mutable_callbackheader() = util::httpconv::HttpHeaderToProto(req.CallbackHeader);
  *m.mutable_failurecallbackheader() = util::httpconv::HttpHeaderToProto(req.FailureCallbackHeader);
  m.set_scheduleid(req.ScheduleId);
  m.set_callerip(req.CallerIP);
  m.set_queuename(req.QueueName);
  m.set_state(kStateActive);
  m.set_timeout(req.TimeoutMs);
  m.set_workflowrunid(req.WorkflowRunId);
  m.set_workflowurl(req.WorkflowUrl);
  m.set_workflowcreatedat(req.WorkflowCreatedAt);
  m.set_workflowinitcall(req.WorkflowInitialCall);
  m.set_flowcontrolkey(req.FlowControlKey);
  m.set_parallelism(req.Parallelism);
  m.set_rate(req.Rate);
  m.set_period(req.Period);
  for (const auto& x : req.Label) m.add_label(x);
  for (const auto& x : req.RedactFields) m.add_redactfields(x);
  Header raw = req.RawHeaders;
  // Works on a copy and drops the caller's credentials from the stored request headers. The
  // trigger headers of the run record are copied from the message further down, so this must come
  // before both.
  raw.erase("Authorization");
  *m.mutable_requestheaders() = util::httpconv::HttpHeaderToProto(raw);
  auto bytes = proto::Marshal(m);
  if (!bytes) {
    out.Err = InternalServerError(bytes.error().ToString());
    return out;
  }
  if (req.WorkflowInitialCall && !req.WorkflowRunId.empty()) {
    proto::WorkflowRun run;
    run.set_url(req.WorkflowUrl);
    run.set_createdat(req.WorkflowCreatedAt);
    run.set_callerip(req.CallerIP);
    *run.mutable_triggerheaders() = m.requestheaders();
    auto rb = proto::Marshal(run);
    // This record is what marks a run as existing: the notify and wait methods and
    // WorkflowRunExists look it up under the same key. It is written before the message is queued,
    // so a first step that starts quickly already finds it.
    if (rb) client_->Do(ctx, {"SET", ns::WorkflowRunKey(user.id(), req.WorkflowRunId), *rb});
  }
  // The message must be in place before the task below, because the task carries only its id and
  // the two due-time and user fields, not the content. A failure here returns before any task
  // exists.
  redis::Cmd put = client_->Do(ctx, {"SET", ns::MessageKey(user.id(), *id), *bytes});
  if (put.Err()) {
    l.Error().Err(*put.Err()).Msg("failed to put message. It wil retry");
    out.Err = InternalServerError("failed to put message.");
    return out;
  }
  proto::Task task;
  task.set_messageid(*id);
  task.set_userid(user.id());
  task.set_notbefore(m.notbefore());
  if (!req.QueueName.empty()) {
    auto tb = proto::Marshal(task);
    redis::Cmd x =
        client_->Do(ctx, {"XADD", ns::OrderedQueueKey(user.id(), req.QueueNameWithCreatedAt), "*",
                          "task", tb ? *tb : std::string()});
    if (x.Err()) l.Error().Err(*x.Err()).Msg("failed to enqueue task");
  } else {
    task.set_flowcontrolkey(req.FlowControlKey);
    task.set_parallelism(req.Parallelism);
    task.set_rate(req.Rate);
    task.set_period(req.Period);
    task.set_globalparallelism(user.quota().maxglobalparallelism());
    // Tasks with the same flow-control key must meet in one partition, where their limits can be
    // applied together. Without a key the message id spreads the load across partitions.
    auto& p = PartitionFor(req.FlowControlKey.empty() ? *id : req.FlowControlKey);
    if (auto st = p.Insert(ctx, task); !st) l.Error().Err(st.error()).Msg("failed to insert task");
  }
  out.Resp = Response{*id, "", false};
  out.Workflow = WorkflowResponse{req.WorkflowRunId, req.WorkflowCreatedAt, false};
  return out;
}

std::pair<std::vector<ResponseOrError>, MaybeError> StandInPipeline::PublishToTopic(
    const Context& ctx, const std::string& group, const logging::Logger& log, Request req) {
  const proto::User& user = *req.User;
  auto got = user_store_->GetTopic(ctx, user.id(), group);
  if (!got) {
    log.Error().Err(got.error()).Msg("failed to get topic");
    return {{}, InternalServerError("failed to get topic: " + got.error().ToString())};
  }
  // An absent topic is a not-found error, distinct from the failed read above. A topic without
  // endpoints is no error and gives an empty list.
  if (!got->has_value()) return {{}, errors::NotFoundError("topic", group)};
  const proto::Topic& topic = **got;
  if (!topic.headers().empty()) {
    Header merged = util::httpconv::ProtoToHttpHeader(topic.headers());
    util::httpconv::MergeHeaders(req.RawHeaders, merged);
    // Building the Request again puts the topic's headers through the same checks and quotas as
    // the sender's own. If the merged headers break a rule, the call fails before anything is sent
    // to an endpoint.
    auto [rebuilt, err] = CreateRequest(std::nullopt, req.User, req.Body, merged, req.CallerIP,
                                        req.QueueName, req.QueueNameWithCreatedAt, req.ScheduleId);
    if (err) return {{}, err};
    req = std::move(rebuilt);
  }
  std::vector<ResponseOrError> out;
  for (const auto& ep : topic.endpoints()) {
    // Each endpoint gets its own copy of the request and its own message id. A failure fills that
    // endpoint's slot and the loop goes on, so results stay in the order of the endpoints.
    PublishResult r = Publish(ctx, group, ep.name(), ep.url(), log, req);
    if (r.Err) {
      out.push_back(ResponseOrError{std::nullopt, r.Err->AsError()});
    } else {
      r.Resp.Url = ep.url();
      out.push_back(ResponseOrError{r.Resp, std::nullopt});
    }
  }
  return {std::move(out), std::nullopt};
}

// Resumes a waiting workflow by publishing the event body to the waiter's URL. A failure is
// reported in the Error field instead of a separate return value, so Notify can go on to the next
// waiter.
NotifyResponse StandInPipeline::ContinueWaiter(const Context& ctx, const proto::User& user,
                                               const proto::Waiter& waiter, const std::string& body,
                                               const logging::Logger& log,
                                               const std::string& caller_ip) {
  NotifyResponse out;
  out.Waiter.Url = waiter.url();
  out.Waiter.Headers = util::httpconv::ProtoToHttpHeader(waiter.headers());
  out.Waiter.Deadline = waiter.deadline();
  Request req;
  // Copies the user because a Request holds a shared pointer and only a reference is at hand.
  req.User = std::make_shared<const proto::User>(user);
  req.Body = body;
  req.ForwardHeader = Forwards(out.Waiter.Headers, "nelvora-forward-", "");
  req.CallerIP = caller_ip;
  // Having a run id makes Publish deduplicate this call by content.
  req.WorkflowRunId = waiter.workflowrunid();
  PublishResult r = Publish(ctx, "", "", waiter.url(), log, req);
  if (r.Err) {
    out.Error = r.Err->Text();
  } else {
    out.MessageId = r.Resp.MessageId;
  }
  return out;
}

// Continues the waiters of one event across all runs. The result has an entry just for the waiters
// removed by this call; without any waiter the list is empty, and the notification is not saved
// for later.
std::pair<std::vector<NotifyResponse>, MaybeError> StandInPipeline::Notify(
    const Context& ctx, UserPtr user, const std::string& event_id, const std::string& body,
    const logging::Logger& log, const std::string& caller_ip) {
  if (auto st = CheckDatabase(*user); !st) return {{}, InternalServerError(st.error().ToString())};
  auto waiters = FetchWaiters(ctx, *user, event_id);
  if (!waiters) return {{}, InternalServerError("failed to fetch waiters for notify")};
  std::vector<NotifyResponse> out;
  const std::string key = ns::WaitersKey(user->id(), event_id);
  for (const auto& [id, w] : *waiters) {
    // Only the notifier that removes the waiter continues it, so two concurrent notifies never
    // continue one waiter twice.
    redis::Cmd del = client_->Do(ctx, {"HDEL", key, id});
    auto n = del.Int();
    // Zero removed fields means another caller took this waiter first, so it is left to that
    // caller.
    if (!n || *n == 0) continue;
    out.push_back(ContinueWaiter(ctx, *user, w, body, log, caller_ip));
  }
  return {std::move(out), std::nullopt};
}

// Notifies one run: it continues the first waiter of that run it manages to remove, or saves the
// notification if there is none. ConsumeNotificationOrSaveWaiter is the counterpart that picks the
// saved one up.
std::pair<NotifyResponse, MaybeError> StandInPipeline::NotifyWaiterOrSaveNotification(
    const Context& ctx, UserPtr user, const std::string& run_id, const std::string& event_id,
    const proto::Notification& notification, const logging::Logger& log,
    const std::string& caller_ip) {
  redis::Cmd run = client_->Do(ctx, {"GET", ns::WorkflowRunKey(user->id(), run_id)});
  // A nil reply means the key does not exist, which is the client's mistake; other errors are
  // internal. The nil test must come first because both show up through Err().
  if (run.Err() && run.Err()->Is(redis::Nil())) {
    return {{}, BadRequestError(kRunNotFound + run_id)};
  }
  if (run.Err()) return {{}, InternalServerError("failed to get workflow run")};
  proto::WorkflowRun wr;
  (void)proto::Unmarshal(*run.Text(), &wr);
  auto waiters = FetchWaiters(ctx, *user, event_id);
  if (!waiters) return {{}, InternalServerError("failed to fetch waiters")};
  const std::string key = ns::WaitersKey(user->id(), event_id);
  for (const auto& [id, w] : *waiters) {
    // The hash holds the waiters of every run for this event, so those of other runs are passed
    // over and stay in place.
    if (w.workflowrunid() != run_id) continue;
    auto n = client_->Do(ctx, {"HDEL", key, id}).Int();
    if (!n || *n == 0) continue;
    return {ContinueWaiter(ctx, *user, w, notification.body(), log, caller_ip), std::nullopt};
  }
  auto bytes = proto::Marshal(notification);
  if (!bytes) return {{}, InternalServerError("failed to marshal notification")};
  redis::Cmd push =
      client_->Do(ctx, {"RPUSH", ns::NotificationsKey(user->id(), run_id, event_id), *bytes});
  if (push.Err()) return {{}, InternalServerError("failed to save notification")};
  NotifyResponse out;
  // Only this path fills the run fields; the caller sees from them that the notification was saved
  // rather than delivered.
  out.WorkflowRunId = run_id;
  out.WorkflowCreatedAt = wr.createdat();
  return {out, std::nullopt};
}

// Either continues the waiter at once with a saved notification or stores it to wait, along with a
// task for its deadline. The saved notification is tried first, otherwise an event that arrived
// before the wait began would go unused.
MaybeError StandInPipeline::ConsumeNotificationOrSaveWaiter(
    const Context& ctx, UserPtr user, const std::string& run_id, int64_t run_created_at,
    const std::string& event_id, const logging::Logger& log, const proto::Waiter& waiter,
    int64_t deadline_ms, const std::string& caller_ip) {
  redis::Cmd run = client_->Do(ctx, {"GET", ns::WorkflowRunKey(user->id(), run_id)});
  if (run.Err() && run.Err()->Is(redis::Nil())) return BadRequestError(kRunNotFound + run_id);
  if (run.Err()) return InternalServerError("failed to get workflow run");
  proto::WorkflowRun wr;
  (void)proto::Unmarshal(*run.Text(), &wr);
  // One run id can be used again with a new creation time, and the record then describes the newer
  // run. A caller with the older time is told the run was not found; 0 skips the comparison.
  if (run_created_at != 0 && wr.createdat() != run_created_at) {
    return BadRequestError(kRunNotFound + run_id);
  }
  // LPOP reads and removes in one step, so two waiters cannot receive the same saved notification.
  redis::Cmd pop = client_->Do(ctx, {"LPOP", ns::NotificationsKey(user->id(), run_id, event_id)});
  if (!pop.Err()) {
    proto::Notification n;
    (void)proto::Unmarshal(*pop.Text(), &n);
    ContinueWaiter(ctx, *user, waiter, n.body(), log, caller_ip);
    return std::nullopt;
  }
  if (auto st = AddWaiter(ctx, *user, waiter.waiterid(), event_id, waiter); !st) {
    return InternalServerError("unable to add waiter");
  }
  // Carries waiter and event ids instead of a message id. Its due time is the deadline in
  // milliseconds, so it comes up when the wait has run out.
  proto::Task task;
  task.set_waiterid(waiter.waiterid());
  task.set_eventid(event_id);
  task.set_userid(user->id());
  task.set_notbefore(deadline_ms);
  (void)AddTimeoutTask(ctx, *user, task);
  return std::nullopt;
}

std::pair<std::string, MaybeError> StandInPipeline::PutQueue(const Context& ctx,
                                                             const proto::User& user,
                                                             const std::string& queue) {
  return user_store_->PutQueue(ctx, user.id(), queue, user.quota().maxqueues(), std::nullopt,
                               std::nullopt);
}

// Must find the partition with the same hash as Publish, since the partition's sequence is part of
// the list key. Redis reports length 0 for a list that does not exist, so an unknown key is not an
// error.
base::Result<int64_t> StandInPipeline::WaitListSize(const Context& ctx, const proto::User& user,
                                                    const std::string& key) {
  const auto& p = PartitionFor(key);
  redis::Cmd c = client_->Do(ctx, {"LLEN", ns::FlowControlWaitList(p.Sequence(), user.id(), key)});
  return c.Int();
}

base::Status StandInPipeline::AddWaiter(const Context& ctx, const proto::User& user,
                                        const std::string& waiter_id, const std::string& event_id,
                                        const proto::Waiter& waiter) {
  auto bytes = proto::Marshal(waiter);
  if (!bytes) return bytes.error().Wrap("failed to marshal waiter");
  // The waiter id is the hash field, so adding the same id again replaces the stored waiter
  // instead of creating a second one.
  redis::Cmd c = client_->Do(ctx, {"HSET", ns::WaitersKey(user.id(), event_id), waiter_id, *bytes});
  if (c.Err()) return c.Err()->Wrap("failed to add the waiter");
  return base::Ok();
}

// Gives the waiters of an event by id, and an empty map when there are none. One entry that cannot
// be decoded fails the whole read.
base::Result<std::map<std::string, proto::Waiter>> StandInPipeline::FetchWaiters(
    const Context& ctx, const proto::User& user, const std::string& event_id) {
  auto all = client_->Do(ctx, {"HGETALL", ns::WaitersKey(user.id(), event_id)}).Texts();
  if (!all) return all.error();
  std::map<std::string, proto::Waiter> out;
  // HGETALL answers with a flat list of field, value, field, value: four texts make two waiters,
  // read at i = 0 and i = 2. The bound keeps the value's index inside the list.
  for (size_t i = 0; i + 1 < all->size(); i += 2) {
    proto::Waiter w;
    if (auto st = proto::Unmarshal((*all)[i + 1], &w); !st) return st.error();
    // The hash field decides the id, so the value always matches the field that HDEL needs later.
    w.set_waiterid((*all)[i]);
    out.emplace((*all)[i], std::move(w));
  }
  return out;
}

base::Status StandInPipeline::AddTimeoutTask(const Context& ctx, const proto::User&,
                                             const proto::Task& task) {
  // One generator per thread, so concurrent calls need no lock around its state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // A timeout task has no flow-control key that would tie it to a partition, so a random one
  // spreads the load.
  auto& p = *partitions_[rng() % partitions_.size()];
  return p.Insert(ctx, task);
}

base::Result<bool> StandInPipeline::WorkflowRunExists(const Context& ctx, const proto::User& user,
                                                      const std::string& run_id) {
  // EXISTS counts the keys found, here 0 or 1, so a missing run gives false and only a failed call
  // gives an error.
  auto n = client_->Do(ctx, {"EXISTS", ns::WorkflowRunKey(user.id(), run_id)}).Int();
  if (!n) return n.error();
  return *n > 0;
}

}  // namespace zolvex::api::publicapi
