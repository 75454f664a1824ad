// The node, user and HTTP metrics: the coordinator's stored or fresh collection with the two
// HTTP servers' load, one user's figures, and an HTML list of the users.
#include "service/coordinator/metrics.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "service/api/admin/internal.h"
#include "service/api/debugpages/debug.h"
#include "service/coordinator/coordinator.h"
#include "service/metrics/histogram/histogram_json.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"

namespace zolvex::api::admin {

namespace {

namespace json = boost::json;

// How long a request waits for the collector's first collection.
constexpr auto kFirstCollectionWait = std::chrono::seconds(150);

json::object ServerJson(const char* name, int32_t open, uint32_t busy,
                        const metrics::histogram::Histograms& simple,
                        const metrics::histogram::Histograms& log) {
  return json::object{{"name", name},
                      {"openConnectionCount", open},
                      {"currentConcurrency", busy},
                      {"simpleLogHistogram", metrics::histogram::ToJson(simple)},
                      {"logHistogram", metrics::histogram::ToJson(log)}};
}

}  // namespace

// The public server's entry: reading its histograms takes longer than a whole stored-metrics
// reply, so a reading serves the replies of one second.
struct Admin::PublicFigures {
  std::chrono::steady_clock::time_point taken;
  json::object entry;
};

namespace {

constexpr auto kPublicFiguresAge = std::chrono::seconds(1);

json::object HttpServers(Admin& a) {
  json::object servers;
  server::Metrics own = a.Server().GetMetrics();
  static const json::value kZero = metrics::histogram::ToJson(metrics::histogram::Histograms{});
  servers["admin"] = json::object{{"name", "admin"},
                                  {"openConnectionCount", own.open},
                                  {"currentConcurrency", own.busy},
                                  {"simpleLogHistogram", kZero},
                                  {"logHistogram", kZero}};
  if (auto fn = a.PublicApiMetricsFn(); fn && *fn) {
    auto now = std::chrono::steady_clock::now();
    auto f = a.LoadPublicFigures();
    if (f == nullptr || now - f->taken >= kPublicFiguresAge) {
      PublicApiMetrics p = (*fn)();
      auto fresh = std::make_shared<Admin::PublicFigures>();
      fresh->taken = now;
      fresh->entry = ServerJson("public", p.OpenConnections, p.CurrentConcurrency,
                                p.RequestDurations, p.LogQueryDurations);
      a.StorePublicFigures(fresh);
      f = fresh;
    }
    servers["public"] = f->entry;
  }
  return servers;
}

// The report's JSON with "httpServer" holding the admin server's load and, once attached, the
// public server's.
std::string fillHttpServerMetrics(Admin& a, const coordinator::Metrics& m) {
  json::value v = json::parse(coordinator::ToJson(m));
  v.as_object()["httpServer"] = HttpServers(a);
  return json::serialize(v);
}

constexpr std::string_view kHttpServerMember = "\n  \"httpServer\": null";

}  // namespace

// The indented reply of one stored collection, cut where the "httpServer" value goes: a
// stored collection does not change, so only the servers' figures are rendered per request.
struct Admin::RenderedMetrics {
  std::shared_ptr<const coordinator::Metrics> source;
  std::string head;  // up to and with `"httpServer": `
  std::string tail;  // after the value
};

namespace {

std::shared_ptr<const Admin::RenderedMetrics> Render(
    std::shared_ptr<const coordinator::Metrics> m) {
  auto r = std::make_shared<Admin::RenderedMetrics>();
  std::string text = debugpages::IndentJson(coordinator::ToJson(*m));
  size_t at = text.rfind(kHttpServerMember);
  if (at == std::string::npos) return nullptr;
  size_t value = at + kHttpServerMember.size() - 4;  // where "null" starts
  r->head = text.substr(0, value);
  r->tail = text.substr(value + 4);
  r->source = std::move(m);
  return r;
}

base::Status SendStoredCollection(Admin& a, server::Ctx& c,
                                  const std::shared_ptr<const coordinator::Metrics>& m) {
  auto r = a.LoadRenderedMetrics();
  if (r == nullptr || r->source != m) {
    r = Render(m);
    if (r == nullptr) return prettyJson(c, fillHttpServerMetrics(a, *m));
    a.StoreRenderedMetrics(r);
  }
  // The servers' object, indented one level deeper than the top-level members.
  std::string servers = debugpages::IndentJson(json::serialize(HttpServers(a)));
  std::string body;
  body.reserve(r->head.size() + r->tail.size() + servers.size() * 2);
  body += r->head;
  for (char ch : servers) {
    body += ch;
    if (ch == '\n') body += "  ";
  }
  body += r->tail;
  return c.SendString(200, std::move(body), debugpages::kJsContentType);
}

}  // namespace

base::Status getMetrics(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  coordinator::Metrics m;
  if (c.Query("force").value_or("") == "true") {
    auto fresh = co->GetMetrics(c.Context(), true);
    if (!fresh.ok()) return c.SendString(500, ErrorText(fresh.error()));
    m = std::move(*fresh);
    return prettyJson(c, fillHttpServerMetrics(a, m));
  }
  std::shared_ptr<const coordinator::Metrics> stored = co->Collector().Last();
  if (stored == nullptr) {
    auto [ctx, cancel] = util::context::WithTimeout(c.Context(), kFirstCollectionWait);
    // Waits for the first collection; Last() below tells whether it came (failed or late: no).
    (void)co->Collector().Get(ctx);
    cancel();
    stored = co->Collector().Last();
    if (stored == nullptr) return ErrorJson(c, 503, "no metrics collection has succeeded yet");
  }
  return SendStoredCollection(a, c, stored);
}

base::Status getNodeMetrics(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto m = co->GetMetrics(c.Context(), false);
  if (!m.ok()) return c.SendString(500, ErrorText(m.error()));
  return prettyJson(c, fillHttpServerMetrics(a, *m));
}

base::Status listUserMetrics(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto users = co->UserStore().ListUsers(c.Context());
  if (!users.ok()) return c.SendString(500, ErrorText(users.error()));
  std::string b = "<p>" + std::to_string(users->size()) + " Zolvex users:</p>\n<ul>\n";
  for (const auto& [id, u] : *users) {  // the map keeps the ids in ascending order
    b += "<li><a href=\"/v2/user-metrics/" + HtmlEscape(PathEscape(id)) + "\">" + HtmlEscape(id) +
         "</a></li>\n";
  }
  b += "</ul>";
  return c.SendString(200, HtmlPage("Zolvex User Metrics", b), kHtml);
}

base::Status getUserMetrics(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  auto param = PathParam(c, "userId", &answered);
  if (!param) return answered;
  std::string id = std::move(*param);
  if (auto st = server::FieldRules("getUserMetricsRequest").Required("UserId", id).Result();
      !st.ok()) {
    return BadRequest(c, ErrorText(st.error()));
  }
  if (!UsableUserId(c, id, &answered)) return answered;
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto m = co->GetUserMetrics(c.Context(), id);
  if (!m.ok()) return c.SendString(500, ErrorText(m.error()));
  return prettyJson(c, coordinator::ToJson(*m));
}

}  // namespace zolvex::api::admin
