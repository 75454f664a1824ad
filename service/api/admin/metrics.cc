// The node, user and HTTP metrics: the coordinator's stored or fresh collection with the two
// HTTP servers' load, one user's figures, and an HTML list of the users.
#include "service/coordinator/metrics.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "service/api/admin/internal.h"
#include "service/coordinator/coordinator.h"
#include "service/metrics/histogram/histogram_json.h"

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

// The report's JSON with "httpServer" holding the admin server's load and, once attached, the
// public server's.
std::string fillHttpServerMetrics(Admin& a, const coordinator::Metrics& m) {
  json::value v = json::parse(coordinator::ToJson(m));
  json::object servers;
  server::Metrics own = a.Server().GetMetrics();
  servers["admin"] = ServerJson("admin", own.open, own.busy, {}, {});
  if (auto fn = a.PublicApiMetricsFn(); fn && *fn) {
    PublicApiMetrics p = (*fn)();
    servers["public"] = ServerJson("public", p.OpenConnections, p.CurrentConcurrency,
                                   p.RequestDurations, p.LogQueryDurations);
  }
  v.as_object()["httpServer"] = std::move(servers);
  return json::serialize(v);
}

}  // namespace

base::Status getMetrics(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  coordinator::Metrics m;
  if (c.Query("force").value_or("") == "true") {
    auto fresh = co->GetMetrics(c.Context(), true);
    if (!fresh.ok()) return c.SendString(500, fresh.error().Message());
    m = std::move(*fresh);
  } else {
    auto [ctx, cancel] = util::context::WithTimeout(c.Context(), kFirstCollectionWait);
    m = co->Collector().Get(ctx);
    cancel();
    if (co->Collector().Last() == nullptr) {
      return ErrorJson(c, 503, "no metrics collection has succeeded yet");
    }
  }
  return prettyJson(c, fillHttpServerMetrics(a, m));
}

base::Status getNodeMetrics(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto m = co->GetMetrics(c.Context(), false);
  if (!m.ok()) return c.SendString(500, m.error().Message());
  return prettyJson(c, fillHttpServerMetrics(a, *m));
}

base::Status listUserMetrics(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto users = co->UserStore().ListUsers(c.Context());
  if (!users.ok()) return c.SendString(500, users.error().Message());
  std::string b = "<p>" + std::to_string(users->size()) + " Zolvex users:</p>\n<ul>\n";
  for (const auto& [id, u] : *users) {  // the map keeps the ids in ascending order
    b += "<li><a href=\"/v2/user-metrics/" + HtmlEscape(QueryEscape(id)) + "\">" + HtmlEscape(id) +
         "</a></li>\n";
  }
  b += "</ul>";
  return c.SendString(200, HtmlPage("Zolvex User Metrics", b), kHtml);
}

base::Status getUserMetrics(Admin& a, server::Ctx& c) {
  std::string id = c.Param("userId");
  if (auto st = server::FieldRules("getUserMetricsRequest").Required("UserId", id).Result();
      !st.ok()) {
    return BadRequest(c, st.error().Message());
  }
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto m = co->GetUserMetrics(c.Context(), id);
  if (!m.ok()) return c.SendString(500, m.error().Message());
  return prettyJson(c, coordinator::ToJson(*m));
}

}  // namespace zolvex::api::admin
