/*
 * Builds the admin server, puts an access guard in front of its routes and renders the index page
 * that links to them. Admin::New creates the server, installs the logging steps, then lets each
 * section function register its handlers through Routes and return the entries the index shows. A
 * request passes the logging steps, then the credentials check, then for state changes the origin
 * check, and last the handler. Handlers share the Admin object through a raw pointer, so it must
 * outlive the serving of requests; Shutdown closes the server before it stops and joins the
 * background job.
 */
#include "service/api/admin/admin.h"

#include <boost/json/serialize.hpp>
#include <cctype>
#include <mutex>

#include "base/ascii.h"
#include "service/api/admin/internal.h"
#include "service/api/admin/runs.h"
#include "service/api/debugpages/debug.h"
#include "service/api/public/auth.h"
#include "service/users/store.h"
#include "service/util/auth/basic_auth.h"
#include "service/util/url/url.h"

namespace zolvex::api::admin {

namespace {

constexpr char kAdminCalled[] = "admin API is called";
constexpr char kForeignOrigin[] = "Forbidden: request from another site";

// "scheme://authority" of a URL, lower-cased; empty when it has none.
std::string OriginOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t end = url.find_first_of("/?#", scheme + 3);
  return base::AsciiStrToLower(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

// Whether the request comes from a page of another site: the browser says so (Sec-Fetch-Site,
// also sent when a page has its Referer left out), or its Origin, or else its Referer, names an
// origin other than this server's. Requests with none of them (command-line clients, an address
// typed into a browser) are not foreign.
bool FromForeignSite(server::Ctx& c) {
  const std::string fetch_site = base::AsciiStrToLower(c.Header("Sec-Fetch-Site"));
  // "same-site" is refused too: it covers sibling subdomains and other ports of the same host,
  // which are different origins. "same-origin", "none" and a missing header fall through to the
  // checks below.
  if (fetch_site == "cross-site" || fetch_site == "same-site") return true;
  std::string host = base::AsciiStrToLower(c.Header("Host"));
  auto own = [&](const std::string& origin) {
    return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
  };
  std::string_view origin = c.Header("Origin");
  // Origin decides alone when present, without a look at Referer. The value "null", which browsers
  // send for sandboxed pages, matches no host and is foreign.
  if (!origin.empty()) return !own(base::AsciiStrToLower(origin));
  std::string_view referer = c.Header("Referer");
  // A Referer without "://" yields an empty origin, which own() rejects, so a malformed one counts
  // as foreign.
  if (!referer.empty()) return !own(OriginOf(referer));
  return false;
}

// The index page. The theme script runs before the body is shown, so the page never flashes.
constexpr char kIndexHead[] = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="UTF-8">
<title>Zolvex Admin</title>
<style>
body { font-family: monospace; white-space: pre; background: #fff; color: #000; margin: 1em; }
body.dark { background: #111; color: #ddd; }
a { color: #00e; text-decoration: none; }
a:hover { text-decoration: underline; }
body.dark a { color: #8ab4f8; }
table { border-collapse: collapse; }
td { padding: 0 1em 0 0; vertical-align: top; }
#theme { position: fixed; top: 0.5em; right: 0.5em; font-family: monospace; cursor: pointer;
  background: transparent; color: inherit; border: none; }
</style>
</head>
<body>
<button id="theme" type="button">[&#x1F319; Dark]</button>
)HTML";

// Must come after kIndexHead in the page, because it looks up the theme button at once. The mode
// cycles light, dark, system; an unknown or missing stored value counts as system. Storage access
// is wrapped in try because browsers may throw when it is blocked, and the theme then still works
// for the current page view.
constexpr char kIndexScript[] = R"HTML(<script>
(function () {
  var button = document.getElementById("theme");
  var media = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  var labels = { light: "[\uD83C\uDF19 Dark]", dark: "[\u2600 Light]", system: "[\u2699 System]" };
  var next = { light: "dark", dark: "system", system: "light" };
  function stored() {
    var m = null;
    try { m = window.localStorage.getItem("themeMode"); } catch (e) { m = null; }
    return (m === "light" || m === "dark" || m === "system") ? m : "system";
  }
  function apply(mode) {
    var dark = mode === "dark" || (mode === "system" && media !== null && media.matches);
    document.body.classList.toggle("dark", dark);
    document.body.classList.toggle("light", !dark);
    button.textContent = labels[mode];
  }
  var mode = stored();
  apply(mode);
  if (media !== null) {
    var follow = function () { if (mode === "system") apply(mode); };
    if (media.addEventListener) { media.addEventListener("change", follow); }
    else if (media.addListener) { media.addListener(follow); }
  }
  button.addEventListener("click", function () {
    mode = next[mode];
    try { window.localStorage.setItem("themeMode", mode); } catch (e) {}
    apply(mode);
  });
})();
</script>
</body>
</html>
)HTML";

// Width in characters of a section's head line, both "+" signs included.
constexpr size_t kLineWidth = 100;

std::string IndexPage(const std::vector<EndpointSection>& sections) {
  std::string out = kIndexHead;
  const std::string title = "ZOLVEX ADMIN INTERFACE";
  // Four blanks on each side of the title: 22 characters give an inner width of 30, which the
  // dashes above and below must match.
  const size_t inner = title.size() + 8;
  out += "<div>+" + std::string(inner, '-') + "+\n";
  out += "|    " + title + "    |\n";
  out += "+" + std::string(inner, '-') + "+</div>\n";
  for (const auto& s : sections) {
    std::string head = "+- " + s.Title + " ";
    // "+- Global " has 10 characters, so 89 dashes and the closing "+" fill the 100. The
    // comparison comes before the subtraction because size_t would wrap round for a long title;
    // such a title gets one dash. The length is taken before escaping, since an entity shows as
    // one character.
    size_t dashes = head.size() + 1 < kLineWidth ? kLineWidth - head.size() - 1 : 1;
    out += "<div>" + HtmlEscape(head) + std::string(dashes, '-') + "+</div>";
    out += "<table>";
    for (const auto& e : s.Endpoints) {
      out += "<tr><td>| [<a href=\"" + HtmlEscape(e.Href) + "\">" + HtmlEscape(e.Name) +
             "</a>]</td><td>| " + HtmlEscape(e.Desc) + "</td></tr>";
    }
    out += "</table>\n";
  }
  out += kIndexScript;
  return out;
}

}  // namespace

// ---- replies and texts ----

base::Status prettyJson(server::Ctx& c, std::string_view compact) {
  return debugpages::PrettyJson(c, compact);
}

// The error picks its own status and body; the writer only adapts the request context to what
// WriteTo expects.
base::Status WriteError(server::Ctx& c, const errors::ZolvexError& e) {
  publicapi::CtxWriter w(c);
  return e.WriteTo(w);
}
base::Status BadRequest(server::Ctx& c, std::string message) {
  return WriteError(c, errors::BadRequestError(std::move(message)));
}
base::Status InternalError(server::Ctx& c, std::string message) {
  return WriteError(c, errors::InternalServerError(std::move(message)));
}
base::Status ErrorJson(server::Ctx& c, int status, std::string_view message) {
  return c.SendJson(status, errors::ErrorBody(message));
}

// When this returns false the reply has already been sent, and the handler must return *answered
// without writing another. On true *answered is left untouched.
bool UsableUserId(server::Ctx& c, std::string_view user_id, base::Status* answered) {
  base::Status st = users::CheckUserId(user_id);
  if (st.ok()) return true;
  *answered = BadRequest(c, st.error().ToString());
  return false;
}

// Undoes percent-encoding, so "a%40b" becomes "a@b". A malformed escape is an error that names the
// parameter.
base::Result<std::string> DecodedParam(server::Ctx& c, std::string_view name) {
  auto v = util::url::Unescape(c.Param(name));
  if (!v.ok()) return v.error().Wrap("path parameter " + std::string(name));
  return v;
}

// An empty optional means the bad-request reply is already sent and its result is in *answered, as
// with UsableUserId.
std::optional<std::string> PathParam(server::Ctx& c, std::string_view name,
                                     base::Status* answered) {
  auto v = DecodedParam(c, name);
  if (v.ok()) return std::move(*v);
  *answered = BadRequest(c, v.error().ToString());
  return std::nullopt;
}

// Null means the error reply, with the caller's status, is already sent. Handlers should keep
// using the returned pointer instead of loading it again, since the attachment may change between
// two loads.
coordinator::Coordinator* NeedCoordinator(Admin& a, server::Ctx& c, int status,
                                          base::Status* answered) {
  coordinator::Coordinator* co = a.GetCoordinator();
  if (co == nullptr) *answered = ErrorJson(c, status, kCoordinatorNotReady);
  return co;
}

std::string ErrorText(const base::Error& e) {
  std::string out = e.Message();
  for (const base::Error* c = e.Cause(); c != nullptr; c = c->Cause()) {
    const std::string& m = c->Message();
    // A message that already embeds its cause is not repeated: "open: disk full" with the cause
    // "disk full" stays as it is, while "open" becomes "open: disk full". The walk goes on to
    // deeper causes either way.
    if (m.empty() || std::string_view(out).ends_with(m)) continue;
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

// The result includes the surrounding quotes, so it can be placed directly into JSON text.
std::string JsonQuote(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

// Only the title is escaped. `head` and `body` are inserted as markup, so callers must escape any
// data they put there.
std::string HtmlPage(std::string_view title, std::string_view body, std::string_view head) {
  std::string out = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>";
  out += HtmlEscape(title);
  out += "</title>\n";
  out += head;
  out += "</head>\n<body>\n";
  out += body;
  out += "\n</body>\n</html>\n";
  return out;
}

// ---- routes ----

server::Handler Routes::Guard(Access access, server::Handler h) const {
  if (access == Access::kOpen) return h;
  if (access == Access::kChange) {
    // The old handler is moved into the lambda before h is overwritten, so next is the original
    // and not the wrapper itself. Wrapping here, before the credentials are added below, makes the
    // origin check the inner one: a request without valid credentials is turned away first.
    h = [next = std::move(h)](server::Ctx& c) -> base::Status {
      if (FromForeignSite(c)) return c.SendString(403, kForeignOrigin);
      return next(c);
    };
  }
  // The credentials are copied now: they cannot change while the API runs.
  return util::auth::WithBasicAuth(admin_.GetConfig().Username, admin_.GetConfig().Password,
                                   std::move(h), kRealm);
}

void Routes::Add(std::string_view method, std::string_view path, Access access, server::Handler h) {
  s_.Add(method, path, Guard(access, std::move(h)));
}

// Defined here because the header only declares Runs, and unique_ptr needs the complete type to
// delete it.
Admin::~Admin() = default;

// The function is held by shared_ptr so that a request that has loaded it can finish its call
// while another thread replaces it. An empty fn is still stored behind a non-null pointer.
void Admin::SetPublicApiMetrics(std::function<PublicApiMetrics()> fn) {
  public_metrics_.store(std::make_shared<const std::function<PublicApiMetrics()>>(std::move(fn)));
}

base::Status Admin::Shutdown() {
  // The server closes first, so that new requests do not start a job behind the stop below. The
  // status is kept until the end, so a failed close still stops and awaits the job.
  base::Status st = server_->Close();
  // A stuck-message job outlives its request: it is stopped and awaited here, while the parts
  // it uses still exist.
  runs_->per_user.Stop();
  runs_->all_users.Stop();
  base::MutexLock l(runs_->job_mu);
  // The handle is not joinable when no job was started or it has been joined already, so a
  // repeated Shutdown passes over it.
  if (runs_->job.joinable()) runs_->job.join();
  return st;
}

base::Result<std::unique_ptr<Admin>> Admin::New(Config config) {
  auto srv = server::New(server::Config{.Addr = config.Addr,
                                        .BodyLimit = config.BodyLimit,
                                        .HeaderLimit = config.HeaderLimit,
                                        .Logger = config.Logger,
                                        .Cors = false});
  if (!srv.ok()) return srv.error();
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<Admin> a(new Admin());
  // The move must follow the building of the server, which copies its fields from config. From
  // here on config is moved-from, hence the logger is read from config_.
  a->config_ = std::move(config);
  a->logger_ = a->config_.Logger;
  a->server_ = std::move(*srv);
  a->runs_ = std::make_unique<Runs>();

  server::Server& app = *a->server_;
  logging::Logger log = a->logger_;
  app.Use(server::RequestLog(log));
  // Installed ahead of the routes so that it runs before their handlers; Next then passes the
  // request on.
  app.Use([log](server::Ctx& c) -> base::Status {
    std::string_view path = c.Path();
    // The match is by substring, so "/v2/list-user-metrics" and "/v2/user-metrics/..." stay out of
    // this log as well as "/v2/metrics".
    if (path != "/" && path.find("liveness") == std::string_view::npos &&
        path.find("metrics") == std::string_view::npos) {
      log.Info()
          .Str("callerIp", server::ExtractCallerIp(c))
          .Str("method", c.Method())
          .Str("path", path)
          .Msg(kAdminCalled);
    }
    return c.Next();
  });

  Routes r(*a, app);
  // The order of these calls is the order of the sections on the index page. sections_ is filled
  // before the server is handed out and is only read afterwards, so requests need no lock for it.
  a->sections_.push_back(GenericEndpoints(r));
  a->sections_.push_back(DebugEndpoints(r));
  a->sections_.push_back(UserEndpoints(r));
  a->sections_.push_back(FlowControlEndpoints(r));
  a->sections_.push_back(EventsEndpoints(r));
  a->sections_.push_back(DatabaseEndpoints(r));
  a->sections_.push_back(ScheduleEndpoints(r));
  a->sections_.push_back(ActiveBulkActionEndpoints(r));
  a->sections_.push_back(BackgroundTaskEndpoints(r));

  // Moving the unique_ptr to the caller does not move the object, so this pointer stays valid in
  // the handler.
  Admin* self = a.get();
  r.Add("GET", "/", Access::kRead,
        [self](server::Ctx& c) { return c.SendString(200, IndexPage(self->Sections()), kHtml); });
  return a;
}

// ---- the Global section ----

EndpointSection GenericEndpoints(Routes& r) {
  Admin* a = &r.admin();
  // Turns a function taking the Admin into a route handler. It captures the Admin pointer and not
  // r, which is a local of New and is gone by the time requests arrive.
  auto bind = [a](base::Status (*fn)(Admin&, server::Ctx&)) {
    return [a, fn](server::Ctx& c) { return fn(*a, c); };
  };
  r.Add("GET", "/v2/liveness", Access::kOpen,
        [](server::Ctx& c) { return c.SendString(200, "OK"); });
  r.Add("GET", "/v2/metrics", Access::kRead, bind(getMetrics));
  r.Add("GET", "/v2/node-metrics", Access::kRead, bind(getNodeMetrics));
  r.Add("GET", "/v2/list-user-metrics", Access::kRead, bind(listUserMetrics));
  r.Add("GET", "/v2/user-metrics/:userId", Access::kRead, bind(getUserMetrics));
  r.Add("GET", "/v2/host-blocker", Access::kRead, bind(listHosts));
  // This route and the toggle below change state on a plain GET, which a browser sends with its
  // remembered credentials for a mere link or image on another page; kChange adds the origin check
  // against that.
  r.Add("GET", "/v2/host-blocker/set", Access::kChange, bind(trustHost));
  r.Add("GET", "/v2/rpsLimit", Access::kRead, bind(listRpsEnabledUsers));
  r.Add("GET", "/v2/rpsLimit/toggle", Access::kChange, bind(toggleRpsLimit));
  // These entries only feed the index page: adding one registers no route, and the set and toggle
  // routes above are left out of it. A ":userId" is shown as the pattern itself.
  return {"Global",
          {
              {"Liveness", "/v2/liveness", "To check liveness of the rest API. Returns 200 OK."},
              {"Metrics", "/v2/metrics", "Returns all metrics belonging to this Zolvex node"},
              {"Node Metrics", "/v2/node-metrics",
               "Returns all metrics belonging to this Zolvex node, except for the user metrics"},
              {"List User Metrics", "/v2/list-user-metrics",
               "Lists all users with links to their metric endpoints"},
              {"User Metrics", "/v2/user-metrics/:userId",
               "Returns the metrics of the user with the given id"},
              {"Host Blocker", "/v2/host-blocker",
               "List the blocked host due to an unreachable address. Remove the host from the "
               "list to unblock it."},
              {"RPS Protection", "/v2/rpsLimit", "Enable or disable RPS limit for specific users."},
          }};
}

// ---- the Debug section ----

EndpointSection DebugEndpoints(Routes& r) {
  const Config& cfg = r.admin().GetConfig();
  debugpages::Options o;
  o.WithVersion = true;
  o.Version = cfg.Version;
  o.Build = cfg.Build;
  o.DataDir = cfg.BaseDataDir;
  o.Logger = r.admin().Logger();
  o.LimitMethod = "";  // any method, behind the origin check
  Routes* rp = &r;
  o.Guard = [rp](server::Handler h) { return rp->Guard(Access::kRead, std::move(h)); };
  debugpages::RegisterDebugRoutes(r.app(), o);
  // A copy, so that replacing its guard leaves the read guard in o as it was; everything else is
  // shared by both registrations.
  debugpages::Options limits = o;
  limits.Guard = [rp](server::Handler h) {
    // Reading the limits is a GET of its own route; setting one is a change.
    return rp->Guard(Access::kChange, std::move(h));
  };
  debugpages::RegisterMemoryLimitRoutes(r.app(), limits);
  return {"Debug",
          {
              {"Debug", "/debug",
               "Shows debug parameters such as CPU count, memory usage, GC stats etc."},
              {"Debug/Pprof", "/debug/pprof", "Shows the profiling index page of the process."},
              {"Debug/Browse", "/debug/browse", "Lists collected pprof and stacktrace files"},
              {"Debug/MemoryLimit", "/debug/memlimit/:percentage",
               "Updates heap memory limit. New limit should be defined as percentage of the "
               "total memory."},
              {"Debug/FetchLimit", "/debug/fetchlimit/:percentage",
               "Updates fetch memory limit. New limit should be defined as percentage of the "
               "memory limit."},
              {"Debug/MemoryLimit", "/debug/memlimit", "Shows heap memory limit and fetch limit."},
          }};
}

}  // namespace zolvex::api::admin
