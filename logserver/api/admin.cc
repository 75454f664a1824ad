// The operator routes of the admin block: configuration of the stream readers and trimming,
// metrics of the manager, writers and workers, heap reports, the index page, the index
// cleanup routes and the Elasticsearch count check, raw query and count chart (which need the
// Elasticsearch store).
#include <malloc.h>

#include <boost/json.hpp>
#include <charconv>

#include "logserver/api/internal.h"
#include "logserver/db/elasticsearch/maintenance.h"
#include "service/api/debugpages/heap.h"
#include "service/elasticsearch/operations.h"
#include "service/logging/duration.h"
#include "service/metrics/histogram/histogram_json.h"
#include "service/util/bytes/size.h"
#include "service/util/datetime/duration.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::logserver::api {

namespace {

using ::zolvex::util::jsonutil::JsonWriter;

namespace es = ::zolvex::elasticsearch;
namespace esdb = ::zolvex::logserver::db::elasticsearch;
namespace json = boost::json;

// The two routes that start a cleanup send this text with 500, its other users in this file with
// 503.
constexpr char kEsMissing[] = "elasticsearch not configured";

// The cluster requests of one route: bounded so that a cluster that does not answer cannot
// hold the handler.
es::Context RouteContext() {
  // The 60 seconds start at this call. A route that reuses one context for several requests, as
  // the cleanup task list does, shares that time among them.
  return ::zolvex::util::context::WithTimeout(::zolvex::util::context::Background(),
                                              std::chrono::seconds(60))
      .first;
}

// Wall-clock milliseconds since the Unix epoch, handed to the count tools as the current time. The
// heap report measures its elapsed time with the steady clock instead, since the wall clock can be
// set back.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first value of a query parameter, "" when absent.
std::string QueryValue(const server::Ctx& c, std::string_view name) {
  for (const auto& [k, v] : c.QueryParams())
    if (k == name) return v;
  return "";
}

// The tool picks both the status and the body, so its refusals reach the caller unchanged and the
// routes that use it need no error mapping after the call.
base::Status SendTool(server::Ctx& c, const esdb::ToolReply& r) {
  return c.SendJson(r.status, json::serialize(r.body));
}
constexpr char kRpsRule[] = "requestsPerSecond must be -1 or a positive integer";

// The settings page puts this text in its input fields and posts it back, untouched worker fields
// included, so the output has to stay readable by the duration parsers of the update routes.
std::string Dur(int64_t ms) { return logging::FormatDuration(std::chrono::milliseconds(ms)); }

// Works in one pass, so the ampersand of an inserted entity isn't escaped again. Single quotes
// pass through, which means that a value placed in an attribute needs double quotes around it, as
// in the pages below.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

// Every parameter must be one of `names` (or the token and "nelvora-" ones the service passes).
base::Status OnlyKnown(const server::Ctx& c, std::initializer_list<std::string_view> names) {
  // Guards against misspelt parameters. On a cleanup route a filter with a wrong name would
  // otherwise be dropped silently, and the deletion would match more than the caller asked for.
  // The first unknown name ends the check.
  for (const auto& [k, v] : c.QueryParams()) {
    if (k == "zolvex_token" || k.starts_with("nelvora-")) continue;
    bool known = false;
    for (auto n : names) known = known || k == n;
    if (!known) return base::Error("unknown query parameter: " + k);
  }
  return base::Ok();
}

// Accepts text only if the whole of it is a number: for "12x" from_chars reads 12 and stops at x,
// so the check of the end pointer refuses it. A leading plus or space is refused as well, and
// empty text counts as invalid syntax. A minus sign is accepted, so callers check the range
// themselves.
base::Result<int64_t> ParseInt(const std::string& s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return base::Error(
        "strconv.ParseInt: parsing \"" + s + "\": " +
        (r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return v;
}

// Writes one complete object as the next value, so the caller must have written the key already.
// Both kinds of worker go through it, which keeps their fields identical.
void WriteWorkerMetrics(JsonWriter& w, const worker::Metrics& m) {
  w.BeginObject();
  w.Key("Cursor").String(m.Cursor);
  w.Key("CursorDate").String(m.CursorDate);
  w.Key("Stopped").Bool(m.Stopped);
  w.Key("BatchSize").Int(m.BatchSize);
  w.Key("TotalCount").Int(m.TotalCount);
  w.Key("IdleSleep").String(m.IdleSleep);
  w.Key("MaxFullBatchSleep").String(m.MaxFullBatchSleep);
  w.Key("MaxSmallerBatchSleep").String(m.MaxSmallerBatchSleep);
  w.Key("SleepAfterCleanup").String(m.SleepAfterCleanup);
  w.Key("MaxTrimSize").Int(m.MaxTrimSize);
  w.Key("MaxRepeatCount").Int(m.MaxRepeatCount);
  w.EndObject();
}

// Writes one complete object, which can stand as a document of its own, as in the writers route,
// or follow a key, as in the users route.
void WriteWriterMetrics(JsonWriter& w, const writer::Metrics& m) {
  w.BeginObject();
  w.Key("zolvexLag").Int(m.ZolvexLag);
  w.Key("workflowLag").Int(m.WorkflowLag);
  w.Key("stateTracker").BeginObject();
  w.Key("Total").Int(m.StateTracker.Total);
  w.Key("LogStates").BeginObject();
  for (const auto& [k, v] : m.StateTracker.LogStates) w.Key(k).Int(v);
  w.EndObject();
  w.Key("WorkflowLogStates").BeginObject();
  for (const auto& [k, v] : m.StateTracker.WorkflowLogStates) w.Key(k).Int(v);
  w.EndObject();
  w.EndObject();
  w.Key("latencyHistogram");
  // Without a histogram the key is still there, with null, so readers find the same fields in both
  // cases. A key with no value after it would break the JSON.
  if (m.LatencyHistogram) {
    w.Value(metrics::histogram::ToJson(*m.LatencyHistogram));
  } else {
    w.Null();
  }
  w.EndObject();
}

// Returns compact text, which the route then passes through PrettyJson. Client and limiter entries
// are keyed by the names found in the metrics, so those keys can change from one reply to the
// next.
std::string ManagerMetricsJson(const manager::Metrics& m) {
  JsonWriter w;
  w.BeginObject();
  w.Key("userCount").Int(m.UserCount);
  w.Key("poolDBCount").Int(m.PoolDBCount);
  w.Key("clientStats").BeginObject();
  for (const auto& [k, c] : m.ClientStats) {
    w.Key(k).BeginObject();
    w.Key("poolHits").Uint(c.PoolHits);
    w.Key("poolMisses").Uint(c.PoolMisses);
    w.Key("poolTimeouts").Uint(c.PoolTimeouts);
    w.Key("poolMaxSize").Uint(c.PoolMaxSize);
    w.Key("poolTotalConns").Uint(c.PoolTotalConns);
    w.Key("poolIdleConns").Uint(c.PoolIdleConns);
    w.Key("poolStaleConns").Uint(c.PoolStaleConns);
    w.EndObject();
  }
  w.EndObject();
  w.Key("limiterMetrics").BeginObject();
  for (const auto& [k, v] : m.LimiterMetrics) w.Key(k).Int(v);
  w.EndObject();
  w.Key("elasticSearchLatencyTracker");
  if (m.ElasticSearchLatencyTracker) {
    w.Value(metrics::histogram::ToJson(*m.ElasticSearchLatencyTracker));
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

// The title is escaped here in both places, but body is inserted as it is, since it carries
// markup. Callers must escape the data they put into it.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
         "</title><style>body{font-family:sans-serif;margin:2em}td,th{padding:4px 10px;"
         "text-align:left}</style></head><body><h1>" +
         HtmlEscape(title) + "</h1>" + body + "</body></html>";
}

// Builds the settings page from three pieces: a state table with two switch buttons, the edit
// form, and the script that sends the requests. The permit count is a separate argument because it
// comes from the limiter and not from the configuration object.
std::string ConfigPage(const manager::Config& c, int64_t permits) {
  auto row = [](const std::string& k, const std::string& v) {
    return "<tr><th>" + HtmlEscape(k) + "</th><td>" + HtmlEscape(v) + "</td></tr>";
  };
  std::string modes = "<table>" + row("Mode", c.ReadOnlyMode ? "READ_ONLY" : "READ_AND_WRITE") +
                      row("Stream trimming", c.ZolvexCleanupEnabled ? "ENABLED" : "DISABLED") +
                      row("Index cleanup", c.IndexCleanupEnabled ? "ENABLED" : "DISABLED") +
                      "</table>"
                      "<button onclick=\"send('/admin/switch-cleanup')\">Switch stream trimming"
                      "</button> <button onclick=\"send('/admin/switch-index-cleanup')\">Switch "
                      "index cleanup</button>";
  // Stays empty in read-only mode, which leaves the page with the state table and the switch
  // buttons but no editable settings.
  std::string form;
  if (!c.ReadOnlyMode) {
    // The id serves as label, as element id and, for the worker settings, as query parameter name.
    // It is inserted unescaped, so it must be a plain literal. data-old keeps the value as loaded,
    // so that the script can show the old and the new one before sending.
    auto field = [](const std::string& id, const std::string& v) {
      return "<tr><th>" + id + "</th><td><input id=\"" + id + "\" value=\"" + HtmlEscape(v) +
             "\" data-old=\"" + HtmlEscape(v) + "\"></td></tr>";
    };
    // The first six ids must match the list in the script's worker function and the parameter
    // names read by UpdateWorkerConfig. For an id missing from the page, val would return null and
    // the script would stop.
    form = "<h2>Stream readers</h2><table>" + field("idleSleepMs", Dur(c.IdleSleepMs)) +
           field("maxSmallerBatchSleepMs", Dur(c.MaxSmallerBatchSleepMs)) +
           field("maxFullBatchSleepMs", Dur(c.MaxFullBatchSleepMs)) +
           field("sleepAfterCleanupMs", Dur(c.SleepAfterCleanupMs)) +
           field("maxTrimSize", std::to_string(c.MaxTrimSize)) +
           field("repeatCount", std::to_string(c.MaxRepeatCount)) +
           "</table><button onclick=\"worker()\">Update</button>"
           "<h2>Settings</h2><table>" +
           field("limit", std::to_string(permits)) +
           field("zolvexCleanup", Dur(c.ZolvexCleanupFrequency.count())) +
           field("indexCleanup", Dur(c.IndexCleanupFrequency.count())) +
           field("requestsPerSecond", std::to_string(c.IndexCleanupRequestsPerSecond)) +
           "</table>"
           "<button onclick=\"one('/admin/update-semaphore-limit','limit','limit')\">Set permits"
           "</button> <button onclick=\"one('/admin/configure-zolvex-cleanup','duration',"
           "'zolvexCleanup')\">Set trimming period</button> <button onclick=\"one("
           "'/admin/configure-index-cleanup','duration','indexCleanup')\">Set cleanup period"
           "</button> <button onclick=\"one('/admin/configure-index-cleanup-requests-per-second',"
           "'requestsPerSecond','requestsPerSecond')\">Set deletion rate</button>";
  }
  // Changes go through send, which asks for confirmation, posts, and takes a body of exactly OK as
  // success before it reloads the page. For another body it tries to show the error field of a
  // JSON reply, then falls back to the status. The routes behind the buttons must therefore keep
  // answering OK. In this raw literal the backslash sequences reach the browser as written, and
  // JavaScript turns them into line breaks.
  std::string script = R"JS(<script>
function send(url, summary) {
  if (!confirm((summary || 'No value changes') + '\nPOST ' + url)) return;
  fetch(url, {method: 'POST', credentials: 'same-origin'}).then(r => r.text().then(t => {
    if (t === 'OK') { alert('Done'); setTimeout(() => location.reload(), 1200); return; }
    try { alert(JSON.parse(t).error); } catch (e) { alert('Status ' + r.status); }
  }));
}
function val(id) { return document.getElementById(id); }
function one(path, param, id) {
  const e = val(id);
  send(path + '?' + param + '=' + encodeURIComponent(e.value), e.dataset.old + ' -> ' + e.value);
}
function worker() {
  const ids = ['idleSleepMs','maxSmallerBatchSleepMs','maxFullBatchSleepMs','sleepAfterCleanupMs','maxTrimSize','repeatCount'];
  const changed = ids.filter(i => val(i).value !== val(i).dataset.old).map(i => i + ': ' + val(i).dataset.old + ' -> ' + val(i).value);
  send('/admin/update-worker-config?' + ids.map(i => i + '=' + encodeURIComponent(val(i).value)).join('&'),
       changed.length ? changed.join('\n') : 'Nothing changed');
}
</script>)JS";
  return Page("System Configuration", modes + form + script);
}

// Shared by the two period routes. It checks in turn for unknown parameters, a missing value, text
// that doesn't parse and a period below min, and stores the result after that, so a refused
// request leaves the setting alone. A parsed 90 minutes passes a one-hour minimum and is stored as
// 5400000.
base::Status Frequency(server::Ctx& c, std::atomic<int64_t>& setting, std::chrono::milliseconds min,
                       const char* too_short) {
  if (auto st = OnlyKnown(c, {"duration"}); !st.ok())
    return WriteError(c, 400, st.error().ToString());
  std::string text = c.Query("duration").value_or("");
  if (text.empty()) {
    return WriteError(c, 400,
                      "Key: 'ConfigureDuration.Duration' Error:Field validation for 'Duration' "
                      "failed on the 'required' tag");
  }
  auto d = ::zolvex::util::datetime::ParseDuration(text);
  if (!d.ok()) return WriteError(c, 400, d.error().ToString());
  // Both callers pass a positive minimum, so this also turns away zero and negative periods.
  if (*d < min) return WriteError(c, 400, too_short);
  setting.store(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
  return c.SendString(200, "OK");
}

// Starts from the current settings, overlays the parameters that were given and applies the result
// in one call at the end. A bad value returns before that call, so no part of a refused request
// reaches the workers.
base::Status UpdateWorkerConfig(server::Ctx& c, manager::Manager& m) {
  // Index i here pairs with index i in targets, so both arrays need the same order.
  static constexpr std::string_view kNames[] = {"idleSleepMs", "maxSmallerBatchSleepMs",
                                                "maxFullBatchSleepMs", "sleepAfterCleanupMs"};
  if (auto st =
          OnlyKnown(c, {kNames[0], kNames[1], kNames[2], kNames[3], "maxTrimSize", "repeatCount"});
      !st.ok()) {
    return WriteError(c, 400, st.error().ToString());
  }
  manager::Config cur = m.GetConfig();
  // The braces fill worker::Config by position. The four sleeps share one type, so two of them
  // swapped here would still compile. The full-batch sleep stands before the smaller-batch one,
  // the reverse of kNames.
  worker::Config w{cur.IdleSleepMs,         cur.MaxFullBatchSleepMs, cur.MaxSmallerBatchSleepMs,
                   cur.SleepAfterCleanupMs, cur.MaxTrimSize,         cur.MaxRepeatCount};
  int64_t* targets[] = {&w.IdleSleepMs, &w.MaxSmallerBatchSleepMs, &w.MaxFullBatchSleepMs,
                        &w.SleepAfterCleanupMs};
  for (size_t i = 0; i < 4; ++i) {
    auto v = c.Query(kNames[i]);
    // An absent or empty parameter keeps the current value.
    if (!v || v->empty()) continue;
    // Despite the Ms in the names, the text goes through a duration parser, and the result is then
    // converted to milliseconds for the field.
    auto d = ::zolvex::util::datetime::ParseStandardDuration(*v);
    if (!d.ok()) return WriteError(c, 400, d.error().ToString());
    *targets[i] = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
  }
  for (auto [name, target] : {std::pair<const char*, int32_t*>{"maxTrimSize", &w.MaxTrimSize},
                              std::pair<const char*, int32_t*>{"repeatCount", &w.MaxRepeatCount}}) {
    auto v = c.Query(name);
    if (!v || v->empty()) continue;
    auto n = ParseInt(*v);
    // ParseInt's own text is replaced by one that names the parameter, so the caller can tell
    // which of the two was wrong.
    if (!n.ok()) {
      return WriteError(c, 400, std::string("schema: error converting value for \"") + name + "\"");
    }
    *target = static_cast<int32_t>(*n);
  }
  m.UpdateWorkers(w);
  return c.SendString(200, "OK");
}

// Appends one line of allocator figures, some of them sums. With 30 MB of objects, 2 MB unused, 5
// MB free and 10 MB released, HeapInuse shows 32 MB and HeapIdle 15 MB, so released memory is
// counted inside idle and also shown alone.
void HeapLine(std::string& out) {
  ::zolvex::api::debugpages::HeapFigures h = ::zolvex::api::debugpages::ReadHeapFigures();
  auto s = [](uint64_t b) { return ::zolvex::util::bytes::Size(b).String(); };
  out += "HeapSys: " + s(h.total) + ", HeapAlloc: " + s(h.objects) +
         ", HeapInuse: " + s(h.objects + h.unused) + ", HeapIdle: " + s(h.free + h.released) +
         ", HeapReleased: " + s(h.released) + "\n";
}

// Shared by the two force routes. The reply holds the same figures twice, before and after the
// allocator call, so that its effect can be read from the difference.
base::Status HeapReport(server::Ctx& c, bool release) {
  std::string out = "Before: \n";
  HeapLine(out);
  // Started after the first figures are taken and read before the second, so the reported time
  // leaves out the reading of the heap.
  auto start = std::chrono::steady_clock::now();
  // There is no collector to run; what the allocator can do is give free memory back.
  ::zolvex::api::debugpages::ReleaseFreeMemory(release);
  out += "\nAfter (Elapsed " + logging::FormatDuration(std::chrono::steady_clock::now() - start) +
         "): \n";
  HeapLine(out);
  return c.SendString(200, out, "text/plain; charset=utf-8");
}

}  // namespace

void RegisterAdminRoutes(server::Server& s, Server::Routes& r) {
  // The handlers run after this function has returned, so they copy this pointer, and r has to
  // live as long as they can be called.
  Server::Routes* rp = &r;
  // Asks for the manager at request time and not at registration. The result is dereferenced, so a
  // manager must be set before the first request that needs one.
  auto mgr = [rp]() -> manager::Manager& { return *rp->manager(); };
  // Actions answer POST only: a GET must never change the server's state.
  s.Post("/admin/force-gc", Authed(r, [](server::Ctx& c) { return HeapReport(c, false); }));
  s.Post("/admin/force-mem", Authed(r, [](server::Ctx& c) { return HeapReport(c, true); }));
  s.Get("/admin/system-config", Authed(r, [mgr](server::Ctx& c) {
          auto& m = mgr();
          return c.SendString(200, ConfigPage(m.GetConfig(), m.GetLimiter().Permits()),
                              "text/html");
        }));
  s.Post("/admin/update-worker-config",
         Authed(r, [mgr](server::Ctx& c) { return UpdateWorkerConfig(c, mgr()); }));
  s.Post("/admin/update-semaphore-limit", Authed(r, [mgr](server::Ctx& c) -> base::Status {
           // A missing limit becomes empty text, which ParseInt refuses, so a bare POST can't
           // change the limiter.
           auto n = ParseInt(c.Query("limit").value_or(""));
           if (!n.ok()) return WriteError(c, 400, n.error().ToString());
           // A pool without permits would hold every read for good.
           if (*n < 1) return WriteError(c, 400, "limit must be a positive integer");
           mgr().GetLimiter().Update(*n);
           return c.SendString(200, "OK");
         }));
  // Flips the current state and takes no parameter, so the same request sent twice ends where it
  // began. A caller that wants a certain state has to look at it first.
  s.Post("/admin/switch-cleanup", Authed(r, [mgr](server::Ctx& c) {
           auto& m = mgr();
           m.zolvex_cleanup_enabled.store(!m.zolvex_cleanup_enabled.load());
           return c.SendString(200, "OK");
         }));
  s.Post("/admin/configure-zolvex-cleanup", Authed(r, [mgr](server::Ctx& c) {
           return Frequency(c, mgr().zolvex_cleanup_frequency_ms, std::chrono::minutes(1),
                            "duration must be at least 1 minute");
         }));
  s.Post("/admin/switch-index-cleanup", Authed(r, [mgr](server::Ctx& c) {
           auto& m = mgr();
           m.index_cleanup_enabled.store(!m.index_cleanup_enabled.load());
           return c.SendString(200, "OK");
         }));
  s.Post("/admin/configure-index-cleanup", Authed(r, [mgr](server::Ctx& c) {
           return Frequency(c, mgr().index_cleanup_frequency_ms, std::chrono::hours(1),
                            "duration must be at least 1 hour");
         }));
  s.Post("/admin/configure-index-cleanup-requests-per-second",
         Authed(r, [mgr](server::Ctx& c) -> base::Status {
           auto n = ParseInt(c.Query("requestsPerSecond").value_or(""));
           // ok is tested first, because a failed result has no number to read. -1 and 5 pass; 0,
           // -2 and a missing value are refused.
           if (!n.ok() || (*n != -1 && *n <= 0)) return WriteError(c, 400, kRpsRule);
           mgr().index_cleanup_requests_per_second.store(*n);
           return c.SendString(200, "OK");
         }));

  s.Get("/admin/metrics", Authed(r, [mgr](server::Ctx& c) {
          return PrettyJson(c, ManagerMetricsJson(mgr().GetMetrics()));
        }));
  // Joins the writer's figures and those of both workers of one user. The three 404 texts tell
  // apart an empty id, no writer and a missing worker. The reply is an HTML page unless the json
  // parameter is exactly "true".
  s.Get("/admin/metrics/users/:userId", Authed(r, [mgr](server::Ctx& c) -> base::Status {
          std::string id = c.Param("userId");
          if (id.empty()) return c.SendString(404, "User ID not found");
          auto& m = mgr();
          auto w = m.Writer(id);
          if (!w) return c.SendString(404, "User not found");
          // The two workers come back together, and one alone isn't enough, since both are written
          // below.
          auto [zw, ww] = m.Worker(id);
          if (!zw || !ww) return c.SendString(404, "Workers not found");
          JsonWriter j;
          j.BeginObject();
          j.Key("UserID").String(id);
          j.Key("PerUserMetrics");
          WriteWriterMetrics(j, w->Metrics());
          j.Key("ZolvexWorker");
          WriteWorkerMetrics(j, zw->Metrics());
          j.Key("WorkflowWorker");
          WriteWorkerMetrics(j, ww->Metrics());
          j.EndObject();
          std::string json = j.Take();
          if (c.Query("json").value_or("") == "true") return PrettyJson(c, json);
          // The document holds data such as the user id, and Page doesn't escape its body, so the
          // text is escaped here, after indentation.
          return c.SendString(200,
                              Page("User " + id, "<pre>" + HtmlEscape(IndentJson(json)) + "</pre>"),
                              "text/html");
        }));
  s.Get("/admin/metrics/writers/:userId", Authed(r, [mgr](server::Ctx& c) -> base::Status {
          std::string id = c.Param("userId");
          auto w = mgr().Writer(id);
          if (!w) return WriteError(c, 404, "Writer '" + id + "' not found");
          JsonWriter j;
          WriteWriterMetrics(j, w->Metrics());
          return PrettyJson(c, j.Take());
        }));
  // The key names start in lower case here but in upper case in the users route, so a client can't
  // read both replies with the same names.
  s.Get("/admin/metrics/workers/:userId", Authed(r, [mgr](server::Ctx& c) -> base::Status {
          std::string id = c.Param("userId");
          if (id.empty()) return WriteError(c, 404, "Provide a userId");
          auto [zw, ww] = mgr().Worker(id);
          if (!zw || !ww) return WriteError(c, 404, "Worker '" + id + "' not found");
          JsonWriter j;
          j.BeginObject();
          j.Key("zolvexWorker");
          WriteWorkerMetrics(j, zw->Metrics());
          j.Key("workflowWorker");
          WriteWorkerMetrics(j, ww->Metrics());
          j.EndObject();
          return PrettyJson(c, j.Take());
        }));

  s.Get("/admin/index-cleanup", Authed(r, [mgr](server::Ctx& c) {
          std::string body = "<p>DefaultRequestsPerSecond: " +
                             std::to_string(mgr().GetConfig().IndexCleanupRequestsPerSecond) +
                             "</p>";
          return c.SendString(200, Page("Index Cleanup Tasks", body), "text/html");
        }));
  // The index cleanup and the Elasticsearch tools act on the store's cluster, installed at
  // start-up when the log server has one (see db::elasticsearch::InstallAdminTools).
  s.Post("/admin/index-cleanup/events", Authed(r, [](server::Ctx& c) -> base::Status {
           // This list must match the binder calls below. A name bound but not listed would be
           // refused, and a name listed but not bound would be accepted and then ignored, so the
           // deletion would run without that filter.
           std::initializer_list<std::string_view> names = {"requestsPerSecond",
                                                            "userId",
                                                            "messageId",
                                                            "url",
                                                            "topicName",
                                                            "scheduleId",
                                                            "queueName",
                                                            "flowControlKey",
                                                            "label",
                                                            "callerIp",
                                                            "host",
                                                            "path",
                                                            "fromDate",
                                                            "toDate"};
           if (auto st = OnlyKnown(c, names); !st.ok())
             return WriteError(c, 400, st.error().Message());
           esdb::EventIndexCleanupFilter f;
           // The binder is given the addresses of the filter's fields first and sees the request
           // in Bind, so f must stay where it is until then, and its fields say nothing about the
           // request before that.
           QueryBinder b;
           b.Int("requestsPerSecond", &f.RequestsPerSecond);
           b.List("userId", &f.UserId);
           b.List("messageId", &f.MessageId);
           b.List("url", &f.Url);
           b.List("topicName", &f.TopicName);
           b.List("scheduleId", &f.ScheduleId);
           b.List("queueName", &f.QueueName);
           b.List("flowControlKey", &f.FlowControlKey);
           b.List("label", &f.Label);
           b.List("callerIp", &f.CallerIp);
           b.List("host", &f.Host);
           b.List("path", &f.Path);
           b.Int("fromDate", &f.FromDate);
           b.Int("toDate", &f.ToDate);
           if (auto st = b.Bind(c); !st.ok()) return WriteError(c, 400, st.error().ToString());
           // Runs after Bind, since it judges the filled filter. Both come before the cluster
           // check, so a bad request gets 400 even when no cluster is installed.
           if (auto st = f.Validate(); !st.ok()) return WriteError(c, 400, st.error().ToString());
           auto tools = esdb::CurrentAdminTools();
           if (tools.Cleanup == nullptr) return WriteError(c, 500, kEsMissing);
           auto id = tools.Cleanup->EventIndexCleanup(RouteContext(), std::move(f));
           if (!id.ok()) return WriteError(c, 500, id.error().ToString());
           // 202 means accepted, not finished: the caller gets a task id with which to follow the
           // work.
           return c.SendJson(202, json::serialize(json::object{{"taskId", *id}}));
         }));
  s.Post("/admin/index-cleanup/workflows", Authed(r, [](server::Ctx& c) -> base::Status {
           // As for events, this list and the binder calls have to agree. The two routes share
           // names such as userId and label, but event names such as messageId and queueName are
           // refused here.
           std::initializer_list<std::string_view> names = {
               "requestsPerSecond", "userId", "workflowRunId", "workflowUrl", "workflowCreatedAt",
               "flowControlKey",    "label",  "callerIp",      "host",        "path",
               "fromDate",          "toDate"};
           if (auto st = OnlyKnown(c, names); !st.ok())
             return WriteError(c, 400, st.error().Message());
           esdb::WorkflowIndexCleanupFilter f;
           QueryBinder b;
           b.Int("requestsPerSecond", &f.RequestsPerSecond);
           b.List("userId", &f.UserId);
           b.List("workflowRunId", &f.WorkflowRunId);
           b.List("workflowUrl", &f.WorkflowUrl);
           b.Int("workflowCreatedAt", &f.WorkflowCreatedAt);
           b.List("flowControlKey", &f.FlowControlKey);
           b.List("label", &f.Label);
           b.List("callerIp", &f.CallerIp);
           b.List("host", &f.Host);
           b.List("path", &f.Path);
           b.Int("fromDate", &f.FromDate);
           b.Int("toDate", &f.ToDate);
           if (auto st = b.Bind(c); !st.ok()) return WriteError(c, 400, st.error().ToString());
           if (auto st = f.Validate(); !st.ok()) return WriteError(c, 400, st.error().ToString());
           auto tools = esdb::CurrentAdminTools();
           if (tools.Cleanup == nullptr) return WriteError(c, 500, kEsMissing);
           auto id = tools.Cleanup->WorkflowIndexCleanup(RouteContext(), std::move(f));
           if (!id.ok()) return WriteError(c, 500, id.error().ToString());
           return c.SendJson(202, json::serialize(json::object{{"taskId", *id}}));
         }));
  // Lists the recorded cleanup tasks and looks up the state of each in the cluster. A failed
  // lookup becomes an error field on that entry, so one lost task doesn't hide the others; a
  // failure to get the list itself ends in 500.
  s.Get("/admin/index-cleanup/tasks", Authed(r, [](server::Ctx& c) -> base::Status {
          auto tools = esdb::CurrentAdminTools();
          if (tools.Client == nullptr || tools.Cleanup == nullptr)
            return WriteError(c, 503, kEsMissing);
          // One context serves the list and the lookups that follow, so a long list doesn't extend
          // the time allowed to the route.
          auto ctx = RouteContext();
          auto entries = tools.Cleanup->ListIndexCleanupTasks(ctx);
          if (!entries.ok()) return WriteError(c, 500, entries.error().ToString());
          json::array tasks;
          for (const auto& e : *entries) {
            json::object t{{"taskId", e.TaskId}, {"target", e.Target}, {"query", e.Query}};
            // Without an id there is nothing to ask the cluster, so the entry reports that and the
            // lookup is skipped.
            if (e.TaskId.empty()) {
              t["error"] = "index cleanup task reference is missing taskId";
            } else if (auto d = es::GetTaskDetails(ctx, *tools.Client, e.TaskId); d.ok()) {
              t["details"] = es::ToJson(*d);
            } else {
              t["error"] = d.error().ToString();
            }
            tasks.push_back(std::move(t));
          }
          // The count is taken before the array is moved into the reply; afterwards the array
          // would no longer hold the tasks.
          int64_t n = static_cast<int64_t>(tasks.size());
          return PrettyJson(
              c, json::serialize(json::object{{"tasks", std::move(tasks)}, {"count", n}}));
        }));
  s.Post("/admin/index-cleanup/tasks/:taskId/rethrottle",
         Authed(r, [](server::Ctx& c) -> base::Status {
           if (auto st = OnlyKnown(c, {"requestsPerSecond"}); !st.ok())
             return WriteError(c, 400, st.error().Message());
           std::string text;
           // The loop doesn't stop at a match, so of several values the last one counts, whereas
           // QueryValue returns the first. A missing parameter leaves the text empty, and ParseInt
           // refuses that.
           for (const auto& [k, v] : c.QueryParams())
             if (k == "requestsPerSecond") text = v;
           auto rps = ParseInt(text);
           if (!rps.ok() || (*rps != -1 && *rps <= 0)) return WriteError(c, 400, kRpsRule);
           // Fetched after the rate check, so a bad rate is answered with 400 even when no client
           // is installed.
           auto tools = esdb::CurrentAdminTools();
           if (tools.Client == nullptr) return WriteError(c, 503, kEsMissing);
           std::string id = c.Param("taskId");
           if (auto st = es::RethrottleDeleteByQuery(RouteContext(), *tools.Client, id, *rps);
               !st.ok()) {
             return WriteError(c, 500, st.error().ToString());
           }
           return c.SendJson(
               200, json::serialize(json::object{{"taskId", id}, {"requestsPerSecond", *rps}}));
         }));
  s.Post(
      "/admin/index-cleanup/tasks/:taskId/cancel", Authed(r, [](server::Ctx& c) -> base::Status {
        auto tools = esdb::CurrentAdminTools();
        if (tools.Client == nullptr) return WriteError(c, 503, kEsMissing);
        std::string id = c.Param("taskId");
        if (auto st = es::CancelTask(RouteContext(), *tools.Client, id); !st.ok())
          return WriteError(c, 500, st.error().ToString());
        return c.SendJson(200, json::serialize(json::object{{"taskId", id}, {"cancelled", true}}));
      }));

  // Maintenance of the store's cluster. Routes that change the cluster's state take POST; the
  // ones that only read take GET. Without a client every one answers 503 before any check.
  using Handler = std::function<base::Status(server::Ctx&, const es::Client&)>;
  // Puts the client check in front of a handler. With Authed around it, the order is
  // authentication, client, then the handler's own checks. The handler gets a reference to the
  // client, and tools stays in scope until the handler returns.
  auto with_es = [](Handler h) {
    return [h](server::Ctx& c) -> base::Status {
      auto tools = esdb::CurrentAdminTools();
      if (tools.Client == nullptr) return WriteError(c, 503, kEsMissing);
      return h(c, *tools.Client);
    };
  };
  // The path value, or the refusal of a placeholder left in the path.
  // The path value; false when the caller left the route's placeholder in the path.
  auto path_value = [](server::Ctx& c, const char* name, std::string* out) -> bool {
    *out = c.Param(name);
    // The index page links to these routes with the placeholder still in the address, so a
    // followed link arrives with ":index" as its value. An empty value passes here, which is why
    // the routes test for it next.
    return *out != std::string(":") + name;
  };
  auto ok_text = [](server::Ctx& c) { return c.SendString(200, "OK", "text/plain"); };
  auto send_json = [](server::Ctx& c, const json::value& v) {
    return c.SendJson(200, json::serialize(v));
  };
  // Starts the copy and answers with the id of its task. The cutoff is parsed before the two index
  // names are checked, so a request wrong in both gets the message about the cutoff.
  s.Post("/admin/elasticsearch/reindex",
         Authed(r, with_es([send_json](server::Ctx& c, const es::Client& es_client) {
                  if (auto st = OnlyKnown(c, {"sourceIndex", "destIndex", "cutoffTime"}); !st.ok())
                    return WriteError(c, 400, st.error().Message());
                  std::string source = QueryValue(c, "sourceIndex"),
                              dest = QueryValue(c, "destIndex");
                  std::string cutoff_text = QueryValue(c, "cutoffTime");
                  // Zero stands for "not given", so an explicit 0 also means now and not the start
                  // of 1970.
                  int64_t cutoff = 0;
                  if (!cutoff_text.empty()) {
                    auto n = ParseInt(cutoff_text);
                    if (!n.ok()) return WriteError(c, 400, n.error().ToString());
                    cutoff = *n;
                  }
                  if (source.empty()) return WriteError(c, 400, "sourceIndex is required");
                  if (dest.empty()) return WriteError(c, 400, "destIndex is required");
                  // The cutoff counts milliseconds since the epoch: 1000 becomes one second after
                  // the start of 1970, while 0 becomes the present moment.
                  auto before = cutoff == 0 ? std::chrono::system_clock::now()
                                            : std::chrono::system_clock::time_point(
                                                  std::chrono::milliseconds(cutoff));
                  auto id = es::StartReindex(RouteContext(), es_client, source, dest, before);
                  if (!id.ok()) return WriteError(c, 500, id.error().ToString());
                  return send_json(c, json::object{{"taskId", *id}});
                })));
  s.Get("/admin/elasticsearch/reindex/tasks",
        Authed(r, with_es([send_json](server::Ctx& c, const es::Client& es_client) {
                 auto tasks = es::ListReindexTasks(RouteContext(), es_client);
                 if (!tasks.ok()) return WriteError(c, 500, tasks.error().ToString());
                 json::array list;
                 for (const auto& t : *tasks) list.push_back(es::ToJson(t));
                 int64_t n = static_cast<int64_t>(list.size());
                 return send_json(c, json::object{{"tasks", std::move(list)}, {"count", n}});
               })));
  s.Get("/admin/elasticsearch/reindex/tasks/:taskId",
        Authed(r, with_es([send_json, path_value](server::Ctx& c, const es::Client& es_client) {
                 std::string id;
                 if (!path_value(c, "taskId", &id))
                   return WriteError(c, 400, "taskId Provide an task ID");
                 if (id.empty()) return WriteError(c, 400, " taskId is required");
                 auto d = es::GetTaskDetails(RouteContext(), es_client, id);
                 if (!d.ok()) return WriteError(c, 500, d.error().ToString());
                 return send_json(c, es::ToJson(*d));
               })));
  s.Post("/admin/elasticsearch/settings/:index",
         Authed(r, with_es([ok_text, path_value](server::Ctx& c, const es::Client& es_client) {
                  boost::system::error_code ec;
                  // This form of parse reports bad input through ec and doesn't throw, so the
                  // failure can become a 400.
                  json::value body = json::parse(c.Body(), ec);
                  if (ec) return WriteError(c, 400, ec.message());
                  // null is let through here so that it can get its own message below. Arrays,
                  // strings and numbers stop here.
                  if (!body.is_object() && !body.is_null())
                    return WriteError(c, 400, "settings must be a JSON object");
                  std::string index;
                  if (!path_value(c, "index", &index))
                    return WriteError(c, 400, "index Provide an index name");
                  if (index.empty()) return WriteError(c, 400, " index is required");
                  if (body.is_null()) return WriteError(c, 400, " settings is required");
                  // get_object needs a value that is an object, which is certain only now that
                  // null has been turned away, so these two checks can't be swapped.
                  if (body.get_object().empty())
                    return WriteError(c, 400, " settings cannot be empty");
                  if (auto st =
                          es::SetIndexSettings(RouteContext(), es_client, index, body.get_object());
                      !st.ok()) {
                    return WriteError(c, 500, st.error().ToString());
                  }
                  return ok_text(c);
                })));
  s.Post("/admin/elasticsearch/refresh/settings/:index",
         Authed(r, with_es([ok_text](server::Ctx& c, const es::Client& es_client) {
                  std::string index = c.Param("index");
                  std::string interval = QueryValue(c, "refreshInterval");
                  auto replicas = ParseInt(QueryValue(c, "numberOfReplicas"));
                  // Text that is missing or not a number becomes -1 and so meets the same refusal
                  // as a negative count. 0 replicas is allowed.
                  int64_t n = replicas.ok() ? *replicas : -1;
                  if (index.empty()) return WriteError(c, 400, " index cannot be empty");
                  if (interval.empty())
                    return WriteError(c, 400, " refresh interval cannot be empty");
                  if (n < 0) return WriteError(c, 400, " number of replicas cannot be negative");
                  // The query names are turned into Elasticsearch's own setting names. The
                  // interval is passed on as text; apart from being non-empty it isn't checked
                  // here, and the cluster is left to judge it.
                  json::object settings{{"refresh_interval", interval}, {"number_of_replicas", n}};
                  if (auto st = es::SetIndexSettings(RouteContext(), es_client, index, settings);
                      !st.ok()) {
                    return WriteError(c, 500, st.error().ToString());
                  }
                  return ok_text(c);
                })));
  // An Elasticsearch refresh makes recent writes to the index visible to searches. This route asks
  // for one now, while the one above sets how often it happens by itself.
  s.Post("/admin/elasticsearch/refresh/:index",
         Authed(r, with_es([ok_text, path_value](server::Ctx& c, const es::Client& es_client) {
                  std::string index;
                  if (!path_value(c, "index", &index))
                    return WriteError(c, 400, "index Provide an index name");
                  if (index.empty()) return WriteError(c, 400, "index is required");
                  if (auto st = es::RefreshIndex(RouteContext(), es_client, index); !st.ok())
                    return WriteError(c, 500, st.error().ToString());
                  return ok_text(c);
                })));
  s.Get("/admin/elasticsearch/totalCount/:index",
        Authed(r, with_es([send_json, path_value](server::Ctx& c, const es::Client& es_client) {
                 std::string index;
                 if (!path_value(c, "index", &index))
                   return WriteError(c, 400, "index Provide an index name");
                 if (index.empty()) return WriteError(c, 400, "index is required");
                 auto n = es::GetIndexDocCount(RouteContext(), es_client, index);
                 if (!n.ok()) return WriteError(c, 500, n.error().ToString());
                 return send_json(c, json::object{{"index", index}, {"count", *n}});
               })));
  s.Post("/admin/elasticsearch/throttle",
         Authed(r, with_es([ok_text](server::Ctx& c, const es::Client& es_client) {
                  // The name here is requestPerSecond, while the cleanup rethrottle route takes
                  // requestsPerSecond. Unknown names are refused, so mixing them up gives a 400
                  // that names the wrong parameter.
                  if (auto st = OnlyKnown(c, {"taskId", "requestPerSecond"}); !st.ok())
                    return WriteError(c, 400, st.error().Message());
                  std::string id = QueryValue(c, "taskId");
                  std::string rps_text = QueryValue(c, "requestPerSecond");
                  // Zero doubles as the mark for a missing rate, so a sent 0 is answered with
                  // "required" too.
                  int64_t rps = 0;
                  if (!rps_text.empty()) {
                    auto n = ParseInt(rps_text);
                    if (!n.ok()) return WriteError(c, 400, n.error().ToString());
                    rps = *n;
                  }
                  if (id.empty()) return WriteError(c, 400, "taskId is required");
                  if (rps == 0) return WriteError(c, 400, "requestPerSecond is required");
                  if (auto st = es::ThrottleReindex(RouteContext(), es_client, id, rps); !st.ok())
                    return WriteError(c, 500, st.error().ToString());
                  return ok_text(c);
                })));
  s.Get("/admin/elasticsearch/datastream/:dataStream",
        Authed(r, with_es([send_json, path_value](server::Ctx& c, const es::Client& es_client) {
                 std::string name;
                 if (!path_value(c, "dataStream", &name))
                   return WriteError(c, 400, "dataStream Provide a data stream name");
                 if (name.empty()) return WriteError(c, 400, "dataStream is required");
                 auto d = es::GetDataStream(RouteContext(), es_client, name);
                 if (!d.ok()) return WriteError(c, 500, d.error().ToString());
                 return send_json(c, es::ToJson(*d));
               })));
  // A rollover gives the data stream a new index to write to. The route takes no condition from
  // the caller, so a repeated request asks for another rollover.
  s.Post("/admin/elasticsearch/datastream/:dataStream/rollover",
         Authed(r, with_es([ok_text, path_value](server::Ctx& c, const es::Client& es_client) {
                  std::string name;
                  if (!path_value(c, "dataStream", &name))
                    return WriteError(c, 400, "dataStream Provide a data stream name");
                  if (name.empty()) return WriteError(c, 400, "dataStream is required");
                  if (auto st = es::RolloverDataStream(RouteContext(), es_client, name); !st.ok())
                    return WriteError(c, 500, st.error().ToString());
                  return ok_text(c);
                })));
  s.Get("/admin/elasticsearch/datastream/:dataStream/mappings",
        Authed(r, with_es([send_json, path_value](server::Ctx& c, const es::Client& es_client) {
                 std::string name;
                 if (!path_value(c, "dataStream", &name))
                   return WriteError(c, 400, "dataStream Provide a data stream name");
                 if (name.empty()) return WriteError(c, 400, "dataStream is required");
                 auto d = es::GetDataStreamMappings(RouteContext(), es_client, name);
                 if (!d.ok()) return WriteError(c, 500, d.error().ToString());
                 return send_json(c, es::ToJson(*d));
               })));
  s.Get("/admin/elasticsearch/mapping/:index",
        Authed(r, with_es([send_json, path_value](server::Ctx& c, const es::Client& es_client) {
                 std::string index;
                 if (!path_value(c, "index", &index))
                   return WriteError(c, 400, "index Provide an index name");
                 if (index.empty()) return WriteError(c, 400, "index is required");
                 auto m = es::GetMapping(RouteContext(), es_client, index);
                 if (!m.ok()) return WriteError(c, 500, m.error().ToString());
                 json::object out;
                 // Nests the mapping of each index under "mappings", the shape Elasticsearch
                 // itself uses. The reply can hold several entries, because one name, such as an
                 // alias, may stand for more than one index.
                 for (const auto& [k, v] : *m) out[k] = json::object{{"mappings", v}};
                 return send_json(c, out);
               })));

  // Count check, raw query and count chart of the log store (GET: they only read).
  s.Get("/admin/elasticsearch/count-check", Authed(r, [](server::Ctx& c) -> base::Status {
          esdb::CountCheckRequest q;
          // The binder fills optionals, but the request is given plain numbers, so absent values
          // turn into 0 below. To the tool, a sent 0 and a missing value are then the same.
          std::optional<int64_t> start, end, days;
          auto st = OnlyKnown(c, {"dataStream", "query", "windowStart", "windowEnd", "days"});
          QueryBinder b;
          b.Text("dataStream", &q.DataStream);
          b.Text("query", &q.Query);
          b.Int("windowStart", &start);
          b.Int("windowEnd", &end);
          b.Int("days", &days);
          // Bind runs only if the names were accepted, so st keeps the first error and one reply
          // covers both steps.
          if (st.ok()) st = b.Bind(c);
          if (!st.ok()) return WriteError(c, 400, "invalid request: " + st.error().ToString());
          q.WindowStart = start.value_or(0);
          q.WindowEnd = end.value_or(0);
          q.Days = days.value_or(0);
          auto tools = esdb::CurrentAdminTools();
          // The route makes no client check of its own: the tool receives the pointer, and its
          // reply decides the status.
          return SendTool(c, esdb::CountCheck(RouteContext(), tools.Client.get(), q, NowMs()));
        }));
  s.Get("/admin/elasticsearch/query", Authed(r, [](server::Ctx& c) -> base::Status {
          esdb::RawQueryRequest q;
          std::optional<int64_t> size, from;
          auto st = OnlyKnown(c, {"dataStream", "query", "size", "from"});
          QueryBinder b;
          b.Text("dataStream", &q.DataStream);
          b.Text("query", &q.Query);
          b.Int("size", &size);
          b.Int("from", &from);
          if (st.ok()) st = b.Bind(c);
          if (!st.ok()) return WriteError(c, 400, "invalid JSON: " + st.error().ToString());
          q.Size = size.value_or(0);
          q.From = from.value_or(0);
          auto tools = esdb::CurrentAdminTools();
          return SendTool(c, esdb::RawQuery(RouteContext(), tools.Client.get(), q));
        }));
  s.Get("/admin/elasticsearch/count", Authed(r, [](server::Ctx& c) -> base::Status {
          esdb::CountChartRequest q;
          std::string source;
          auto st = OnlyKnown(c, {"dataStream", "query", "timeRangeFrom", "timeRangeTo", "source"});
          QueryBinder b;
          b.Text("dataStream", &q.DataStream);
          b.Text("query", &q.Query);
          b.Text("timeRangeFrom", &q.TimeRangeFrom);
          b.Text("timeRangeTo", &q.TimeRangeTo);
          b.Text("source", &source);
          if (st.ok()) st = b.Bind(c);
          if (!st.ok()) return WriteError(c, 400, "invalid JSON: " + st.error().ToString());
          auto tools = esdb::CurrentAdminTools();
          return SendTool(c, esdb::CountChart(RouteContext(), tools.Client.get(), q, NowMs()));
        }));
  // Help text for calling two of the GET routes by hand. The ampersands are written as entities
  // because Page inserts the body unescaped, and the parameter names have to be kept in step with
  // those routes.
  s.Get("/admin/elasticsearch", Authed(r, [](server::Ctx& c) {
          return c.SendString(
              200,
              Page("Elasticsearch Dashboard",
                   "<p>GET /admin/elasticsearch/query?dataStream=&amp;query=&amp;size=&amp;from="
                   "</p><p>GET /admin/elasticsearch/count?dataStream=&amp;query=&amp;"
                   "timeRangeFrom=&amp;timeRangeTo=</p>"),
              "text/html");
        }));
  s.Get("/admin/elasticsearch/count-check-dashboard", Authed(r, [](server::Ctx& c) {
          return c.SendString(
              200,
              Page("Elasticsearch Count Check",
                   "<p>GET /admin/elasticsearch/count-check?dataStream=&amp;query=&amp;"
                   "windowStart=&amp;windowEnd=&amp;days=</p>"),
              "text/html");
        }));

  // Builds the table of links afresh for each request. A row is just a link and doesn't create a
  // route, so a new route needs its own entry to show up here.
  s.Get("/", Authed(r, [rp](server::Ctx& c) {
          std::vector<RestEndpoint> rows = {
              {"System Configuration", "/admin/system-config",
               "Stream reader and trimming settings", "admin"},
              {"Manager Metrics", "/admin/metrics", "Users, pools and read permits", "admin"},
              {"User Metrics", "/admin/metrics/users/:userId", "Writer and readers of one user",
               "admin"},
              {"Index Cleanup Tasks", "/admin/index-cleanup", "Index cleanup tasks", "admin"},
              {"Elasticsearch Dashboard", "/admin/elasticsearch",
               "Raw queries with masked hits and a count chart", "admin"},
              {"Elasticsearch Count Check", "/admin/elasticsearch/count-check-dashboard",
               "Daily counts of one window", "admin"},
              {"Start Reindex (POST)", "/admin/elasticsearch/reindex", "Copy older documents",
               "admin"},
              {"Reindex Tasks", "/admin/elasticsearch/reindex/tasks", "Running reindex tasks",
               "admin"},
              {"Reindex Task", "/admin/elasticsearch/reindex/tasks/:taskId", "One task's status",
               "admin"},
              {"Index Settings (POST)", "/admin/elasticsearch/settings/:index",
               "Change an index's settings", "admin"},
              {"Refresh Settings (POST)", "/admin/elasticsearch/refresh/settings/:index",
               "Refresh interval and replicas", "admin"},
              {"Refresh Index (POST)", "/admin/elasticsearch/refresh/:index", "Refresh an index",
               "admin"},
              {"Index Count", "/admin/elasticsearch/totalCount/:index", "Documents of an index",
               "admin"},
              {"Throttle Reindex (POST)", "/admin/elasticsearch/throttle", "Rate of a reindex task",
               "admin"},
              {"Data Stream", "/admin/elasticsearch/datastream/:dataStream",
               "A data stream's description", "admin"},
              {"Rollover (POST)", "/admin/elasticsearch/datastream/:dataStream/rollover",
               "Roll a data stream over", "admin"},
              {"Data Stream Mappings", "/admin/elasticsearch/datastream/:dataStream/mappings",
               "A data stream's mappings", "admin"},
              {"Index Mapping", "/admin/elasticsearch/mapping/:index", "An index's mappings",
               "admin"},
          };
          // Read through rp at request time, so rows added after this route was registered still
          // show.
          rows.insert(rows.end(), rp->debug_rows.begin(), rp->debug_rows.end());
          rows.insert(rows.end(), rp->memlimit_rows.begin(), rp->memlimit_rows.end());
          std::string body = "<table><tr><th>Name</th><th>Path</th><th>Description</th></tr>";
          for (const auto& e : rows) {
            // The address is both link target and link text. A followed link sends GET, so the
            // rows marked POST are there for reference, and a row with a placeholder needs a real
            // value put into its address.
            body += "<tr><td>" + HtmlEscape(e.Name) + "</td><td><a href=\"" + HtmlEscape(e.Href) +
                    "\">" + HtmlEscape(e.Href) + "</a></td><td>" + HtmlEscape(e.Desc) +
                    "</td></tr>";
          }
          return c.SendString(200, Page("Log Server", body + "</table>"), "text/html");
        }));
}

}  // namespace zolvex::logserver::api
