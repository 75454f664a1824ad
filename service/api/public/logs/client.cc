/*
 * Talks HTTP to the log server through libcurl, and reads pending queue messages straight from
 * Redis. Get does the transport: it retries connection failures until a deadline and hands back
 * either an answer with whatever HTTP status came, or a failure carrying the status and text to
 * show. The count and latest-event calls go through GetOk, which accepts nothing but status 200,
 * and then pick one value out of the JSON body. FetchPendingMessageIds uses no HTTP: it looks up
 * the queue's record in one store and reads that queue's stream in the other.
 */
#include <curl/curl.h>

#include <boost/json.hpp>
#include <thread>

#include "service/api/public/logs/internal.h"
#include "service/namespace/keys.h"
#include "service/util/base64/base64.h"
#include "service/util/nogrouperr/no_group.h"

namespace zolvex::api::publicapi::logs {

namespace {

constexpr char kUnavailable[] = "Event service is unavailable.";
constexpr char kInternal[] = "Internal Server Error";

// libcurl may deliver a body in several pieces, hence the append. Returning a number other than
// size * n would make it abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Runs once per header line, which is not null-terminated and still carries its line ending. Names
// are compared in lower case because HTTP header names ignore case; a later content-type line
// replaces an earlier one.
size_t OnHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "content-type:";
  if (line.size() > kName.size()) {
    std::string lower(line.substr(0, kName.size()));
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == kName) {
      std::string v(line.substr(kName.size()));
      while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
      *static_cast<std::string*>(out) = v;
    }
  }
  return size * n;
}

// Lists the transport errors that Get may retry, which can pass while a server restarts. An HTTP
// error status is not among them, since libcurl reports that transfer as completed.
bool IsConnectionFailure(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
         rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING ||
         rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_PARTIAL_FILE;
}

}  // namespace

LogServerClient::LogServerClient(std::string base_url, const std::string& user,
                                 const std::string& password, std::chrono::milliseconds retry_for)
    : base_url_(std::move(base_url)),
      authorization_("Authorization: Basic " +
                     ::zolvex::util::base64::Encode(user + ":" + password)),
      retry_for_(retry_for) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::pair<std::optional<LogServerClient::Answer>, LogServerClient::Failure> LogServerClient::Get(
    const Context& ctx, const std::string& path_and_query,
    const std::vector<std::string>& headers) const {
  // The deadline is fixed before the first attempt but tested after a failed one, so even a zero
  // retry_for_ gives one attempt. With 5 seconds and instant refusals, attempts start about one
  // second apart until one fails at or past the fifth second, which yields the 503.
  auto give_up = std::chrono::steady_clock::now() + retry_for_;
  while (true) {
    // A fresh Answer for each attempt keeps part of a body from a broken transfer out of the next
    // one.
    Answer a;
    CURL* c = curl_easy_init();
    // libcurl does not copy this list, so it must live until the transfer is over and is freed
    // only after curl_easy_perform.
    curl_slist* list = curl_slist_append(nullptr, authorization_.c_str());
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    std::string url = base_url_ + path_and_query;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.content_type);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for its timeouts, which would be unsound in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The star turns proxies off for every host, so proxy settings in the environment have no
    // effect.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    if (rc == CURLE_OK) {
      // A completed transfer for which libcurl has no response code is reported as 200.
      a.status = status == 0 ? 200 : static_cast<int>(status);
      return {std::move(a), {}};
    }
    // Cancellation is tested before the kind of error, so a cancelled request is reported as such
    // and is never retried.
    if (auto err = ctx.Err()) {
      return {std::nullopt, {500, "cancelled while calling the events server: " + err->ToString()}};
    }
    if (!IsConnectionFailure(rc)) return {std::nullopt, {500, kInternal}};
    if (std::chrono::steady_clock::now() >= give_up) return {std::nullopt, {503, kUnavailable}};
    if (!ctx.SleepFor(std::chrono::seconds(1))) {
      return {std::nullopt,
              {500, "cancelled while calling the events server: " +
                        ctx.Err().value_or(base::Error("context canceled")).ToString()}};
    }
  }
}

namespace {

// Flattens both transport failures and statuses other than 200 into one error; the failure's own
// status code is not passed on.
base::Result<std::string> GetOk(const LogServerClient& c, const Context& ctx,
                                const std::string& path, const LogServerClient::Params& q) {
  auto [answer, failure] = c.Get(ctx, path + "?" + EncodeQuery(q), {});
  if (!answer) return base::Error(failure.message);
  if (answer->status != 200) {
    return base::Error("unexpected status code from events server: " +
                       std::to_string(answer->status));
  }
  return std::move(answer->body);
}

// Accepts {"Count":3} but not a missing key, a string or 3.0, because the value must have been
// parsed as a signed 64-bit integer. The body is put in the error text.
base::Result<int64_t> ReadCount(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  const boost::json::object* o = ec ? nullptr : v.if_object();
  const boost::json::value* n = o ? o->if_contains("Count") : nullptr;
  if (n == nullptr || !n->is_int64()) {
    return base::Error("failed to unmarshal response: " +
                       (ec ? ec.message() : std::string("no count in ") + body));
  }
  return n->as_int64();
}

}  // namespace

