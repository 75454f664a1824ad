/*
 * Builds the log server's HTTP server and holds the helpers its handlers share: authentication,
 * error answers and query binding. New copies the configuration into the Routes state before it
 * registers routes, because the Register functions and Authed read it from there. Handlers reach
 * the manager through a function in that state, which loads the pointer stored by Start. A
 * QueryBinder is first filled with setters that write through pointers into a request struct; Bind
 * then runs the matching setter for each query parameter.
 */
#include "logserver/api/api.h"

#include <cctype>
#include <charconv>

#include "base/ascii.h"
#include "logserver/api/internal.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::logserver::api {

namespace {

constexpr char kLivenessPath[] = "/liveness";
constexpr char kAdminCalled[] = "admin API is called";

}  // namespace

// Credentials are read from r.config when a route is wrapped, so the configuration must be in
// place before routes are registered.
server::Handler Authed(const Server::Routes& r, server::Handler h) {
  return WithBasicAuth(r.config.Username, r.config.Password, std::move(h));
}

// Returns what SendJson returns, so a handler can end with "return WriteError(...)".
base::Status WriteError(server::Ctx& c, int status, const std::string& message) {
  ::zolvex::util::jsonutil::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  return c.SendJson(status, w.Take());
}

base::Status PrettyJson(server::Ctx& c, std::string compact) {
  return ::zolvex::api::debugpages::PrettyJson(c, compact);
}

void RegisterDebugRoutes(server::Server& s, Server::Routes& r) {
  namespace debugpages = ::zolvex::api::debugpages;
  debugpages::Options o;
  o.DataDir = r.config.DataDir;
  o.Logger = r.config.Logger;
  o.CommaAfterMemory = true;
  const Server::Routes* rp = &r;
  // The guard keeps a pointer to the Routes object, which therefore must stay at its address while
  // the guard can be called.
  o.Guard = [rp](server::Handler h) { return Authed(*rp, std::move(h)); };
  // Changing a limit is a state change: POST only, so that a cross-site GET cannot do it.
  o.LimitMethod = "POST";
  debugpages::RegisterDebugRoutes(s, o);
  debugpages::RegisterMemoryLimitRoutes(s, o);
  // These rows only describe routes; filling them registers nothing.
  r.debug_rows = {
      {"Debug", "/debug", "Shows debug parameters such as CPU count, memory usage, GC stats etc.",
       "debug"},
      {"Debug/Pprof", "/debug/pprof", "Shows the profiling index page of the process.", "debug"},
      {"Debug/Browse", "/debug/browse", "Lists collected pprof and stacktrace files", "debug"},
  };
  r.memlimit_rows = {
      {"Debug/MemoryLimit", "/debug/memlimit/:percentage",
       "Updates heap memory limit. New limit should be defined as percentage of the total memory.",
       "debug"},
      {"Debug/FetchLimit", "/debug/fetchlimit/:percentage",
       "Updates fetch memory limit. New limit should be defined as percentage of the memory limit.",
       "debug"},
      {"Debug/MemoryLimit", "/debug/memlimit", "Shows heap memory limit and fetch limit.", "debug"},
  };
}

// The first non-empty value wins: "state=&state=A&state=B" binds "A".
void QueryBinder::Text(std::string name, std::string* v) {
  fields_.push_back({std::move(name), [v](const std::string& s) {
                       if (v->empty()) *v = s;
                       return base::Ok();
                     }});
}

// Collects each occurrence in query order, empty ones included; a value is not split at commas.
void QueryBinder::List(std::string name, std::vector<std::string>* v) {
  fields_.push_back({std::move(name), [v](const std::string& s) {
                       v->push_back(s);
                       return base::Ok();
                     }});
}

// An empty value leaves the field as it was, so "count=" equals no count. Among repeated values
// the last non-empty one wins.
void QueryBinder::Int(std::string name, std::optional<int64_t>* v) {
  // The name is copied, not moved, because the lambda captures it as well for its error text.
  fields_.push_back({name, [v, name](const std::string& s) -> base::Status {
                       if (s.empty()) return base::Ok();
                       int64_t n = 0;
                       auto r = std::from_chars(s.data(), s.data() + s.size(), n);
                       // Both checks are needed: ec catches overflow and text without a number,
                       // ptr catches a rest such as the "x" in "12x".
                       if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
                         return base::Error("schema: error converting value for \"" + name + "\"");
                       }
                       *v = n;
                       return base::Ok();
                     }});
}

// Unlike Int, an empty value writes false, and so can undo an earlier true.
void QueryBinder::Flag(std::string name, bool* v) {
  fields_.push_back({name, [v, name](const std::string& s) -> base::Status {
                       if (s == "true" || s == "1" || s == "on" || s == "TRUE" || s == "True") {
                         *v = true;
                       } else if (s.empty() || s == "false" || s == "0" || s == "off" ||
                                  s == "FALSE" || s == "False") {
                         *v = false;
                       } else {
                         return base::Error("schema: error converting value for \"" + name + "\"");
                       }
                       return base::Ok();
                     }});
}

// Unregistered names are ignored. The first failing value ends the binding, with the fields set
// before it already written.
base::Status QueryBinder::Bind(const server::Ctx& c) {
  for (const auto& [k, v] : c.QueryParams()) {
    for (const auto& f : fields_) {
      if (base::EqualsIgnoreCase(k, f.name)) {
        ZV_RETURN_IF_ERROR(f.set(v));
        break;
      }
    }
  }
  return base::Ok();
}

// Defined here because Routes is only declared in api.h, and unique_ptr needs the complete type to
// delete it.
Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::New(Config config) {
  auto srv = server::New(
      server::Config{.Addr = config.Addr, .HeaderLimit = kHeaderLimit, .Logger = config.Logger});
  if (!srv.ok()) return srv.error();
  std::unique_ptr<Server> s(new Server());
  s->config_ = config;
  s->server_ = std::move(*srv);
  s->routes_ = std::make_unique<Routes>();
  s->routes_->config = config;
  // The object lives on the heap, so this pointer stays valid when the unique_ptr is returned.
  Server* self = s.get();
  s->routes_->manager = [self] { return self->manager_.load(); };

  server::Server& app = *s->server_;
  logging::Logger log = config.Logger;
  app.Use([log](server::Ctx& c) -> base::Status {
    // Matches "admin" anywhere in the path, case-sensitively. It only logs; the request goes on
    // either way.
    if (c.Path().find("admin") != std::string_view::npos) {
      log.Info()
          .Str("callerIp", server::ExtractCallerIp(c))
          .Str("method", c.Method())
          .Str("path", c.Path())
          .Msg(kAdminCalled);
    }
    return c.Next();
  });
  app.Use(server::RequestLog(log));
  app.Get(kLivenessPath, [](server::Ctx& c) { return c.SendString(200, "OK"); });
  RegisterEventRoutes(app, *s->routes_);
  RegisterDebugRoutes(app, *s->routes_);
  if (config.WithAdminEndpoints) RegisterAdminRoutes(app, *s->routes_);
  return s;
}

base::Status Server::Start(manager::Manager* manager) {
  // Stored before serving begins, so that handlers do not load the initial null. The pointer is
  // not owned.
  manager_.store(manager);
  config_.Logger.Info().Msg("REST server started");
  return server_->Start("admin");
}

base::Status Server::Close() { return server_->Close(); }

}  // namespace zolvex::logserver::api
