// Helpers shared by the admin API's handler files (not part of its interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/api/admin/admin.h"
#include "service/api/debugpages/debug.h"
#include "service/errors/zolvex_error.h"
#include "service/util/url/url.h"

namespace zolvex::coordinator {
class Coordinator;
}

namespace zolvex::api::admin {

// Who may call a route: kOpen only for liveness; kRead needs the credentials; kChange needs the
// credentials and an Origin and Referer of this site (or none).
enum class Access { kOpen, kRead, kChange };

// Registers routes with their guards and collects the index entries of one section.
class Routes {
 public:
  Routes(Admin& admin, server::Server& s) : admin_(admin), s_(s) {}
  void Add(std::string_view method, std::string_view path, Access access, server::Handler h);
  // The guard of `access` around `h`.
  server::Handler Guard(Access access, server::Handler h) const;
  Admin& admin() { return admin_; }
  server::Server& app() { return s_; }

 private:
  Admin& admin_;
  server::Server& s_;
};

// The sections, each registering its routes in the order of the route table.
EndpointSection GenericEndpoints(Routes& r);
EndpointSection DebugEndpoints(Routes& r);
EndpointSection UserEndpoints(Routes& r);
EndpointSection FlowControlEndpoints(Routes& r);
EndpointSection EventsEndpoints(Routes& r);
EndpointSection DatabaseEndpoints(Routes& r);
EndpointSection ScheduleEndpoints(Routes& r);
EndpointSection ActiveBulkActionEndpoints(Routes& r);
EndpointSection BackgroundTaskEndpoints(Routes& r);

// The three quota routes, registered inside the User section.
void RegisterQuotaRoutes(Routes& r);

// Handlers registered in more than one section.
base::Status listHosts(Admin& a, server::Ctx& c);
base::Status trustHost(Admin& a, server::Ctx& c);
base::Status listRpsEnabledUsers(Admin& a, server::Ctx& c);
base::Status toggleRpsLimit(Admin& a, server::Ctx& c);
base::Status getMetrics(Admin& a, server::Ctx& c);
base::Status getNodeMetrics(Admin& a, server::Ctx& c);
base::Status listUserMetrics(Admin& a, server::Ctx& c);
base::Status getUserMetrics(Admin& a, server::Ctx& c);
base::Status enqueueCancelQueue(Admin& a, server::Ctx& c);

// ---- replies ----
base::Status WriteError(server::Ctx& c, const errors::ZolvexError& e);
base::Status BadRequest(server::Ctx& c, std::string message);
base::Status InternalError(server::Ctx& c, std::string message);
// {"error": message} with any status.
base::Status ErrorJson(server::Ctx& c, int status, std::string_view message);
// False after answering 400 with the reason when the user store would refuse `user_id` (empty,
// or holding ":", which would reach into another user's keys); true for a usable id. Every route
// that takes a user id asks this before it reads or removes anything of that user.
bool UsableUserId(server::Ctx& c, std::string_view user_id, base::Status* answered);
// A path parameter of the matched route with its percent escapes decoded: a user id "a/b" is
// sent as "a%2Fb" and arrives so, within its segment. None after answering 400 for an invalid
// escape.
std::optional<std::string> PathParam(server::Ctx& c, std::string_view name, base::Status* answered);
// The same decoded parameter for a binder; its error reads "path parameter <name>: ...".
base::Result<std::string> DecodedParam(server::Ctx& c, std::string_view name);
// The coordinator, or none after answering `status` {"error": "coordinator is not ready"}.
coordinator::Coordinator* NeedCoordinator(Admin& a, server::Ctx& c, int status,
                                          base::Status* answered);

inline constexpr char kCoordinatorNotReady[] = "coordinator is not ready";
inline constexpr char kHtml[] = "text/html";

// ---- texts ----
// The whole chain of `e`, outermost first ("failed to x: failed to y: eof"), for the replies:
// the outermost link alone often names only the step that failed, not why. A link whose text
// the link before it already ends with is written once.
std::string ErrorText(const base::Error& e);
// Text for HTML elements and quoted attributes.
using debugpages::HtmlEscape;
// For a query parameter value inside a URL.
using util::url::QueryEscape;
// For one segment of a URL path.
using util::url::PathEscape;
// A JSON string literal.
std::string JsonQuote(std::string_view s);
// The text inside `tag`, as an HTML page with the title.
std::string HtmlPage(std::string_view title, std::string_view body, std::string_view head = "");

}  // namespace zolvex::api::admin