// The filter is taken by value, so the pairs added here do not show up in the caller's list.
base::Result<int64_t> LogServerClient::InProgressMessageCount(const Context& ctx,
                                                              const std::string& user_id,
                                                              Params filter) const {
  filter.emplace_back("state", "IN_PROGRESS");
  filter.emplace_back("groupBy", "messageId");
  filter.emplace_back("trimBody", "0");
  filter.emplace_back("userId", user_id);
  ZV_ASSIGN_OR_RETURN(std::string body, GetOk(*this, ctx, "/v2/logs/count", filter));
  return ReadCount(body);
}

base::Result<int64_t> LogServerClient::InProgressWorkflowRunCount(const Context& ctx,
                                                                  const std::string& user_id,
                                                                  Params filter,
                                                                  bool exact_url) const {
  // Without exact_url the URLs are sent under the prefix name; only the key changes, the value
  // stays as given.
  if (!exact_url) {
    for (auto& [k, v] : filter) {
      if (k == "workflowUrl") k = "workflowUrlPrefix";
    }
  }
  filter.emplace_back("state", "RUN_PROGRESS");
  filter.emplace_back("groupBy", "workflowRunId");
  filter.emplace_back("trimBody", "0");
  filter.emplace_back("userId", user_id);
  ZV_ASSIGN_OR_RETURN(std::string body, GetOk(*this, ctx, "/v2/workflows/logs/count", filter));
  return ReadCount(body);
}

base::Result<std::string> LogServerClient::LatestEventId(const Context& ctx,
                                                         const std::string& user_id,
                                                         const std::string& mode) const {
  // Any mode other than "workflow" reads the message events.
  std::string path = mode == "workflow" ? "/v2/workflows/events" : "/v2/events";
  ZV_ASSIGN_OR_RETURN(
      std::string body,
      GetOk(*this, ctx, path, {{"count", "1"}, {"trimBody", "0"}, {"userId", user_id}}));
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  const boost::json::object* o = ec ? nullptr : v.if_object();
  if (o == nullptr) return base::Error("failed to unmarshal response: " + body);
  // A full page of one event carries that event's stream id as its cursor.
  const boost::json::value* c = o->if_contains("cursor");
  // An absent or non-string cursor gives an empty id, not an error, so callers must expect an
  // empty result.
  if (c == nullptr || !c->is_string()) return std::string();
  return std::string(c->as_string());
}

base::Result<std::vector<std::string>> FetchPendingMessageIds(const Context& ctx,
                                                              redis::Client& user_store,
                                                              redis::Client& database,
                                                              const std::string& user_id,
                                                              const std::string& queue) {
  redis::Cmd got = user_store.Do(ctx, {"HGET", ns::QueuesKey(user_id), queue});
  // A queue without a stored record has nothing pending. This must come before the general error
  // check, which would turn the nil reply into a failure.
  if (got.Err() && got.Err()->Is(redis::Nil())) return std::vector<std::string>{};
  auto raw = got.Text();
  if (!raw.ok()) return raw.error();
  proto::Queue q;
  ZV_RETURN_IF_ERROR(proto::Unmarshal(*raw, &q));
  redis::Cmd pending =
      database.Do(ctx, {"XREADGROUP", "GROUP", "group", "consumer", "COUNT", "2000", "STREAMS",
                        ns::OrderedQueueKey(user_id, q.name()), "0"});
  std::vector<std::string> ids;
  if (const auto& err = pending.Err()) {
    if (err->Is(redis::Nil()) || ::zolvex::util::nogrouperr::OkToIgnore(*err)) return ids;
    return base::Error("error while fetching pending queue messages: " + err->ToString());
  }
  // [[key, [[id, [field, value, ...]], ...]]]
  const auto& streams = pending.Value().elements;
  if (streams.empty() || streams[0].elements.size() < 2) return ids;
  for (const auto& entry : streams[0].elements[1].elements) {
    // Redis returns a pending entry that was deleted from the stream without its fields, so an
    // incomplete entry is skipped.
    if (entry.elements.size() < 2) continue;
    const auto& kv = entry.elements[1].elements;
    // Fields and values alternate, and the i + 1 bound keeps the value lookup inside the list.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      if (kv[i].str != "message") continue;
      proto::Task t;
      // One message that can't be decoded fails the whole call, so the caller never takes a
      // partial list for a complete one.
      if (auto st = proto::Unmarshal(kv[i + 1].str, &t); !st.ok()) {
        return base::Error("error while reading queue messages: " + st.error().ToString());
      }
      ids.push_back(t.messageid());
    }
  }
  return ids;
}

}  // namespace zolvex::api::publicapi::logs
