// The node's delivery host blocker, the request-rate limit set of the public API, and adding a
// message database to the pool.
#include <ctime>

#include "service/api/admin/internal.h"
#include "service/coordinator/coordinator.h"
#include "service/deliver/host_blocker.h"
#include "service/pool/pool.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/records.h"
#include "service/proto/workflow.pb.h"

namespace zolvex::api::admin {

namespace {

constexpr char kTableStyle[] =
    "<style>table, th, td { border: 1px solid black; border-collapse: collapse; }"
    " th, td { padding: 4px; }</style>\n";
constexpr char kTemplateFailed[] = "failed to execute template";

std::string TimeText(deliver::SystemTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct AddDatabaseRequest : server::Validator {
  std::string Id, Url;
  void BindJson(server::JsonBinder& b) override {
    b.Field("id", &Id);
    b.Field("url", &Url);
  }
  base::Status Validate() const override {
    return server::FieldRules("AddDatabaseRequest")
        .Required("Id", Id)
        .Required("Url", Url)
        .Result();
  }
};

base::Status addDatabase(Admin& a, server::Ctx& c) {
  const logging::Logger& log = a.Logger();
  AddDatabaseRequest req;
  if (auto st = server::ParseBodyAsJson(c, req); !st.ok()) {
    log.Error().Err(st.error()).Msg("failed to parse request body");
    return c.SendString(400, ErrorText(st.error()));
  }
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  log.Info().Str("databaseId", req.Id).Str("url", pool::RedactURL(req.Url)).Msg("adding db");
  auto dbs = co->GetConfig().Pool->AddDatabase(req.Id, req.Url);
  if (!dbs.ok()) return c.SendString(500, "failed to add database: " + ErrorText(dbs.error()));
  std::string body = "{\"databases\":[";
  bool first = true;
  for (const auto& [id, cfg] : *dbs) {
    proto::RedisConfig shown = cfg;
    shown.set_url(pool::RedactURL(cfg.url()));
    auto j = proto::MarshalJson(shown);
    body += (first ? "" : ",") + (j.ok() ? *j : "{}");
    first = false;
  }
  return c.SendJson(200, body + "]}");
}

}  // namespace

base::Status listHosts(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto blocker = co->GetHostBlocker();
  std::vector<std::string> trusted = blocker->TrustedHosts();
  std::vector<deliver::Host> blocked = blocker->BlockedHosts();
  std::vector<deliver::Host> timeouts = blocker->TimeoutHosts();
  std::string b =
      "<h3>Timeout Hosts:</h3>\n<table>\n"
      "<tr><th>Host</th><th>Count</th><th>Reset After</th></tr>\n";
  if (timeouts.empty()) b += "<tr><td colspan=\"3\">No hosts with timeout</td></tr>\n";
  for (const auto& h : timeouts) {
    b += "<tr><td>" + HtmlEscape(h.Url) + "</td><td>" + std::to_string(h.Count) + "</td><td>" +
         TimeText(h.ResetAfter) + "</td></tr>\n";
  }
  b += "</table>\n<h3>Blocked Hosts:</h3>\n<table>\n<tr><th>Host</th><th>Count</th>"
       "<th>Blocked Until</th><th>Reset After</th><th>Action</th></tr>\n";
  if (blocked.empty()) b += "<tr><td colspan=\"5\">No blocked hosts</td></tr>\n";
  for (const auto& h : blocked) {
    b += "<tr><td>" + HtmlEscape(h.Url) + "</td><td>" + std::to_string(h.Count) + "</td><td>" +
         TimeText(h.UnblockAfter) + "</td><td>" + TimeText(h.ResetAfter) +
         "</td><td><a href=\"/v2/host-blocker/set?operation=trust&amp;url=" +
         HtmlEscape(QueryEscape(h.Url)) + "\">Trust</a></td></tr>\n";
  }
  b += "</table>\n<h3>Trusted Hosts:</h3>\n<table>\n<tr><th>Host</th><th>Action</th></tr>\n";
  if (trusted.empty()) b += "<tr><td colspan=\"2\">No trusted hosts</td></tr>\n";
  for (const auto& h : trusted) {
    b += "<tr><td>" + HtmlEscape(h) +
         "</td><td><a href=\"/v2/host-blocker/set?operation=suspect&amp;url=" +
         HtmlEscape(QueryEscape(h)) + "\">Suspect</a></td></tr>\n";
  }
  b += "</table>";
  (void)kTemplateFailed;
  return c.SendString(200, HtmlPage("Zolvex Host Blocker", b, kTableStyle), kHtml);
}

base::Status trustHost(Admin& a, server::Ctx& c) {
  std::string url = c.Query("url").value_or("");
  if (url.empty()) return c.SendString(404, "Not Found");
  std::string op = c.Query("operation").value_or("");
  if (op != "trust" && op != "suspect") return c.SendString(400, "Bad Request");
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  if (op == "trust") {
    co->GetHostBlocker()->Trust(url);
  } else {
    co->GetHostBlocker()->Suspect(url);
  }
  c.SetHeader("Location", "/v2/host-blocker");
  return c.SendString(302, "");
}

base::Status listRpsEnabledUsers(Admin& a, server::Ctx& c) {
  std::vector<std::string> ids;
  if (auto* set = a.RpsEnabledUsers()) {
    set->ForEach([&](const std::string& id) {
      ids.push_back(id);
      return true;
    });
  }
  std::string b =
      "<h3>Enable RPS Limit:</h3>\n"
      "<form action=\"/v2/rpsLimit/toggle\" method=\"get\">\n"
      "<label for=\"userId\">User ID:</label>\n"
      "<input type=\"text\" id=\"userId\" name=\"userId\" required>\n"
      "<button type=\"submit\">Enable</button>\n</form>\n"
      "<p>Note that this configuration is stored in memory and will be flushed on restart.</p>\n"
      "<h3>RPS Enabled Users:</h3>\n<ul>\n";
  for (const auto& id : ids) {
    b += "<li>" + HtmlEscape(id) +
         " - <a href=\"/v2/rpsLimit/toggle?userId=" + HtmlEscape(QueryEscape(id)) +
         "\">Disable</a></li>\n";
  }
  b += "</ul>";
  return c.SendString(200, HtmlPage("Zolvex RPC Limit", b), kHtml);
}

base::Status toggleRpsLimit(Admin& a, server::Ctx& c) {
  std::string id = c.Query("userId").value_or("");
  if (id.empty()) return BadRequest(c, "userId is required");
  base::Status answered = base::Ok();
  if (!UsableUserId(c, id, &answered)) return answered;
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto user = co->UserStore().GetUserRecord(c.Context(), id);
  if (!user.ok()) return InternalError(c, ErrorText(user.error()));
  if (*user == nullptr) return WriteError(c, errors::UserNotFoundError(id, a.GetConfig().Region));
  auto* set = a.RpsEnabledUsers();
  if (set == nullptr) return ErrorJson(c, 503, "the public API is not ready");
  if (!set->Remove(id)) set->Add(id);
  c.SetHeader("Location", "/v2/rpsLimit");
  return c.SendString(302, "");
}

EndpointSection DatabaseEndpoints(Routes& r) {
  Admin* a = &r.admin();
  r.Add("POST", "/v2/databases", Access::kChange,
        [a](server::Ctx& c) { return addDatabase(*a, c); });
  return {
      "Database",
      {{"Add Database", "/v2/databases", "Adds a database to the pool when called with POST."}}};
}

}  // namespace zolvex::api::admin
