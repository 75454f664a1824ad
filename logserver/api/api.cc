#include "logserver/api/api.h"

#include <openssl/crypto.h>

#include <cctype>
#include <charconv>

#include "logserver/api/internal.h"
#include "service/util/base64/base64.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::logserver::api {

namespace {

constexpr char kLivenessPath[] = "/liveness";
constexpr char kAdminCalled[] = "admin API is called";
constexpr char kJsContentType[] = "text/javascript; charset=utf-8";

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Constant-time for equal lengths; a length difference shows only that the lengths differ.
bool SecureEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Compare anyway so that the time spent does not depend on where the texts differ.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

server::Handler WithBasicAuth(std::string user, std::string password, server::Handler next) {
  return [user = std::move(user), password = std::move(password),
          next = std::move(next)](server::Ctx& c) -> base::Status {
    auto refuse = [&c] {
      c.SetHeader("WWW-Authenticate", std::string("basic realm=") + kRealm);
      return c.SendString(401, "Unauthorized");
    };
    std::string_view h = c.Header("Authorization");
    if (h.size() <= 6 || !EqualFold(h.substr(0, 6), "basic ")) return refuse();
    auto raw = ::zolvex::util::base64::Decode(h.substr(6));
    if (!raw.ok()) return refuse();
    size_t colon = raw->find(':');
    if (colon == std::string::npos) return refuse();
    bool user_ok = SecureEqual(std::string_view(*raw).substr(0, colon), user);
    bool pass_ok = SecureEqual(std::string_view(*raw).substr(colon + 1), password);
    if (!user_ok || !pass_ok) return refuse();
    c.SetLocal("username", raw->substr(0, colon));
    return next(c);
  };
}

server::Handler Authed(const Server::Routes& r, server::Handler h) {
  return WithBasicAuth(r.config.Username, r.config.Password, std::move(h));
}

std::string IndentJson(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  bool in_str = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (in_str) {
      out.push_back(ch);
      if (ch == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (ch == '"') {
        in_str = false;
      }
      continue;
    }
    switch (ch) {
      case '"':
        in_str = true;
        out.push_back(ch);
        break;
      case '{':
      case '[':
        out.push_back(ch);
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

base::Status WriteError(server::Ctx& c, int status, const std::string& message) {
  ::zolvex::util::jsonutil::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  return c.SendJson(status, w.Take());
}

base::Status PrettyJson(server::Ctx& c, std::string compact) {
  return c.SendString(200, IndentJson(compact), kJsContentType);
}

void QueryBinder::Text(std::string name, std::string* v) {
  fields_.push_back({std::move(name), [v](const std::string& s) {
                       if (v->empty()) *v = s;
                       return base::Ok();
                     }});
}

void QueryBinder::List(std::string name, std::vector<std::string>* v) {
  fields_.push_back({std::move(name), [v](const std::string& s) {
                       v->push_back(s);
                       return base::Ok();
                     }});
}

void QueryBinder::Int(std::string name, std::optional<int64_t>* v) {
  fields_.push_back({name, [v, name](const std::string& s) -> base::Status {
                       if (s.empty()) return base::Ok();
                       int64_t n = 0;
                       auto r = std::from_chars(s.data(), s.data() + s.size(), n);
                       if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
                         return base::Error("schema: error converting value for \"" + name + "\"");
                       }
                       *v = n;
                       return base::Ok();
                     }});
}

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

base::Status QueryBinder::Bind(const server::Ctx& c) {
  for (const auto& [k, v] : c.QueryParams()) {
    for (const auto& f : fields_) {
      if (EqualFold(k, f.name)) {
        ZV_RETURN_IF_ERROR(f.set(v));
        break;
      }
    }
  }
  return base::Ok();
}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::New(Config config) {
  auto srv = server::New(server::Config{.Addr = config.Addr, .Logger = config.Logger});
  if (!srv.ok()) return srv.error();
  std::unique_ptr<Server> s(new Server());
  s->config_ = config;
  s->server_ = std::move(*srv);
  s->routes_ = std::make_unique<Routes>();
  s->routes_->config = config;
  Server* self = s.get();
  s->routes_->manager = [self] { return self->manager_.load(); };

  server::Server& app = *s->server_;
  logging::Logger log = config.Logger;
  app.Use([log](server::Ctx& c) -> base::Status {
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
  manager_.store(manager);
  config_.Logger.Info().Msg("REST server started");
  return server_->Start("admin");
}

base::Status Server::Close() { return server_->Close(); }

}  // namespace zolvex::logserver::api
